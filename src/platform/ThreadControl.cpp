#include "platform/ThreadControl.h"

#include "platform/ThreadTerminated.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>
#include <unordered_map>

namespace Vexaro::Platform {

namespace {

struct Table {
    std::mutex m;
    std::unordered_map<ThreadId, std::shared_ptr<ThreadControl>> map;
};

// Never destroyed: a killed thread that has not finished unwinding when the
// process exits may still look itself up; a destroyed table would crash the
// exit and make it look abnormal.
Table& table() {
    static union Holder {
        Table t;
        Holder() : t() {}
        ~Holder() {}
    } holder;
    return holder.t;
}

// Read by the park signal's handler: plain pointer, static TLS.
thread_local ThreadControl* tlsCurrent __attribute__((tls_model("initial-exec"))) = nullptr;

// Keeps the calling thread's record alive and ends it when a foreign thread exits.
struct CurrentHolder {
    std::shared_ptr<ThreadControl> ctl;
    ~CurrentHolder() {
        if (ctl) ctl->markEnded(0);
        tlsCurrent = nullptr;
    }
};
thread_local CurrentHolder tlsHolder;

int parkSignal() { return SIGRTMIN + 4; }

void parkHandler(int, siginfo_t*, void* uc) {
    const int saved = errno;
    if (ThreadControl* c = tlsCurrent) c->parkFromSignal(uc);
    errno = saved;
}

void installParkHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_sigaction = parkHandler;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        ::sigaction(parkSignal(), &sa, nullptr);
    });
}

// Interrupts a blocking call of a thread asked to end. Installed without
// SA_RESTART: the call returns EINTR. The handler has nothing to do.
int wakeSignal() { return SIGRTMIN + 5; }

void wakeHandler(int) {}

void installWakeHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = wakeHandler;
        sa.sa_flags = 0;
        sigemptyset(&sa.sa_mask);
        ::sigaction(wakeSignal(), &sa, nullptr);
    });
}

// Descriptors the layer may still make; negative: no limit (a test seam).
std::atomic<int> descriptorsLeft{-1};
std::atomic<int> descriptorsRefused{0};

int makeEventFd() {
    for (int left = descriptorsLeft.load(); left >= 0;) {
        if (left == 0) {
            ++descriptorsRefused;
            errno = EMFILE;
            return -1;
        }
        if (descriptorsLeft.compare_exchange_weak(left, left - 1)) break;
    }
    return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void signalEventFd(int fd) {
    if (fd < 0) return;
    const std::uint64_t one = 1;
    ssize_t r;
    do {
        r = ::write(fd, &one, sizeof one);
    } while (r < 0 && errno == EINTR);
}

}  // namespace

ThreadControl::ThreadControl(bool forLayerThread, bool withMessages) {
    wakeFd_ = makeEventFd();
    if (wakeFd_ < 0) error_ = errno;
    if (forLayerThread && error_ == 0) {
        endedFd_ = makeEventFd();
        if (endedFd_ < 0) error_ = errno;
    }
    if (withMessages && error_ == 0) {
        messageFd_ = makeEventFd();
        if (messageFd_ < 0) error_ = errno;
    }
}

void ThreadControl::limitDescriptors(int count) {
    descriptorsRefused.store(0);
    descriptorsLeft.store(count);
}

int ThreadControl::refusedDescriptors() { return descriptorsRefused.load(); }

ThreadControl::~ThreadControl() {
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (endedFd_ >= 0) ::close(endedFd_);
    if (messageFd_ >= 0) ::close(messageFd_);
}

int ThreadControl::messageFd() {
    std::lock_guard lk(m_);
    if (messageFd_ < 0) {
        messageFd_ = makeEventFd();
        if (!queue_.empty()) signalEventFd(messageFd_);
    }
    return messageFd_;
}

void ThreadControl::attachCallingThread() {
    {
        std::lock_guard lk(m_);
        self_ = pthread_self();
        id_.store(currentThreadId(), std::memory_order_release);
        attached_ = true;
    }
    tlsCurrent = this;
    Table& t = table();
    std::lock_guard lk(t.m);
    t.map[id()] = shared_from_this();
}

void ThreadControl::signalAttached() {
    std::lock_guard lk(m_);
    ready_ = true;
    attachedCv_.notify_all();
}

void ThreadControl::waitAttached() {
    std::unique_lock lk(m_);
    attachedCv_.wait(lk, [this] { return ready_; });
}

bool ThreadControl::post(const ThreadMessage& msg) {
    std::lock_guard lk(m_);
    if (ended() || queue_.size() >= kQueueLimit) return false;
    queue_.push_back(msg);
    if (queue_.size() == 1) signalEventFd(messageFd_);
    return true;
}

std::optional<ThreadMessage> ThreadControl::peek(bool remove) {
    std::lock_guard lk(m_);
    if (queue_.empty()) return std::nullopt;
    ThreadMessage front = queue_.front();
    if (remove) {
        queue_.pop_front();
        if (queue_.empty() && messageFd_ >= 0) {
            std::uint64_t count = 0;
            while (::read(messageFd_, &count, sizeof count) < 0 && errno == EINTR) {
            }
        }
    }
    return front;
}

