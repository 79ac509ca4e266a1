#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/IPC.h"

namespace Vexaro {

class Monopoly;

namespace Platform {
class MailslotReceiver;
class MailslotSender;
}  // namespace Platform

// The mailslot transport. A receiver owns its name from construction to
// destruction (one receiver per name on the machine); a sender connects on
// its first send, keeps the connection, and drops it after a failed write so
// that a restarted receiver is found again. Every write on the machine is
// made under the named lock "Vexaro_MailSlot". Each message is one text
// followed by a zero byte. One thread uses an object at a time.
class MailSlot : public IPC {
  public:
    // Messages one receive() hands over at most; the rest wait for the next.
    static constexpr std::size_t MAX_PER_RECEIVE = 256;
    // How long a send waits for the machine-wide lock, and for room at the
    // receiver, before it fails.
    static constexpr int LOCK_WAIT_MS = 2000;
    static constexpr int ROOM_WAIT_MS = 200;
    // How often a send that waits for the lock tries it again.
    static constexpr int LOCK_POLL_MS = 10;

    // What one send may wait in all, on the process's clock: for the lock
    // (never more than LOCK_WAIT_MS), then for room (never more than
    // ROOM_WAIT_MS). endsOnStop: the service's stop, asked between the lock's
    // tries, ends the wait at once (and the failure says so).
    struct Wait {
        std::int64_t limitMs = LOCK_WAIT_MS + ROOM_WAIT_MS;
        bool endsOnStop = false;
    };

    // Throws IPCException IC_CANNOT_CREATE_COMM (detail: the error number)
    // when a receiver cannot own the name.
    MailSlot(int mode, const std::string& name);
    ~MailSlot() override;

    // IC_NOT_SENDER on a receiver; IC_CANNOT_SEND when the receiver cannot be
    // reached (detail: the system's text), the lock was not obtained in time
    // (or before the service's stop, when the wait ends on it), its lock file
    // cannot be opened (at once, naming it with the system's text), or the
    // write failed (detail: "Error " and the number).
    void send(const std::string& text) override;
    // The same within a caller's bound: a caller with a deadline of its own
    // waits no longer than what is left of it.
    void send(const std::string& text, const Wait& wait);
    // IC_NOT_RECEIVER on a sender. Each message's text ends at its first zero
    // byte. At most MAX_PER_RECEIVE messages per call.
    void receive(std::list<std::string>& out) override;

    // What the receiver refused since the last call (senders of other users,
    // oversize messages), one text each, for the owner to log.
    std::vector<std::string> takeNotices();

    const std::string& name() const { return name_; }

  private:
    std::string name_;
    std::unique_ptr<Monopoly> lock_;
    std::unique_ptr<Platform::MailslotReceiver> receiver_;
    std::unique_ptr<Platform::MailslotSender> sender_;
};

}  // namespace Vexaro
