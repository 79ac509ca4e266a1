#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/SpawnedChild.h"

namespace VexaroTest {

// The soft descriptor limit of this process lowered for a scope.
class LoweredDescriptorLimit {
  public:
    explicit LoweredDescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        rlimit lowered = saved;
        lowered.rlim_cur = soft;
        ok = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~LoweredDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
    LoweredDescriptorLimit(const LoweredDescriptorLimit&) = delete;
    LoweredDescriptorLimit& operator=(const LoweredDescriptorLimit&) = delete;
    bool ok = false;

  private:
    rlimit saved{};
};

// Peers in a process of their own, so that their ends of the connections do
// not count against this process's limit. Each line "KIND PORT N [PREFIX]"
// opens N connections and is answered "ok"; all stay open until the process
// ends. Kinds: slow (a job request without its number), silent (nothing),
// push (a push conversation whose file PREFIX<i>.txt, i from 0, announces
// 1 MiB and sends 16 bytes of it).
class PeerProcess {
  public:
    PeerProcess()
        : child({"python3", "-c",
                 "import socket, struct, sys\n"
                 "held = []\n"
                 "for line in sys.stdin:\n"
                 "    kind, port, n, *rest = line.split()\n"
                 "    for i in range(int(n)):\n"
                 "        s = socket.create_connection(('127.0.0.1', int(port)))\n"
                 "        if kind == 'slow': s.sendall(b'CMD_ST_NR_REQ')\n"
                 "        if kind == 'push':\n"
                 "            name = ('%s%d.txt' % (rest[0], i)).encode()\n"
                 "            s.sendall(b'DIST_BEG_REQ_DIST_REP_REQ_' + struct.pack('>I', len(name)) + name +\n"
                 "                      struct.pack('>I', 1 << 20) + b'x' * 16)\n"
                 "        held.append(s)\n"
                 "    print('ok', flush=True)\n"}) {}
    bool open(const char* kind, std::uint16_t port, std::size_t n, const std::string& prefix = "") {
        std::string line = std::string(kind) + " " + std::to_string(port) + " " + std::to_string(n);
        if (!prefix.empty()) line += " " + prefix;
        line += "\n";
        if (::write(child.stdinFd(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
        return child.readLine() == "ok";
    }

  private:
    VexaroTest::SpawnedChild child;
};

}  // namespace VexaroTest
