/*
 * Runs scripted TCP connections for tests. A listener thread accepts clients on loopback and gives
 * each a thread of its own; connectTo does the same for connections it opens itself. runScript
 * passes a Connection through the script's steps in order, and the reads and writes below them
 * store what crossed the wire in the Record at that connection's index, under one mutex. An
 * exception that leaves a step ends the script, and finish then sets the outcome and wakes
 * waitEnded. stop() makes one eventfd readable, which the waits for accept, read, write and pause
 * poll too, and joins the threads.
 */
#include "support/ServerDouble.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <sstream>
#include <thread>

namespace VexaroTest {

namespace {

// Words carry no length prefix on the wire: readWordOrEnd takes exactly this many bytes, and
// padWord fills shorter names up to it.
constexpr std::size_t kWordLength = 13;

// The double was stopped while a step waited.
struct Stopped : ScriptFailure {
    // Being a type of its own lets silence() catch just this case, while elsewhere it ends the
    // script as a failure like any other ScriptFailure.
    Stopped() : ScriptFailure("stopped by the double") {}
};

// A fault closed the connection on purpose.
struct FaultClosed {
    // Not derived from std::exception, so runScript needs a separate catch for it and can count
    // the planned close as a pass. A handler that catches std::exception lets it through.
    std::string what;
};

// Reads errno, so call it before anything else that may change errno, such as ::close.
std::string errnoText(const char* op) { return std::string(op) + ": " + std::strerror(errno); }

// Most significant byte first: 258 gives the bytes 00 00 01 02.
std::string bigEndian(std::uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
    return std::string(b, 4);
}

// Each byte goes through unsigned char first. Where char is signed, a byte of 0x80 would otherwise
// widen to 0xFFFFFF80 and spoil the higher bytes.
std::uint32_t fromBigEndian(const char* b) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[3]));
}

// Printable text for failure reasons: other bytes as \xNN.
std::string printable(std::string_view bytes, std::size_t limit = 64) {
    // The limit counts input bytes, not output characters. A backslash is escaped as well (\x5C),
    // so an escape in the result can't be confused with literal text.
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 32 && c < 127 && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    if (bytes.size() > limit) out += "...(" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

// Without Nagle's delay, the single bytes of byteAtATime are not held back to be merged.
// Non-blocking mode makes a recv or send after a false readiness return EAGAIN instead of blocking
// where stopFd would go unnoticed.
void setNoDelayNonBlocking(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

// ---- Record ----

std::vector<std::string> Record::values(Dir dir, Kind kind) const {
    // Keeps transcript order. A body taken by readBodyTo appears as an empty string, because only
    // its size was recorded.
    std::vector<std::string> out;
    for (const auto& e : transcript)
        if (e.dir == dir && e.kind == kind) out.push_back(e.bytes);
    return out;
}

std::string Record::describe() const {
    // Indexed by the numeric value of Kind, so the order here must follow the enumerators, and a
    // new kind needs an entry.
    static const char* const kinds[] = {"word", "scalar", "string", "body", "raw", "close"};
    std::ostringstream s;
    s << "connection " << index << ": "
      << (state == State::Running  ? "running"
          : state == State::Passed ? "passed"
                                   : "failed");
    if (state == State::Failed) s << " at step " << failedStep;
    if (!reason.empty()) s << " (" << reason << ")";
    s << "\n";
    for (const auto& e : transcript) {
        s << (e.dir == Dir::In ? "  in  " : "  out ") << kinds[static_cast<int>(e.kind)] << " ";
        if (e.kind == Kind::Scalar)
            s << e.value;
        else if (e.kind == Kind::String || e.kind == Kind::Body)
            s << "[" << e.value << "] \"" << printable(e.bytes) << "\"";
        else
            s << "\"" << printable(e.bytes) << "\"";
        s << "\n";
    }
    return s.str();
}

// ---- ServerDouble state ----

struct ServerDouble::Impl {
    // Guards the records, the ended count, the scripts, the thread list and the stopped flag. The
    // two descriptors are set before the listener starts and stay unchanged until the threads are
    // joined, so they are read without it.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Grows only at the end and nothing is erased, so an index stays the identity of its
    // connection for the double's whole life.
    std::deque<Record> records;
    std::size_t endedCount = 0;
    std::vector<Script> scripts;
    // Goes on counting after the last script has been reached; the listener clamps it when it
    // picks a script.
    std::size_t nextScript = 0;
    std::vector<std::thread> threads;
    std::thread listener;
    int listenFd = -1;
    // An eventfd written once by stop() and not read here, so it stays readable and ends the waits
    // of all threads, not just the first to wake.
    int stopFd = -1;
    bool stopped = false;
};

// ---- Connection ----

Connection::Connection(ServerDouble& owner, std::size_t index, int fd, std::string peer, Faults faults)
    : owner_(owner), index_(index), fd_(fd), peer_(std::move(peer)), faults_(faults) {}

// Covers scripts that end without closing. It records nothing, so an outgoing Close in the
// transcript comes from close(), called by a step or by a fault.
Connection::~Connection() {
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_WR);
        ::close(fd_);
    }
}

