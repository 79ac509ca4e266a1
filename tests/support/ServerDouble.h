#pragma once

// A scripted peer of the server protocol for tests and local tools, with wire
// code of its own (plain POSIX sockets), so that a mistake made the same way in
// the service's network code cannot pass unnoticed. Free of GoogleTest.
//
// Wire elements: word = 13 bytes, no length; scalar = uint32 big-endian;
// string and body = scalar length, then the bytes.
//
//   VexaroTest::ServerDouble server;               // listens on 127.0.0.1, port 0
//   server.addScript(VexaroTest::Script()
//       .expectWord("FL_TR_BEG_REQ").sendWord("FL_TR_BEG_ACK")
//       .expectBody([](const std::string& b) { ... })
//       .sendString("OK"));
//   ... point the client at server.port() ...
//   server.waitEnded(1);
//   const auto rec = server.record(0);             // transcript, raw bytes, outcome
//   rec.passed(), rec.reason, rec.values(Dir::In, Kind::Word)
//
// Accepted connections take the added scripts in order; the last one serves every
// later connection (none added: the connection is closed at once and fails).
// `connectTo(port, script)` plays the requesting server against a listener.
// A step fails on the first mismatch: the connection is closed and the record
// names the step and the reason. A fault (closeAfterSent/Received) ends the
// script early on purpose: the record passes with `closedByFault` set.
// The destructor (or `stop`) ends every connection, waits included. Declare what
// handlers touch before the double, so it outlives their threads; read it after
// `waitEnded` (which orders the handlers' writes before the read).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace VexaroTest {

// In: received by the double; Out: sent by it.
enum class Dir { In, Out };
enum class Kind { Word, Scalar, String, Body, Raw, Close };

struct Element {
    Dir dir;
    Kind kind;
    std::string bytes;        // word bytes, string or body content, raw bytes; scalar: its 4 wire bytes
    std::uint32_t value = 0;  // scalar value; announced length of a string or body
};

// What one connection did. `index` counts accepted and client connections alike,
// in the order they began.
struct Record {
    enum class State { Running, Passed, Failed };
    std::size_t index = 0;
    State state = State::Running;
    std::size_t failedStep = 0;  // 0-based step of the script that failed
    std::string reason;          // why it failed, or which fault closed it
    bool closedByFault = false;
    std::vector<Element> transcript;
    std::string rawIn, rawOut;

    bool ended() const { return state != State::Running; }
    bool passed() const { return state == State::Passed; }
    // The contents of every element of one kind and direction, in order.
    std::vector<std::string> values(Dir dir, Kind kind) const;
    // A readable one-line-per-element dump for failure messages.
    std::string describe() const;
};

// A step failed: thrown by Connection; ends the script.
struct ScriptFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class ServerDouble;

// One connection as the steps see it; handlers (`Script::call`) read and write
// elements directly, e.g. to loop over an upload of unknown length.
class Connection {
  public:
    static constexpr std::size_t kMaxElement = 256u << 20;

    std::string readWord();
    // A word, or nothing when the peer closed cleanly before its first byte.
    std::optional<std::string> readWordOrEnd();
    std::uint32_t readScalar();
    std::string readString(std::size_t max = kMaxElement);
    std::string readBody(std::size_t max = kMaxElement);
    // Streams a body to sink in pieces (not kept in the transcript); its size.
    std::uint32_t readBodyTo(const std::function<void(const char*, std::size_t)>& sink);
    void expectWord(std::string_view word);
    // Waits until the peer closes; fails when bytes arrive instead.
    void expectClose();
    // Reads and records whatever arrives, answering nothing, until the peer closes.
    void silence();

    void writeWord(std::string_view bytes);  // as given: any length or case
    void writeScalar(std::uint32_t value);
    void writeString(std::string_view text);
    void writeBody(std::string_view bytes);
    void writeRaw(std::string_view bytes);

    void pause(int millis);
    void close();
    [[noreturn]] void fail(const std::string& reason);

    std::size_t index() const { return index_; }
    // The peer's address as text ("127.0.0.1").
    const std::string& peer() const { return peer_; }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

