#pragma once

#include <cstddef>
#include <string>

namespace Vexaro::Platform {

// The writing end of a mailslot: a datagram socket connected to the receiver's
// socket. Sending never blocks for long: a receiver with no room is waited for
// a bounded time, then the send fails.
class MailslotSender {
public:
    MailslotSender() = default;
    ~MailslotSender();
    MailslotSender(const MailslotSender&) = delete;
    MailslotSender& operator=(const MailslotSender&) = delete;

    // Connects to the receiver of the name: 0, or an errno value (ENOENT: no
    // receiver has ever been there; ECONNREFUSED: its receiver is gone; see
    // MailslotPath for the others).
    int open(const std::string& name);
    bool isOpen() const { return sock_ >= 0; }
    void close();

    // One message: 0, or an errno value (EMSGSIZE: larger than a mailslot
    // takes; EAGAIN: the receiver had no room within waitMs; ECONNREFUSED:
    // the receiver went away, open again to reach a new one). The wait is
    // interruptible (ThreadTerminated).
    int send(const void* data, std::size_t size, int waitMs);

private:
    int sock_ = -1;
};

}  // namespace Vexaro::Platform