// Waits without a time limit until the socket has data, an end or an error; recv then tells which.
// Only stop() ends the wait otherwise. The stop is checked first, so it wins over data that is
// ready at the same moment.
bool Connection::waitReadable() {
    pollfd p[2] = {{fd_, POLLIN, 0}, {owner_.stopFd(), POLLIN, 0}};
    for (;;) {
        const int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw ScriptFailure(errnoText("poll"));
        if (p[1].revents) throw Stopped();
        return true;
    }
}

// Fills out with n bytes, or returns false if the peer closed before the first byte and endAllowed
// is set. A close further in is a failure, since it cuts an element in two. With n of 0 and no
// fault it returns at once without waiting.
bool Connection::readExact(char* out, std::size_t n, bool endAllowed) {
    if (fd_ < 0) throw ScriptFailure("connection already closed by the script");
    std::size_t want = n;
    // Bytes left before the receive fault, held at 0 instead of wrapping below it. With a limit of
    // 20 and 17 bytes received, a 13-byte word has 3 allowed: those 3 are read, then the
    // connection closes.
    const std::size_t allowed = faults_.closeAfterReceived - std::min(received_, faults_.closeAfterReceived);
    const bool cut = want > allowed;
    if (cut) want = allowed;
    std::size_t got = 0;
    while (got < want) {
        waitReadable();
        const ssize_t r = ::recv(fd_, out + got, want - got, 0);
        if (r > 0) {
            // The raw log gets bytes as they arrive, while an element is recorded only once
            // complete. A broken element therefore shows in rawIn but not in the transcript.
            rawIn(out + got, static_cast<std::size_t>(r));
            got += static_cast<std::size_t>(r);
            received_ += static_cast<std::size_t>(r);
            continue;
        }
        if (r == 0) {
            if (got == 0 && endAllowed) return false;
            throw ScriptFailure("peer closed after " + std::to_string(got) + " of " + std::to_string(n) +
                                " bytes of an element");
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        throw ScriptFailure(errnoText("recv"));
    }
    // Reaching the limit exactly is not a cut. The close comes with the next read that wants a
    // byte, and that read doesn't wait for data.
    if (cut) faultClose("closed after receiving " + std::to_string(received_) + " bytes");
    return true;
}

void Connection::writeAll(std::string_view bytes) {
    if (fd_ < 0) throw ScriptFailure("connection already closed by the script");
    // Same arithmetic as in readExact: with a limit of 2, a scalar sends its first 2 bytes and the
    // connection then closes inside the element.
    const std::size_t allowed = faults_.closeAfterSent - std::min(sent_, faults_.closeAfterSent);
    const bool cut = bytes.size() > allowed;
    const std::string_view out = cut ? bytes.substr(0, allowed) : bytes;
    std::size_t done = 0;
    while (done < out.size()) {
        // send may take less than offered, so the loop goes on from done; in byte mode it offers
        // one byte per round.
        const std::size_t piece = faults_.byteAtATime ? 1 : out.size() - done;
        pollfd p[2] = {{fd_, POLLOUT, 0}, {owner_.stopFd(), POLLIN, 0}};
        const int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw ScriptFailure(errnoText("poll"));
        if (p[1].revents) throw Stopped();
        const ssize_t w = ::send(fd_, out.data() + done, piece, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            throw ScriptFailure(errnoText("send"));
        }
        owner_.appendRaw(index_, Dir::Out, out.data() + done, static_cast<std::size_t>(w));
        done += static_cast<std::size_t>(w);
        sent_ += static_cast<std::size_t>(w);
        // The gap lies between the bytes of one write, not after its last: 4 bytes with a gap of
        // 10 ms take three pauses.
        if (faults_.byteAtATime && faults_.byteGapMillis > 0 && done < out.size())
            pause(faults_.byteGapMillis);
    }
    if (cut) faultClose("closed after sending " + std::to_string(sent_) + " bytes");
}

void Connection::record(Element e) { owner_.appendElement(index_, std::move(e)); }

void Connection::rawIn(const char* p, std::size_t n) { owner_.appendRaw(index_, Dir::In, p, n); }

// Closes before throwing, so that the transcript already holds the Close when runScript marks the
// record as ended.
void Connection::faultClose(const std::string& what) {
    close();
    throw FaultClosed{what};
}

// A close between elements is a normal end, recorded and returned as nullopt. After 5 of the 13
// bytes it would be a ScriptFailure from readExact.
std::optional<std::string> Connection::readWordOrEnd() {
    std::string w(kWordLength, '\0');
    if (!readExact(w.data(), kWordLength, true)) {
        record({Dir::In, Kind::Close, {}, 0});
        return std::nullopt;
    }
    record({Dir::In, Kind::Word, w, 0});
    return w;
}

std::string Connection::readWord() {
    auto w = readWordOrEnd();
    if (!w) throw ScriptFailure("peer closed where a word was expected");
    return *w;
}

std::uint32_t Connection::readScalar() {
    char b[4];
    readExact(b, 4, false);
    const std::uint32_t v = fromBigEndian(b);
    record({Dir::In, Kind::Scalar, std::string(b, 4), v});
    return v;
}

std::string Connection::readString(std::size_t max) {
    char b[4];
    readExact(b, 4, false);
    const std::uint32_t n = fromBigEndian(b);
    // Checked before the buffer is made, so a wrong length from the peer fails the step instead of
    // allocating up to 4 GiB.
    if (n > max) fail("announced string length " + std::to_string(n) + " is over " + std::to_string(max));
    std::string s(n, '\0');
    readExact(s.data(), n, false);
    record({Dir::In, Kind::String, s, n});
    return s;
}

std::string Connection::readBody(std::size_t max) {
    char b[4];
    readExact(b, 4, false);
    const std::uint32_t n = fromBigEndian(b);
    if (n > max) fail("announced body size " + std::to_string(n) + " is over " + std::to_string(max));
    std::string s(n, '\0');
    readExact(s.data(), n, false);
    record({Dir::In, Kind::Body, s, n});
    return s;
}

// Hands a body to sink in pieces, so a large one never sits in memory whole. A size of 150000
// gives pieces of 65536, 65536 and 18928 bytes; a size of 0 doesn't call sink at all. The bytes
// are valid only during the call, and the transcript keeps just the size.
std::uint32_t Connection::readBodyTo(const std::function<void(const char*, std::size_t)>& sink) {
    char b[4];
    readExact(b, 4, false);
    const std::uint32_t n = fromBigEndian(b);
    std::vector<char> buf(std::min<std::size_t>(n, 65536));
    std::size_t left = n;
    while (left > 0) {
        const std::size_t piece = std::min(left, buf.size());
        readExact(buf.data(), piece, false);
        sink(buf.data(), piece);
        left -= piece;
    }
    record({Dir::In, Kind::Body, {}, n});
    return n;
}

void Connection::expectWord(std::string_view word) {
    const std::string got = readWord();
    if (got != word) fail("got word \"" + printable(got) + "\", expected \"" + printable(word) + "\"");
}

void Connection::expectClose() {
    char c;
    // True means a byte came instead of the end. A reset doesn't count as a close here: readExact
    // throws on the recv error.
    if (readExact(&c, 1, true)) fail("expected the peer to close, got a byte");
    record({Dir::In, Kind::Close, {}, 0});
}

// Takes in whatever the peer sends without answering, until the peer closes or resets or the
// double stops. What came is recorded as one Raw element, however many reads it took.
void Connection::silence() {
    if (fd_ < 0) throw ScriptFailure("connection already closed by the script");
    char buf[4096];
    std::string all;
    for (;;) {
        try {
            waitReadable();
        } catch (const Stopped&) {
            break;  // the double ends: so does the silence
        }
        const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
        if (r > 0) {
            rawIn(buf, static_cast<std::size_t>(r));
            all.append(buf, static_cast<std::size_t>(r));
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        break;  // closed or reset: silence is over
    }
    if (!all.empty()) record({Dir::In, Kind::Raw, all, 0});
    record({Dir::In, Kind::Close, {}, 0});
}

void Connection::writeWord(std::string_view bytes) {
    writeAll(bytes);
    record({Dir::Out, Kind::Word, std::string(bytes), 0});
}

void Connection::writeScalar(std::uint32_t value) {
    const std::string b = bigEndian(value);
    writeAll(b);
    record({Dir::Out, Kind::Scalar, b, value});
}

void Connection::writeString(std::string_view text) {
    const auto n = static_cast<std::uint32_t>(text.size());
    // Length and text go out as one write, so a send limit can also fall inside the 4 length
    // bytes.
    writeAll(bigEndian(n) + std::string(text));
    record({Dir::Out, Kind::String, std::string(text), n});
}

void Connection::writeBody(std::string_view bytes) {
    const auto n = static_cast<std::uint32_t>(bytes.size());
    writeAll(bigEndian(n) + std::string(bytes));
    record({Dir::Out, Kind::Body, std::string(bytes), n});
}

void Connection::writeRaw(std::string_view bytes) {
    writeAll(bytes);
    record({Dir::Out, Kind::Raw, std::string(bytes), 0});
}

void Connection::pause(int millis) {
    pollfd p = {owner_.stopFd(), POLLIN, 0};
    // A fixed deadline, so a poll interrupted by a signal waits only for the rest and not the full
    // time again.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) return;
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r > 0) throw Stopped();
    }
}

