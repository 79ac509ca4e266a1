/*
 * Carries texts over a named mailslot: a receiver opens its name when constructed, a sender
 * connects when it first sends. A send connects if needed, takes the writer lock that all senders
 * share, and writes the text plus a zero byte in whatever time the lock left over. receive() cuts
 * each message at that zero byte again. Failures leave as IPCException. A failed write also closes
 * the connection, so the next send opens a new one, while a lock that was not obtained leaves it
 * open.
 */
#include "common/MailSlot.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>

#include "common/IPCException.h"
#include "common/Monopoly.h"
#include "platform/Clock.h"
#include "platform/LockHolder.h"
#include "platform/MailslotPath.h"
#include "platform/MailslotReceiver.h"
#include "platform/MailslotSender.h"
#include "platform/ServiceStop.h"

namespace Vexaro {

namespace {

// The system's text for an error, without trailing control bytes.
std::string systemText(int error) {
    char buf[256];
    // The returned pointer is used, not buf: this form of strerror_r may return a fixed string and
    // leave buf unwritten.
    std::string text = ::strerror_r(error, buf, sizeof buf);
    while (text.size() > 1 && static_cast<unsigned char>(text.back()) < 0x20) text.pop_back();
    return text;
}

// Holds the machine-wide writer lock for one write.
class WriterLock {
  public:
    // Retried with a pause within the limit: a holder that hangs must not
    // hang us; with endsOnStop, until the service's stop as well.
    WriterLock(Monopoly& lock, std::int64_t limitMs, bool endsOnStop)
        : lock_(lock),
          outcome_(lock.enforceWithin(Monopoly::Wait{
              limitMs, MailSlot::LOCK_POLL_MS,
              endsOnStop ? std::function<bool()>(&Platform::ServiceStop::requested) : nullptr})) {}
    ~WriterLock() {
        if (held()) lock_.relax();
    }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;
    bool held() const { return outcome_ == Monopoly::Outcome::Held; }
    // Why it is not held.
    std::string failure() const {
        if (outcome_ == Monopoly::Outcome::GivenUp)
            return "The lock \"Vexaro_MailSlot\" was not obtained: the service is stopping.";
        // A named lock never ends as Closing, so besides CannotOpen only TimedOut is left here.
        if (outcome_ != Monopoly::Outcome::CannotOpen)
            return "The lock \"Vexaro_MailSlot\" was not obtained in time.";
        return "The lock file \"" + Platform::LockHolder::lockPath(lock_.getName()) +
               "\" cannot be opened (" + systemText(lock_.lastError()) + ").";
    }

