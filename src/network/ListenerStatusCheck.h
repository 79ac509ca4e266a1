#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace Vexaro {

class Protocol;
class SocketHandle;

// The Core's status check of the listener: a connection to 127.0.0.1 on the
// client port that carries STATUS_CHECK_, whose handler sets
// CoreHooks::listenerAlive and closes without an answer. The connection stays
// open while the Core waits for the flag.
//
// A listener flooded with connections closes some of them unread, before it
// can tell a status check from a ping. Such a close says nothing about the
// listener, so the check may try again; so may a send that found the
// connection closed, a connect that timed out (a full accept queue), and a
// try that failed on the asking side (no descriptor for its socket, no local
// port for its connect). A refused connect means nothing listens: no more
// tries.
class ListenerStatusCheck {
  public:
    // The first try; its connect waits at most connectLimitMs (negative: the
    // configured connect time-out alone). Without a client port the listener
    // does not listen, by design: it counts as alive at once and nothing is
    // sent.
    explicit ListenerStatusCheck(std::int64_t connectLimitMs = -1);
    ~ListenerStatusCheck();
    ListenerStatusCheck(const ListenerStatusCheck&) = delete;
    ListenerStatusCheck& operator=(const ListenerStatusCheck&) = delete;

    // Another try when the last one went unanswered and the flag is still
    // down; its connect waits at most connectLimitMs. True when it tried.
    bool retryIfDropped(std::int64_t connectLimitMs);
    int tries() const { return tries_; }

    // Test seam: the port each try asks (tries count from 1), given the one
    // it would ask; an empty function ends it.
    using PortChoice = std::function<std::uint16_t(int tryNumber, std::uint16_t port)>;
    static void setPortChoice(PortChoice choice);

  private:
    enum class State { Done, Waiting, Dropped };

    // connectLimitMs < 0: the configured connect time-out alone.
    void attempt(std::int64_t connectLimitMs);
    bool closedByListener();

    std::unique_ptr<SocketHandle> socket_;
    std::unique_ptr<Protocol> protocol_;
    State state_ = State::Done;
    int tries_ = 0;
};

}  // namespace Vexaro