void Connection::close() {
    // A second call does nothing, so only one Close is recorded. With fd_ at -1, later reads and
    // writes fail with a clear reason and the destructor has nothing left to close.
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_WR);
    ::close(fd_);
    fd_ = -1;
    record({Dir::Out, Kind::Close, {}, 0});
}

void Connection::fail(const std::string& reason) { throw ScriptFailure(reason); }

// ---- Script ----

Script& Script::add(std::string name, Handler run) {
    // Nothing runs yet: the steps are stored and later run on the connection's thread. As a script
    // can be copied for several connections, whatever a handler captures by reference may be used
    // by several threads at once.
    steps_.push_back({std::move(name), std::move(run)});
    return *this;
}

Script& Script::expectWord(std::string word) {
    // readWord returns exactly 13 bytes, so another length could never match. Throwing here shows
    // the mistake while the script is built; padWord gives the right length.
    if (word.size() != kWordLength) throw std::invalid_argument("expected word must be 13 bytes: " + word);
    const std::string name = "expect word " + word;
    return add(name, [word = std::move(word)](Connection& c) { c.expectWord(word); });
}

Script& Script::expectAnyWord() {
    return add("expect any word", [](Connection& c) { c.readWord(); });
}

Script& Script::expectScalar(std::uint32_t value) {
    return add("expect scalar " + std::to_string(value), [value](Connection& c) {
        const auto got = c.readScalar();
        if (got != value) c.fail("got scalar " + std::to_string(got) + ", expected " + std::to_string(value));
    });
}

