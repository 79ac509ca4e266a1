/*
 * Moves datagrams from a mailslot's socket into memory. open() takes the lock file, binds the
 * socket and starts a thread in drain(), which reads through readOne() into queue_ or notices_;
 * take() and takeNotices() empty these from the caller's side. While the thread runs, mutex_
 * guards what both sides share, and the eventfd wake_ interrupts the thread's poll for a stop or
 * for new room. close() has to join the thread before it resets the descriptors the thread uses.
 */
#include "platform/MailslotReceiver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/MailslotPath.h"

namespace Vexaro::Platform {

namespace {

constexpr std::size_t kMaxNotices = 64;
constexpr std::size_t kMaxReportedSenders = 256;

void wake(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

}  // namespace

MailslotReceiver::~MailslotReceiver() { close(); }

int MailslotReceiver::open(const std::string& name, MailslotPath::Failure* failure) {
    close();
    std::string path;
    if (int rc = MailslotPath::socketPath(name, true, path, failure)) return rc;
    const auto failed = [&](int rc) {
        if (failure != nullptr) *failure = {path.substr(0, path.rfind('/')), std::generic_category().message(rc)};
        return rc;
    };

    // One receiver per name: the lock dies with its holder, so a crash frees it.
    UniqueFd lock(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.valid()) return failed(errno);
    // The lock belongs to this open file description, so a second receiver in the same process is
    // refused like one in another process. EWOULDBLOCK means a live holder and is reported as
    // EADDRINUSE.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return failed(errno == EWOULDBLOCK ? EADDRINUSE : errno);
    // Whatever is left at the path belongs to a receiver that is gone.
    struct stat st {};
    // bind() fails on a path that exists, even when it is a dead socket. A directory is left
    // alone, and bind() then reports it.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path.c_str());

    int rc = 0;
    UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock.valid()) rc = errno;
    const int on = 1;
    // Set before bind() makes the socket reachable, so that datagrams arrive with the sender's
    // credentials; readOne() refuses a message without them.
    if (!rc && ::setsockopt(sock.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) rc = errno;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (!rc && ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) rc = errno;
    if (!rc && ::chmod(path.c_str(), 0600) != 0) rc = errno;
    UniqueFd wake(rc ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!rc && !wake.valid()) rc = errno;
    if (rc) {
        // The lock is let go last: until then the path is ours.
        if (sock.valid()) ::unlink(path.c_str());
        return failed(rc);
    }
    sock_ = std::move(sock);
    lock_ = std::move(lock);
    wake_ = std::move(wake);
    path_ = path;
    // Both flags are reset before the thread exists, so this needs no lock.
    stopping_ = false;
    full_ = false;
    thread_ = std::thread([this] { drain(); });
    return 0;
}

void MailslotReceiver::close() {
    if (!sock_.valid()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake(wake_.get());
    // mutex_ is free again here: drain() must lock it to see stopping_, and a join with it held
    // would deadlock.
    if (thread_.joinable()) thread_.join();
    // Still holding the owner lock: the socket at the path is ours to remove.
    ::unlink(path_.c_str());
    sock_.reset();
    wake_.reset();
    lock_.reset();
    path_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the messages go. notices_ and reportedUids_ stay, so notices can still be fetched after
    // close(), and a sender already reported is not reported again after a reopen.
    queue_.clear();
    bytes_ = 0;
}

std::size_t MailslotReceiver::take(std::vector<std::string>& out, std::size_t max) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    while (n < max && !queue_.empty()) {
        bytes_ -= queue_.front().size();
        out.push_back(std::move(queue_.front()));
        queue_.pop_front();
        ++n;
    }
    // Wakes the thread only when it had stopped reading for a full queue; otherwise it is watching
    // the socket already.
    if (n > 0 && full_) {
        full_ = false;
        wake(wake_.get());
    }
    return n;
}

std::vector<MailslotReceiver::Notice> MailslotReceiver::takeNotices() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Notice> out;
    out.swap(notices_);
    return out;
}

void MailslotReceiver::notice(const Notice& n) {
    // Expects mutex_ held, as in readOne(). Once 64 notices wait, further ones are dropped until
    // takeNotices() empties the list.
    if (notices_.size() < kMaxNotices) notices_.push_back(n);
}

void MailslotReceiver::drain() {
    std::vector<char> buf(MailslotPath::kMaxMessageBytes);
    for (;;) {
        bool full;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
            // Either limit alone makes the queue full: 1024 messages, or 4 MiB, which 64 messages
            // of 65536 bytes reach.
            full = queue_.size() >= kQueueMessages || bytes_ >= kQueueBytes;
            full_ = full;
        }
        // A full queue leaves the socket alone until take() makes room.
        pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {full ? -1 : sock_.get(), POLLIN, 0}};
        // poll() ignores a negative descriptor, so with a full queue only wake_ can end this wait
        // without a timeout.
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &count, sizeof count);
        }
        if (fds[1].revents & POLLIN) {
            while (readOne(buf)) {
            }
        }
    }
}

// Reads one datagram; false when the socket is empty or the queue full.
bool MailslotReceiver::readOne(std::vector<char>& buf) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Tested before the datagram's size is known, so bytes_ can pass kQueueBytes by up to
        // 65535.
        if (stopping_ || queue_.size() >= kQueueMessages || bytes_ >= kQueueBytes) return false;
    }
    // Room for the credentials and for descriptors a hostile sender may pass.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(16 * sizeof(int))];
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_TRUNC makes r the datagram's full length even when buf is smaller: 70000 bytes sent give
    // r = 70000 with 65536 stored, which the size test below detects.
    const ssize_t r = ::recvmsg(sock_.get(), &msg, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    if (r < 0) return errno == EINTR;

    bool haveCred = false;
    ucred cred{};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            haveCred = true;
        } else if (c->cmsg_type == SCM_RIGHTS) {
            // What follows the header is an array of descriptors the kernel has already opened in
            // this process; left open, they would use up its descriptor table.
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                ::close(fd);
            }
        }
    }
    const std::size_t size = static_cast<std::size_t>(r);
    const long uid = haveCred ? static_cast<long>(cred.uid) : -1;
    const long pid = haveCred ? static_cast<long>(cred.pid) : -1;

    std::lock_guard<std::mutex> lock(mutex_);
    if (!haveCred || (cred.uid != 0 && cred.uid != ::geteuid())) {
        // Once per sender: a flood must not become a flood of log lines.
        if (reportedUids_.size() < kMaxReportedSenders && reportedUids_.insert(uid).second) {
            notice({Notice::Kind::RefusedSender, uid, pid, size});
        }
        return true;
    }
    if (size > buf.size()) {
        notice({Notice::Kind::Oversize, uid, pid, size});
        return true;
    }
    queue_.emplace_back(buf.data(), size);
    bytes_ += size;
    return true;
}

}  // namespace Vexaro::Platform
