// The server's side of uploads for bench_UploadBench, in a process of its own:
// one buffered receive loop per connection that parses what has arrived,
// answers every request in one send, and skips the bodies. Also answers
// "PING_________" with itself (the round-trip baseline) and takes a bare body
// after "COPY_________", answered "DONE_________" (the copy baseline).
// Listens on 127.0.0.1 (port 0, or the first argument) and prints its port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Accepts connections one after another and keeps each in serve() until the peer closes it, so a
// second client waits in the listen queue meanwhile. serve() is a state machine over one receive
// buffer: words select the next state, lengths set how much to skip, and answers gather in a
// string that goes out before the next blocking receive. main() makes the port known on standard
// output only once the socket is listening.
constexpr std::size_t kWord = 13;

void sendAll(int fd, const std::string& out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        // A failed send is dropped without a report; serve() ends the connection through the
        // result of its own recv().
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// A big-endian length of 2 followed by the text. The explicit size is needed because the literal
// starts with zero bytes and would otherwise give an empty string.
std::string statusOk() { return std::string("\0\0\0\2OK", 6); }

void serve(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    enum class State { Word, ChecksumLength, Checksum, BodyLength, Body, CopyLength, CopyBody };
    State state = State::Word;
    bool checksummed = false;
    std::uint64_t left = 0;
    std::vector<char> in(1 << 20);
    // The unread bytes are those from at up to have.
    std::size_t have = 0, at = 0;
    std::string out;
    for (;;) {
        // Runs the states until one lacks input. Several requests that arrived together are thus
        // handled in one pass, and a case that breaks without setting progress leads to the next
        // receive.
        for (bool progress = true; progress;) {
            progress = false;
            const std::size_t avail = have - at;
            switch (state) {
                case State::Word: {
                    if (avail < kWord) break;
                    const std::string w(in.data() + at, kWord);
                    at += kWord;
                    progress = true;
                    if (w == "FL_TR_BEG_REQ") {
                        checksummed = false;
                        out += "FL_TR_BEG_ACK";
                    } else if (w == "FL_TR_BG2_REQ") {
                        checksummed = true;
                        out += "FL_TR_BG2_ACK";
                    } else if (w == "FL_CL_LG_BREQ") {
                        out += "FL_CL_LG_BACK";
                    } else if (w == "FL_CL_LG_EREQ") {
                        out += "FL_CL_LG_EACK";
                    } else if (w == "FL_TR_END_REQ") {
                        out += "FL_TR_END_ACK";
                    } else if (w == "PING_________") {
                        out += w;
                    } else if (w == "COPY_________") {
                        state = State::CopyLength;
                    } else {
                        // Any word not known above is taken as the request for a file. The opening
                        // word of the transfer decides whether a checksum precedes the body.
                        out += "FL_GO_ON_____";
                        state = checksummed ? State::ChecksumLength : State::BodyLength;
                    }
                    break;
                }
                case State::ChecksumLength:
                case State::BodyLength:
                case State::CopyLength: {
                    if (avail < 4) break;
                    const auto* p = reinterpret_cast<const unsigned char*>(in.data() + at);
                    // Reads the length as big-endian: 00 00 04 00 gives 1024. Widening before the
                    // shift keeps a first byte of 0x80 or more from overflowing a signed int.
                    left = (std::uint64_t{p[0]} << 24) | (std::uint64_t{p[1]} << 16) | (std::uint64_t{p[2]} << 8) | p[3];
                    at += 4;
                    state = state == State::ChecksumLength ? State::Checksum
                            : state == State::BodyLength   ? State::Body
                                                           : State::CopyBody;
                    progress = true;
                    break;
                }
                case State::Checksum:
                case State::Body:
                case State::CopyBody: {
                    // Skips what is there and remembers the rest: of 1024 bytes with 300 received,
                    // 724 remain for later passes. A length of 0 falls straight through, so an
                    // empty body is answered without waiting for more input.
                    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, avail));
                    at += take;
                    left -= take;
                    if (left > 0) break;
                    if (state == State::Checksum) {
                        out += statusOk();
                        state = State::BodyLength;
                    } else if (state == State::Body) {
                        out += statusOk() + "FL_ACKNOWLEDZ";
                        state = State::Word;
                    } else {
                        out += "DONE_________";
                        state = State::Word;
                    }
                    progress = true;
                    break;
                }
            }
        }
        // Answers must leave before the receive below, or the client would wait for them while
        // this side waits for the client.
        if (!out.empty()) {
            sendAll(fd, out);
            out.clear();
        }
        // Moving the rest to the front keeps room for recv(), whose return of 0 ends the
        // connection. Bodies are consumed whole, so at most 12 bytes of an unfinished word are
        // ever moved.
        if (at == have) {
            at = have = 0;
        } else if (at > 0) {
            std::memmove(in.data(), in.data() + at, have - at);
            have -= at;
            at = 0;
        }
        const ssize_t n = ::recv(fd, in.data() + have, in.size() - have, 0);
        if (n <= 0) return;
        have += static_cast<std::size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free one, which getsockname() then reads back for printing.
    a.sin_port = htons(static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0));
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 16) != 0) return 1;
    socklen_t len = sizeof a;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    std::printf("%u\n", ntohs(a.sin_port));
    // Output to a pipe is fully buffered, so without the flush the parent would wait for the port
    // line forever.
    std::fflush(stdout);
    for (;;) {
        const int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        serve(c);
        ::close(c);
    }
}