Script& Script::expectAnyScalar() {
    return add("expect any scalar", [](Connection& c) { c.readScalar(); });
}

Script& Script::expectString(std::string text) {
    const std::string name = "expect string \"" + printable(text) + "\"";
    return add(name, [text = std::move(text)](Connection& c) {
        const auto got = c.readString();
        if (got != text)
            c.fail("got string \"" + printable(got) + "\", expected \"" + printable(text) + "\"");
    });
}

Script& Script::expectAnyString() {
    return add("expect any string", [](Connection& c) { c.readString(); });
}

Script& Script::expectBody(std::function<void(const std::string&)> onBody) {
    return add("expect body", [onBody = std::move(onBody)](Connection& c) {
        const auto body = c.readBody();
        // Runs after the body has been recorded. An empty function is allowed and accepts any
        // body; a std::exception thrown from it fails the step.
        if (onBody) onBody(body);
    });
}

Script& Script::expectClose() {
    return add("expect close", [](Connection& c) { c.expectClose(); });
}

// The length is not checked, unlike in expectWord, so a script can also send a word that is too
// short or too long.
Script& Script::sendWord(std::string bytes) {
    const std::string name = "send word " + printable(bytes);
    return add(name, [bytes = std::move(bytes)](Connection& c) { c.writeWord(bytes); });
}

