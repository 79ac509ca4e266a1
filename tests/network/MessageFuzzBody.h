#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "common/FileException.h"
#include "common/ProtocolException.h"
#include "network/Protocol.h"
#include "network/SocketHandle.h"
#include "platform/Socket.h"

namespace VexaroTest {

// Feeds bytes as a peer's whole stream (then its end) to the message layer's
// reader and dispatch loop on a local stream pair, and checks what must hold
// for any input. The first byte chooses whether the table has a default
// entry. Needs a registered protocol logger. Shared by the fuzzer and the
// corpus replay test. Returns "" or what went wrong.
inline std::string exerciseMessageStream(const std::string& input) {
    using namespace Vexaro;
    const bool withDefault = !input.empty() && (static_cast<unsigned char>(input[0]) & 1) != 0;
    const std::string stream = input.empty() ? input : input.substr(1);

    Platform::Socket mine, theirs;
    if (!Platform::Socket::pair(mine, theirs)) return "no socket pair";
    std::thread writer([&theirs, &stream] {
        std::size_t done = 0;
        while (done < stream.size()) {
            const long n = theirs.send(stream.data() + done, stream.size() - done, -1);
            if (n <= 0) break;  // the reader ended early and closed its end
            done += static_cast<std::size_t>(n);
        }
        theirs.shutdownSend();
    });

    std::string fault;
    {
        SocketHandle socket;
        socket.adopt(std::move(mine));
        socket.setTimeouts(10000, 10000);
        Protocol protocol(&socket);
        int depth = 0;
        RequestMap table;
        // A word of 13 word bytes, or the diagnostic form: the 13 bytes, " {hex:",
        // 1 or 2 digits per byte and "}".
        auto checkWord = [&fault](const std::string& word) {
            constexpr std::size_t n = Protocol::TYPE_LENGTH;
            if (word.size() == n) {
                for (char c : word) {
                    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_')) fault = "bad word " + word;
                }
                return;
            }
            const bool form = word.size() >= n + 6 + n + 1 && word.size() <= n + 6 + 2 * n + 1 &&
                              word.compare(n, 6, " {hex:") == 0 && word.back() == '}';
            if (!form) fault = "malformed diagnostic form " + word;
        };
        table["STRING_______"] = [&fault](Protocol* p, const std::string&, const std::string&) {
            if (p->receiveString().size() > Protocol::MAX_STRING_LENGTH) fault = "string over the limit";
            return true;
        };
        table["SCALAR_______"] = [](Protocol* p, const std::string&, const std::string&) {
            p->receiveScalar();
            return true;
        };
        table["EXPECT_______"] = [](Protocol* p, const std::string&, const std::string&) {
            return p->expectType("EXPECTED_____");
        };
        table["TYPE_________"] = [&checkWord](Protocol* p, const std::string&, const std::string&) {
            checkWord(p->receiveType());
            return true;
        };
        table["NESTED_______"] = [&table, &depth](Protocol* p, const std::string&, const std::string& host) {
            if (depth >= 16) return false;
            ++depth;
            p->handleMessages(host, table);
            --depth;
            return true;
        };
        table["END__________"] = [](Protocol*, const std::string&, const std::string&) { return false; };
        if (withDefault) {
            table[Protocol::DEFAULT_TYPE] = [&checkWord](Protocol*, const std::string& type, const std::string&) {
                checkWord(type);
                return true;
            };
        }
        try {
            protocol.handleMessages("fuzz", table);
        } catch (const ProtocolException& e) {
            if (e.code() != ProtocolException::PR_RECEIVE && e.code() != ProtocolException::PR_TYPE) {
                fault = "unexpected protocol failure " + e.trace();
            }
        } catch (const FileException& e) {
            fault = "file failure " + e.trace();
        }
        // The reader's end goes here, so a writer still blocked gets its error.
    }
    writer.join();
    return fault;
}

}  // namespace VexaroTest