  private:
    Monopoly& lock_;
    const Monopoly::Outcome outcome_;
};

}  // namespace

MailSlot::MailSlot(int mode, const std::string& name)
    : IPC(mode), name_(name), lock_(std::make_unique<Monopoly>("Vexaro_MailSlot")) {
    // A sender touches nothing yet, so a receiver that is absent shows up at the first send, not
    // here.
    if (mode_ != RECEIVER) return;
    receiver_ = std::make_unique<Platform::MailslotReceiver>();
    Platform::MailslotPath::Failure failure;
    if (const int rc = receiver_->open(name_, &failure)) {
        IPCException e(IPCException::IC_CANNOT_CREATE_COMM, std::to_string(rc), __FILE__, __LINE__);
        e.setPlace(failure.directory, failure.cause);
        throw e;
    }
}

// Defined here because the header only declares the types its unique_ptr members delete.
MailSlot::~MailSlot() = default;

void MailSlot::send(const std::string& text) { send(text, Wait{}); }

void MailSlot::send(const std::string& text, const Wait& wait) {
    if (mode_ == RECEIVER) throw IPCException(IPCException::IC_NOT_SENDER, "", __FILE__, __LINE__);
    if (mode_ != SENDER) {
        throw IPCException(IPCException::IC_CANNOT_SEND, "Mailslots of other machines cannot be reached.", __FILE__,
                           __LINE__);
    }
    // The object outlives a failed open or write; isOpen() decides whether to connect, so each
    // later send tries again.
    if (!sender_) sender_ = std::make_unique<Platform::MailslotSender>();
    if (!sender_->isOpen()) {
        Platform::MailslotPath::Failure failure;
        if (const int rc = sender_->open(name_, &failure)) {
            const std::string detail =
                rc == EINVAL ? "Invalid mailslot name \"" + name_ + "\"." : systemText(rc);
            IPCException e(IPCException::IC_CANNOT_SEND, detail, __FILE__, __LINE__);
            // The mailslot folder, or the runtime directory, refused: where and why.
            if (!failure.directory.empty()) e.setPlace(failure.directory, failure.cause);
            throw e;
        }
    }
    Platform::Clock& clock = Platform::currentClock();
    // A negative limit counts as 0, which still allows one try for the lock, because
    // enforceWithin() tries before it looks at the clock.
    const std::int64_t limit = std::max<std::int64_t>(wait.limitMs, 0);
    // Time counts from here, so opening the connection is not charged to the limit.
    const std::int64_t began = clock.monotonicMillis();
    const std::int64_t deadline = began + limit;
    int rc;
    {
        WriterLock lock(*lock_, std::min<std::int64_t>(limit, LOCK_WAIT_MS), wait.endsOnStop);
        if (!lock.held())
            throw IPCException(IPCException::IC_CANNOT_SEND, lock.failure(), __FILE__, __LINE__);
        std::string wire = text;
        wire.push_back('\0');
        // Room gets what the lock left over, up to ROOM_WAIT_MS. With a limit of 500 ms and 450
        // spent on the lock, 50 remain; with 2200 and 100 spent, 2100 is cut to 200. A deadline
        // already passed gives 0, not a negative wait.
        const std::int64_t left =
            std::clamp<std::int64_t>(deadline - clock.monotonicMillis(), 0, ROOM_WAIT_MS);
        // The result is kept past this block so that the lock is released before a failure is
        // handled.
        rc = sender_->send(wire.data(), wire.size(), static_cast<int>(left));
    }
    if (rc) {
        std::string detail = "Error " + std::to_string(rc);
        if (rc == ENETUNREACH) detail += " - No network";
        sender_->close();
        throw IPCException(IPCException::IC_CANNOT_SEND, detail, __FILE__, __LINE__);
    }
}

void MailSlot::receive(std::list<std::string>& out) {
    if (mode_ != RECEIVER) throw IPCException(IPCException::IC_NOT_RECEIVER, "", __FILE__, __LINE__);
    if (!receiver_ || !receiver_->isOpen()) {
        throw IPCException(IPCException::IC_CANNOT_RECEIVE, "", __FILE__, __LINE__);
    }
    std::vector<std::string> messages;
    receiver_->take(messages, MAX_PER_RECEIVE);
    for (std::string& m : messages) {
        // "ab", zero, "cd" becomes "ab"; a message without a zero byte is kept whole. An empty
        // text still arrives as an empty entry, and out is appended to, not cleared.
        const std::size_t zero = m.find('\0');
        if (zero != std::string::npos) m.resize(zero);
        out.push_back(std::move(m));
    }
}

std::vector<std::string> MailSlot::takeNotices() {
    std::vector<std::string> texts;
    // A sender has no receiver and so nothing to report.
    if (!receiver_) return texts;
    for (const auto& n : receiver_->takeNotices()) {
        const std::string who = "user " + std::to_string(n.uid) + " (process " + std::to_string(n.pid) + ")";
        if (n.kind == Platform::MailslotReceiver::Notice::Kind::RefusedSender) {
            texts.push_back("Refused messages from " + who +
                            ": only root and the service's own user are heard.");
        } else {
            texts.push_back("Dropped a message of " + std::to_string(n.size) + " bytes from " + who +
                            ": the limit is " + std::to_string(Platform::MailslotPath::kMaxMessageBytes) +
                            " bytes.");
        }
    }
    return texts;
}

}  // namespace Vexaro
