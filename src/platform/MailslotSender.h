#pragma once

#include <cstddef>
#include <string>

#include "platform/MailslotPath.h"
#include "platform/UniqueFd.h"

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
    // MailslotPath for the others, where failure, when given, says where and
    // why).
    int open(const std::string& name, MailslotPath::Failure* failure = nullptr);
    bool isOpen() const { return sock_.valid(); }
    void close();

    // One message: 0, or an errno value (EMSGSIZE: larger than a mailslot
    // takes; EAGAIN: the receiver had no room within waitMs; ECONNREFUSED:
    // the receiver went away, open again to reach a new one). The wait is
    // interruptible (ThreadTerminated).
    int send(const void* data, std::size_t size, int waitMs);

private:
    UniqueFd sock_;
};

// For tests: while it is open, the next `count` opens of a sender in the
// process fail with `error` (an errno value) before any system call, as in a
// process that has run out of descriptors (EMFILE). Process-wide; scopes do
// not nest.
class ScopedMailslotSendFault {
public:
    ScopedMailslotSendFault(int error, int count);
    ~ScopedMailslotSendFault();
    // Opens failed so far, and those let through since.
    int failed() const;
    int passed() const;
    ScopedMailslotSendFault(const ScopedMailslotSendFault&) = delete;
    ScopedMailslotSendFault& operator=(const ScopedMailslotSendFault&) = delete;
};

}  // namespace Vexaro::Platform