bool ThreadControl::requestTermination(std::uint32_t exitCode) {
    std::lock_guard lk(m_);
    if (ended()) return false;
    if (!terminate_.load(std::memory_order_acquire)) {
        terminateCode_.store(exitCode, std::memory_order_release);
        // Sequentially consistent with enterBlockingCall: either the thread sees
        // the mark before its call, or this sees its descriptor and signals it.
        terminate_.store(true);
        signalEventFd(wakeFd_);
        cutting_.store(true);
        if (const int fd = blockingFd_.load(); fd >= 0) {
            // A call the thread has not yet entered would miss the signal and
            // wait its whole time (a handler may also run late, as under a
            // sanitizer): it is given the shortest time-out first, here, since
            // a handler cannot be counted on to run before the call.
            const timeval atOnce{0, 1};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &atOnce, sizeof atOnce);
            if (attached_) ::pthread_kill(self_, wakeSignal());
        }
        cutting_.store(false);
    }
    // A parked thread must get going to reach its next wait.
    if (suspendCount_.load() > 0) sendPark();
    return true;
}

bool ThreadControl::mustThrow() const {
    return terminationRequested() && deferDepth == 0 && std::uncaught_exceptions() == 0;
}

void ThreadControl::checkpoint() const {
    if (mustThrow()) throw ThreadTerminated(terminationCode());
}

void ThreadControl::sendPark() {
    if (!attached_ || ended()) return;
    installParkHandler();
    ::pthread_kill(self_, parkSignal());
}

int ThreadControl::suspend() {
    std::unique_lock lk(m_);
    if (ended() || !attached_) return -1;
    const int count = suspendCount_.fetch_add(1) + 1;
    if (count != 1) return count;
    if (pthread_equal(self_, pthread_self())) {
        // Parks right here, inside pthread_kill, until another thread resumes us.
        lk.unlock();
        installParkHandler();
        ::pthread_kill(pthread_self(), parkSignal());
        return count;
    }
    sendPark();
    lk.unlock();
    // Return only once the thread has stopped running, as callers expect; the
    // bound covers a thread that ends or is asked to end meanwhile.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!parked_.load() && !ended() && !terminationRequested() &&
           suspendCount_.load() > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return count;
}

int ThreadControl::resume() {
    std::lock_guard lk(m_);
    const int before = suspendCount_.load();
    if (before == 0) return 0;
    suspendCount_.store(before - 1);
    if (before == 1) sendPark();  // wakes the handler's sigsuspend
    return before;
}

void ThreadControl::parkFromSignal(void* ucontext) {
    // Wait with the mask the thread had before the signal, the park signal let through.
    sigset_t waitMask = static_cast<ucontext_t*>(ucontext)->uc_sigmask;
    sigdelset(&waitMask, parkSignal());
    while (suspendCount_.load() > 0 && !terminate_.load()) {
        parked_.store(true);
        ::sigsuspend(&waitMask);
    }
    parked_.store(false);
}

bool ThreadControl::enterBlockingCall(int fd) {
    installWakeHandler();
    blockingFd_.store(fd);
    // Both sequentially consistent, as in requestTermination: an acquire load
    // could miss the mark while the requester misses the descriptor.
    return terminate_.load(std::memory_order_seq_cst);
}

void ThreadControl::leaveBlockingCall() {
    blockingFd_.store(-1);
    // A request that saw the descriptor may still be setting its time-out:
    // once the caller closes it, the number could name another socket.
    while (cutting_.load()) std::this_thread::yield();
}

void ThreadControl::markEnded(std::uint32_t exitCode) {
    if (attached_ && pthread_equal(self_, pthread_self())) {
        // A park signal still pending now would stop a thread that has ended.
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, parkSignal());
        ::pthread_sigmask(SIG_BLOCK, &s, nullptr);
    }
    {
        std::lock_guard lk(m_);
        if (ended()) return;
        exitCode_.store(exitCode, std::memory_order_release);
        ended_.store(true, std::memory_order_release);
        queue_.clear();
    }
    {
        Table& t = table();
        std::lock_guard lk(t.m);
        auto it = t.map.find(id());
        if (it != t.map.end() && it->second.get() == this) t.map.erase(it);
    }
    signalEventFd(endedFd_);
}

ThreadControl* ThreadControl::current() {
    if (tlsCurrent) return tlsCurrent;
    auto c = std::make_shared<ThreadControl>(false);
    tlsHolder.ctl = c;
    c->attachCallingThread();
    return c.get();
}

ThreadControl* ThreadControl::currentIfAny() { return tlsCurrent; }

std::shared_ptr<ThreadControl> ThreadControl::find(ThreadId id) {
    Table& t = table();
    std::lock_guard lk(t.m);
    auto it = t.map.find(id);
    if (it == t.map.end() || it->second->ended()) return nullptr;
    return it->second;
}

void ThreadControl::adoptForCallingThread(std::shared_ptr<ThreadControl> c) {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, parkSignal());
    ::pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
    tlsHolder.ctl = std::move(c);
    tlsHolder.ctl->attachCallingThread();
}

void ThreadControl::releaseCallingThread(std::uint32_t exitCode) {
    std::shared_ptr<ThreadControl> c = std::move(tlsHolder.ctl);
    tlsCurrent = nullptr;
    if (c) c->markEnded(exitCode);
}

}  // namespace Vexaro::Platform
