/*
 * Two threads share the work: the service body runs on a new one, while the caller of run() sits
 * in poll over a signalfd and an eventfd. Atomic flags carry the service's state to that loop, and
 * a write to the eventfd makes it look at them again. The stop signals must be blocked before
 * run(), since a signal that is not blocked takes its normal disposition instead of waiting for
 * the signalfd.
 */
#include "platform/ServiceDispatcher.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <cstdint>

#include "platform/Thread.h"

namespace Vexaro::Platform {

namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

int ServiceDispatcher::blockStopSignals() {
    const sigset_t set = stopSignals();
    if (const int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr)) return err;
    // An ignored signal is dropped even while blocked; a shell starts background
    // programs with SIGINT ignored. Both must reach the signalfd.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGTERM, &action, nullptr) != 0 || ::sigaction(SIGINT, &action, nullptr) != 0 ||
        ::sigaction(SIGHUP, &action, nullptr) != 0)
        return errno;
    return 0;
}

ServiceDispatcher::ServiceDispatcher() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void ServiceDispatcher::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_.get(), &one, sizeof one);
}

std::string ServiceDispatcher::stopSignalName() const {
    switch (stopSignal_.load()) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        default:
            return {};
    }
}

// Only the change to accepting wakes the loop, because a held signal may now be due; a refusal is
// simply read before the next handover.
void ServiceDispatcher::acceptControls(bool accept) {
    accepting_ = accept;
    if (accept) wake();
}

int ServiceDispatcher::run(const std::function<void()>& serviceMain, const std::function<void()>& onSignal) {
    if (!wakeFd_.valid()) return EMFILE;
    const sigset_t set = stopSignals();
    UniqueFd signals(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals.valid()) return errno;
    ended_ = false;
    Thread service;
    if (const int err = service.start([this, &serviceMain]() -> std::uint32_t {
            struct Ended {
                ServiceDispatcher* self;
                ~Ended() {
                    // Set before the wake, so the loop finds the flag true when it wakes.
                    self->ended_ = true;
                    self->wake();
                }
            } ended{this};
            serviceMain();
            return 0;
        })) {
        return err;
    }
    int held = 0;
    while (!ended_) {
        pollfd fds[2] = {{signals.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        signalfd_siginfo info{};
        while (::read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo != SIGHUP) {
                stopSignal_ = static_cast<int>(info.ssi_signo);
                ++held;
            } else if (onHangUp_) {
                onHangUp_();
            }
        }
        // Reading resets the eventfd's counter; otherwise poll would return at once forever. The
        // flags are tested afterwards, so a wake that comes later still ends the next poll.
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(wakeFd_.get(), &count, sizeof count);
        // Held signals are handed over together: two that arrived during a refusal make held 2,
        // then one onSignal call.
        if (held > 0 && accepting_ && !ended_) {
            held = 0;
            onSignal();
        }
    }
    // The thread uses this and serviceMain by reference, so both must outlive it, even after poll
    // has failed.
    service.waitEndedQuietly(-1);
    return 0;
}

}  // namespace Vexaro::Platform