  private:
    friend class ServerDouble;
    friend class Script;
    struct Faults {
        std::size_t closeAfterSent = std::numeric_limits<std::size_t>::max();
        std::size_t closeAfterReceived = std::numeric_limits<std::size_t>::max();
        bool byteAtATime = false;
        int byteGapMillis = 0;
    };
    Connection(ServerDouble& owner, std::size_t index, int fd, std::string peer, Faults faults);
    ~Connection();

    // Reads exactly n bytes; false on a clean close before the first byte when allowed.
    bool readExact(char* out, std::size_t n, bool endAllowed);
    void writeAll(std::string_view bytes);
    void record(Element e);
    void rawIn(const char* p, std::size_t n);
    [[noreturn]] void faultClose(const std::string& what);
    bool waitReadable();

    ServerDouble& owner_;
    std::size_t index_;
    int fd_;
    std::string peer_;
    Faults faults_;
    std::size_t sent_ = 0;
    std::size_t received_ = 0;
};

using Handler = std::function<void(Connection&)>;

// A list of steps, built by chaining. Expected words must be 13 bytes.
class Script {
  public:
    Script& expectWord(std::string word);
    Script& expectAnyWord();
    Script& expectScalar(std::uint32_t value);
    Script& expectAnyScalar();
    Script& expectString(std::string text);
    Script& expectAnyString();
    Script& expectBody(std::function<void(const std::string&)> onBody = {});
    Script& expectClose();
    Script& sendWord(std::string bytes);
    Script& sendScalar(std::uint32_t value);
    Script& sendString(std::string text);
    Script& sendBody(std::string bytes);
    Script& sendRaw(std::string bytes);
    Script& pause(int millis);
    Script& call(Handler handler, std::string name = "call");
    Script& closeNow();
    Script& silence();

    // Faults for the whole connection.
    Script& closeAfterSent(std::size_t bytes);
    Script& closeAfterReceived(std::size_t bytes);
    Script& byteAtATime(int gapMillis = 1);

  private:
    friend class ServerDouble;
    struct Step {
        std::string name;
        Handler run;
    };
    Script& add(std::string name, Handler run);
    std::vector<Step> steps_;
    Connection::Faults faults_;
};

// Listens on 127.0.0.1.
class ServerDouble {
  public:
    struct Options {
        bool keepTranscript = true;  // off for long runs: records keep outcomes only
        std::uint16_t port = 0;      // 0: any free port
    };
    ServerDouble();
    explicit ServerDouble(Options options);
    ~ServerDouble();
    ServerDouble(const ServerDouble&) = delete;
    ServerDouble& operator=(const ServerDouble&) = delete;

    std::uint16_t port() const { return port_; }

    void addScript(Script script);
    // Plays the requesting side against 127.0.0.1:port on a thread of its own;
    // the record's index. A failed connect fails the record at step 0.
    std::size_t connectTo(std::uint16_t port, Script script);

    // Waits (30 s guard by default) until `count` connections have ended.
    bool waitEnded(std::size_t count, int guardMillis = 30000) const;
    std::size_t begun() const;
    std::size_t ended() const;
    Record record(std::size_t index) const;
    std::vector<Record> records() const;

    // Ends every connection and the listener; records stay readable.
    void stop();

  private:
    friend class Connection;
    struct Impl;
    std::size_t beginRecord();
    void runScript(std::size_t index, int fd, const std::string& peer, Script script);
    void finish(std::size_t index, Record::State state, std::size_t step, std::string reason, bool byFault);
    void appendElement(std::size_t index, Element e);
    void appendRaw(std::size_t index, Dir dir, const char* bytes, std::size_t n);
    int stopFd() const;

    Options options_;
    std::uint16_t port_ = 0;
    std::unique_ptr<Impl> impl_;
};

// A word filled up to 13 bytes with "_".
std::string padWord(std::string_view word);

// The upload checksum: sum := sum * 37 + b over the bytes, each as a signed
// byte, modulo 2^64.
std::uint64_t uploadChecksum(std::string_view bytes, std::uint64_t sum = 0);

}  // namespace VexaroTest
