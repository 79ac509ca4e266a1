#pragma once

#include <cstdint>
#include <string>

#include "network/ProtocolHandler.h"
#include "network/SocketHandle.h"
#include "platform/Socket.h"

namespace VexaroTest {

// Feeds bytes as a requesting peer's whole stream (then its end) to one
// accepted connection served over the real request table, on a local stream
// pair. Needs the protocol's handles set and the table filled (a handler made
// once). Shared by the fuzzer and the corpus replay test. Returns "" or what
// went wrong; a crash or a sanitizer report is the other way to fail.
inline std::string exerciseDispatch(const std::string& input) {
    using namespace Vexaro;
    Platform::Socket mine, theirs;
    if (!Platform::Socket::pair(mine, theirs)) return "no socket pair";
    // A local pair buffers far more than an input or an answer: the whole
    // request waits in it before the connection is served, on this thread.
    std::size_t done = 0;
    while (done < input.size()) {
        const long n = theirs.send(input.data() + done, input.size() - done, 10000);
        if (n <= 0) return "the request did not fit into the pair";
        done += static_cast<std::size_t>(n);
    }
    theirs.shutdownSend();
    std::string fault;
    {
        SocketHandle socket;
        socket.adopt(std::move(mine));
        // A local peer: the name lookup at high debug levels finds it at once.
        socket.setPeer({0x7F000001, 40000});
        socket.setHost("127.0.0.1");
        ProtocolHandler::serveConnection(socket, 1);
        if (socket.hasSocket()) fault = "the connection was left open";
    }
    std::string answer;
    char buffer[4096];
    for (;;) {
        const long n = theirs.receive(buffer, sizeof buffer, 10000);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    // A request gets at most one answer word and a string; a distribution
    // conversation serves many on one connection, each word answered with at
    // most two words and a status string.
    if (fault.empty() && answer.size() > 13 + 4 + 4096 + 3 * input.size())
        fault = "answer of " + std::to_string(answer.size()) + " bytes";
    return fault;
}

}  // namespace VexaroTest
