#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace Vexaro::Platform {

// Reports entries to the system log daemon: one RFC 3164 line per datagram,
//   <PRI>Mmm dd hh:mm:ss Vexaro[pid]: text
// facility daemon, sent to the AF_UNIX datagram socket VEXARO_SYSLOG_SOCKET
// (default /dev/log). The text is sent as it stands (never a format string).
//
// The socket is connected by the first send and kept; a send that finds the
// daemon gone (restarted, or another socket path asked for) connects once
// more. A missing or stuck daemon makes send() fail; it never blocks for long
// and never ends the process. Thread-safe.
class SyslogSender {
  public:
    enum class Severity { Information, Warning, Error };

    // Facility daemon (3).
    static constexpr int FACILITY = 3;
    // A longer datagram is cut (its text shortened) to this many bytes.
    static constexpr std::size_t MAX_DATAGRAM = 8192;
    // The longest socket path (the room of sockaddr_un::sun_path).
    static constexpr std::size_t PATH_ROOM = 108;
    // How long a send waits for room in a full daemon queue.
    static constexpr std::int64_t SEND_WAIT_MILLIS = 200;

    SyslogSender() = default;
    ~SyslogSender();
    SyslogSender(const SyslogSender&) = delete;
    SyslogSender& operator=(const SyslogSender&) = delete;

    // 0 when the daemon's socket took the datagram, else the errno of the failure.
    int send(Severity severity, const std::string& text);

    // VEXARO_SYSLOG_SOCKET when set and not empty, else /dev/log.
    static std::string socketPath();
    // PRI of an entry: facility * 8 + LOG_INFO (6), LOG_WARNING (4) or LOG_ERR (3).
    static int priority(Severity severity);
    // The datagram for an entry made at `wallSeconds` (local time) by process `pid`.
    static std::string formatDatagram(Severity severity, const std::string& text, std::int64_t wallSeconds,
                                      long pid);

  private:
    int connectLocked(const std::string& path);
    void closeLocked();
    int sendLocked(const std::string& datagram);

    // No member needs destruction beyond the descriptor, so a sender in static
    // storage still works (connecting anew) for objects destroyed after it.
    std::mutex m_;
    int fd_ = -1;
    char connectedPath_[PATH_ROOM] = {};
};

}  // namespace Vexaro::Platform
