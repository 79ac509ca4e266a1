#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/MailslotPath.h"
#include "platform/UniqueFd.h"

namespace Vexaro::Platform {

// The reading end of a mailslot. The kernel keeps only about ten datagrams per
// socket, so a thread of the receiver's own drains the socket into a bounded
// queue that the service's polling reads; when that queue is full the thread
// stops reading and senders meet a full socket (they fail clearly, nothing is
// dropped in silence). Messages are taken only from root and this process's
// own user; larger ones than MailslotPath::kMaxMessageBytes are dropped.
// Both are reported as notices for the owner to log.
class MailslotReceiver {
public:
    struct Notice {
        enum class Kind { RefusedSender, Oversize };
        Kind kind;
        long uid;          // -1 when the sender's credentials were missing
        long pid;
        std::size_t size;  // Oversize: the datagram's length
    };

    static constexpr std::size_t kQueueMessages = 1024;
    static constexpr std::size_t kQueueBytes = std::size_t{4} << 20;

    MailslotReceiver() = default;
    ~MailslotReceiver();
    MailslotReceiver(const MailslotReceiver&) = delete;
    MailslotReceiver& operator=(const MailslotReceiver&) = delete;

    // Becomes the receiver of the name: 0, or an errno value (EADDRINUSE while
    // another receiver, in any process, has it; see MailslotPath). A socket
    // left behind by a receiver that died is replaced. On an error, failure
    // (when given) names the directory and the cause.
    int open(const std::string& name, MailslotPath::Failure* failure = nullptr);
    bool isOpen() const { return sock_.valid(); }
    // Gives the name up; messages not yet taken are lost with it.
    void close();

    // Moves up to max waiting messages, oldest first, to the end of out; never
    // waits. Each is the datagram's bytes as sent.
    std::size_t take(std::vector<std::string>& out, std::size_t max);
    std::vector<Notice> takeNotices();

private:
    void drain();
    bool readOne(std::vector<char>& buf);
    void notice(const Notice& n);

    UniqueFd sock_;
    UniqueFd lock_;
    UniqueFd wake_;
    std::string path_;
    std::thread thread_;

    std::mutex mutex_;
    bool stopping_ = false;
    bool full_ = false;
    std::deque<std::string> queue_;
    std::size_t bytes_ = 0;
    std::vector<Notice> notices_;
    std::set<long> reportedUids_;
};

}  // namespace Vexaro::Platform