Script& Script::sendScalar(std::uint32_t value) {
    return add("send scalar " + std::to_string(value), [value](Connection& c) { c.writeScalar(value); });
}

Script& Script::sendString(std::string text) {
    const std::string name = "send string \"" + printable(text) + "\"";
    return add(name, [text = std::move(text)](Connection& c) { c.writeString(text); });
}

Script& Script::sendBody(std::string bytes) {
    const std::string name = "send body of " + std::to_string(bytes.size()) + " bytes";
    return add(name, [bytes = std::move(bytes)](Connection& c) { c.writeBody(bytes); });
}

Script& Script::sendRaw(std::string bytes) {
    const std::string name = "send raw " + printable(bytes);
    return add(name, [bytes = std::move(bytes)](Connection& c) { c.writeRaw(bytes); });
}

Script& Script::pause(int millis) {
    return add("pause " + std::to_string(millis) + " ms", [millis](Connection& c) { c.pause(millis); });
}

Script& Script::call(Handler handler, std::string name) { return add(std::move(name), std::move(handler)); }

Script& Script::closeNow() {
    return add("close", [](Connection& c) { c.close(); });
}

Script& Script::silence() {
    return add("silence", [](Connection& c) { c.silence(); });
}

// A setting and not a step: runScript hands it to the Connection before the first step, so its
// place in the chain makes no difference. The same holds for closeAfterReceived and byteAtATime.
Script& Script::closeAfterSent(std::size_t bytes) {
    faults_.closeAfterSent = bytes;
    return *this;
}

Script& Script::closeAfterReceived(std::size_t bytes) {
    faults_.closeAfterReceived = bytes;
    return *this;
}

Script& Script::byteAtATime(int gapMillis) {
    faults_.byteAtATime = true;
    faults_.byteGapMillis = gapMillis;
    return *this;
}

// ---- ServerDouble ----

ServerDouble::ServerDouble() : ServerDouble(Options{}) {}

