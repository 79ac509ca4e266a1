#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace VexaroTest {

// The child program of the process tests (tools/peers/ChildPeer.cpp).
inline std::string childPeer() { return std::string(VEXARO_BINARY_DIR) + "/tools/vexaro_childpeer"; }

// A sibling on the other end of a mailslot (tools/peers/MailslotPeer.cpp).
inline std::string mailslotSibling() { return std::string(VEXARO_BINARY_DIR) + "/tools/vexaro_mailslotpeer"; }

// The outside mailslot sender (tools/peers/mailslot_peer.py).
inline std::string mailslotPeer() { return std::string(VEXARO_SOURCE_DIR) + "/tools/peers/mailslot_peer.py"; }

// Waits until pred() holds, looking every 5 ms; false after 30 s. For what
// another process or thread does in its own time, never to measure time.
template <class Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 6000; ++i) {
        if (pred()) return true;
        ::usleep(5000);
    }
    return pred();
}

// Whether pid is gone or a zombie (what a stopped process leaves until reaped).
inline bool processGone(long pid) {
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    char buf[512];
    FILE* f = std::fopen(stat.c_str(), "r");
    if (!f) return true;
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    const std::string s(buf);
    const auto close = s.rfind(')');
    return close != std::string::npos && close + 2 < s.size() && (s[close + 2] == 'Z' || s[close + 2] == 'X');
}

// Whether pid exists at all (a zombie included).
inline bool processExists(long pid) { return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0; }

}  // namespace VexaroTest