ServerDouble::ServerDouble(Options options) : options_(options), impl_(std::make_unique<Impl>()) {
    impl_->stopFd = ::eventfd(0, EFD_CLOEXEC);
    impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (impl_->stopFd < 0 || impl_->listenFd < 0) throw std::runtime_error(errnoText("server double socket"));
    const int one = 1;
    ::setsockopt(impl_->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(options_.port);
    socklen_t len = sizeof a;
    if (::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(impl_->listenFd, SOMAXCONN) != 0 ||
        ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        // Taken before the two closes, which could overwrite errno.
        const std::string why = errnoText("server double listen");
        ::close(impl_->listenFd);
        ::close(impl_->stopFd);
        throw std::runtime_error(why);
    }
    // Read back from the socket, because with port 0 the kernel chooses a free one.
    port_ = ntohs(a.sin_port);
    impl_->listener = std::thread([this] {
        for (;;) {
            pollfd p[2] = {{impl_->listenFd, POLLIN, 0}, {impl_->stopFd, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[1].revents) return;
            sockaddr_in peer{};
            socklen_t plen = sizeof peer;
            const int fd =
                ::accept4(impl_->listenFd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
            if (fd < 0) continue;
            setNoDelayNonBlocking(fd);
            char host[INET_ADDRSTRLEN] = "";
            ::inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
            // Held until the thread is stored, since connectTo and addScript may change the same
            // containers from other threads. The new thread just waits at its first record access
            // until this is released.
            std::lock_guard lock(impl_->mutex);
            Script script;
            bool have = !impl_->scripts.empty();
            if (have) {
                // Copied, not moved, because the last script serves all later connections: with
                // two scripts, connections 1 to 4 get scripts 0, 1, 1, 1.
                script = impl_->scripts[std::min(impl_->nextScript, impl_->scripts.size() - 1)];
                ++impl_->nextScript;
            }
            const std::size_t index = impl_->records.size();
            impl_->records.emplace_back();
            impl_->records.back().index = index;
            if (!have)
                script.add("no script", [](Connection& c) { c.fail("no script for this connection"); });
            impl_->threads.emplace_back(
                [this, index, fd, h = std::string(host), s = std::move(script)]() mutable {
                    runScript(index, fd, h, std::move(s));
                });
        }
    });
}

ServerDouble::~ServerDouble() {
    // Must come before the closes. The threads poll both descriptors, and a closed number could be
    // given to another file while they still use it.
    stop();
    ::close(impl_->listenFd);
    ::close(impl_->stopFd);
}

// Ends and joins all threads; connections still waiting end as stopped. A second call returns at
// once. A script step must not call it, as it would join its own thread.
void ServerDouble::stop() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopped) return;
        impl_->stopped = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto w = ::write(impl_->stopFd, &one, sizeof one);
    // The listener goes first, so it can't add threads to the list taken below; connectTo adds
    // none once stopped is set.
    if (impl_->listener.joinable()) impl_->listener.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mutex);
        threads.swap(impl_->threads);
    }
    // Joined without the lock, because the ending scripts need it in finish and would otherwise
    // never get there.
    for (auto& t : threads) t.join();
}

int ServerDouble::stopFd() const { return impl_->stopFd; }

void ServerDouble::addScript(Script script) {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts.push_back(std::move(script));
}

std::size_t ServerDouble::beginRecord() {
    std::lock_guard lock(impl_->mutex);
    const std::size_t index = impl_->records.size();
    impl_->records.emplace_back();
    impl_->records.back().index = index;
    return index;
}

// Returns the record's index at once; the connection is made on the new thread, and a refused one
// shows up as a failed record.
std::size_t ServerDouble::connectTo(std::uint16_t port, Script script) {
    // beginRecord takes and releases the mutex itself, so it must be called before the lock below,
    // which isn't recursive.
    const std::size_t index = beginRecord();
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) {
        auto& r = impl_->records[index];
        r.state = Record::State::Failed;
        r.reason = "the double is stopped";
        // Counted as ended although it never ran, so that waitEnded doesn't wait for it. finish
        // can't be used here, as it would lock the mutex again.
        ++impl_->endedCount;
        impl_->changed.notify_all();
        return index;
    }
    impl_->threads.emplace_back([this, index, port, s = std::move(script)]() mutable {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            const std::string why = errnoText("connect");
            if (fd >= 0) ::close(fd);
            finish(index, Record::State::Failed, 0, why + " (port " + std::to_string(port) + ")", false);
            return;
        }
        setNoDelayNonBlocking(fd);
        runScript(index, fd, "127.0.0.1", std::move(s));
    });
    return index;
}

void ServerDouble::runScript(std::size_t index, int fd, const std::string& peer, Script script) {
    Connection c(*this, index, fd, peer, script.faults_);
    // Declared outside the try so that the handlers can still tell which step was running.
    std::size_t i = 0;
    try {
        for (; i < script.steps_.size(); ++i) script.steps_[i].run(c);
    } catch (const FaultClosed& f) {
        finish(index, Record::State::Passed, i, f.what, true);
        return;
    } catch (const std::exception& e) {
        const std::string name = i < script.steps_.size() ? script.steps_[i].name : "";
        finish(index, Record::State::Failed, i, "step " + std::to_string(i) + " (" + name + "): " + e.what(),
               false);
        return;
    }
    // Here i equals the number of steps. The record is finished before c is destroyed, so a waiter
    // may see the end while the socket is still open.
    finish(index, Record::State::Passed, i, {}, false);
}

void ServerDouble::finish(std::size_t index, Record::State state, std::size_t step, std::string reason,
                          bool byFault) {
    std::lock_guard lock(impl_->mutex);
    auto& r = impl_->records[index];
    r.state = state;
    r.failedStep = step;
    r.reason = std::move(reason);
    r.closedByFault = byFault;
    ++impl_->endedCount;
    impl_->changed.notify_all();
}

void ServerDouble::appendElement(std::size_t index, Element e) {
    // Turning the transcript off leaves the elements and raw bytes empty, but state, reason and
    // counts are still kept.
    if (!options_.keepTranscript) return;
    std::lock_guard lock(impl_->mutex);
    impl_->records[index].transcript.push_back(std::move(e));
}

void ServerDouble::appendRaw(std::size_t index, Dir dir, const char* bytes, std::size_t n) {
    if (!options_.keepTranscript) return;
    std::lock_guard lock(impl_->mutex);
    auto& r = impl_->records[index];
    (dir == Dir::In ? r.rawIn : r.rawOut).append(bytes, n);
}

// Counts ended connections since the start, failed ones and those of connectTo included, not new
// ones since the call. Returns false if the guard time runs out first.
bool ServerDouble::waitEnded(std::size_t count, int guardMillis) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, std::chrono::milliseconds(guardMillis),
                                   [&] { return impl_->endedCount >= count; });
}

std::size_t ServerDouble::begun() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->records.size();
}

std::size_t ServerDouble::ended() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->endedCount;
}

Record ServerDouble::record(std::size_t index) const {
    std::lock_guard lock(impl_->mutex);
    if (index >= impl_->records.size()) throw std::out_of_range("no connection " + std::to_string(index));
    // A copy made under the lock, so a running connection can't change it in the caller's hands;
    // call again for newer state.
    return impl_->records[index];
}

std::vector<Record> ServerDouble::records() const {
    std::lock_guard lock(impl_->mutex);
    return {impl_->records.begin(), impl_->records.end()};
}

std::string padWord(std::string_view word) {
    std::string w(word);
    // A 5-letter name gets 8 underscores; one of 13 bytes or more is returned unchanged, not cut.
    if (w.size() < kWordLength) w.append(kWordLength - w.size(), '_');
    return w;
}

// Passing the previous result as sum continues over the next piece, so pieces give the same value
// as the whole. From 0, "ab" gives 97 * 37 + 98 = 3687. Overflow wraps modulo 2^64.
std::uint64_t uploadChecksum(std::string_view bytes, std::uint64_t sum) {
    for (const char c : bytes) {
        // Bytes count as signed on every platform: 0xFF adds -1, so a sum of 1 becomes 37 - 1 =
        // 36.
        const auto b = static_cast<std::int64_t>(static_cast<signed char>(c));
        sum = sum * 37u + static_cast<std::uint64_t>(b);
    }
    return sum;
}

}  // namespace VexaroTest
