// The listener's descriptor bound with every pool worker receiving a pushed
// file, over the real push handlers, at low soft limits.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

#include "RequestsFixture.h"
#include "network/DescriptorLoad.h"
#include "network/Listener.h"
#include "support/ServerDouble.h"

using namespace Vexaro;
using VexaroTest::Script;

namespace {

constexpr int kGuard = 60000;

class ReceivingBound : public VexaroTest::JobRequestsTest {
  protected:
    ~ReceivingBound() override { Listener::setLimits({}); }

    // The configuration directory that pushed files go to; the default idle
    // time-out, so that a stalled reception keeps its files while the test looks.
    void startReceiving() {
        Settings s;
        s.network = "client-port(NetworkPort)=" + std::to_string(CONFIGURED_PORT) + "{}";
        s.other = "Vexaro()=\"\"{ directories()=\"\"{ conf(DirName)=\"" + confDir + "\"{} bin(DirName)=\"" +
                  binDir + "\"{} } }";
        configureListener(s);
        startListening();
    }
    // The descriptors this process holds now.
    static int openDescriptors() {
        DIR* d = ::opendir("/proc/self/fd");
        if (d == nullptr) return -1;
        int n = 0;
        while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
        ::closedir(d);
        return n - 1;  // the directory's own
    }
    // Safe-write copies of pushed files named prefix...: receptions under way.
    int copiesOf(const std::string& prefix) const {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(confDir)) {
            const std::string name = e.path().filename().string();
            n += name.rfind("." + prefix, 0) == 0 && name.ends_with(".vxtmp") ? 1 : 0;
        }
        return n;
    }
    int closingLines() const {
        int n = 0;
        for (const auto& [level, text] : debugLines()) {
            n += level == 2 && text.find(": No request from host \"127.0.0.1\" within ") != std::string::npos
                     ? 1
                     : 0;
        }
        return n;
    }
    void expectPing() {
        const std::size_t index = server.connectTo(
            port, Script().sendWord("PING_REQ_____").expectWord("PING_ACK_____").expectClose());
        ASSERT_TRUE(server.waitEnded(index + 1, kGuard));
        const VexaroTest::Record r = server.record(index);
        EXPECT_TRUE(r.passed()) << r.reason << "\n" << r.describe();
    }

    VexaroTest::ServerDouble server;
};

// Each pool worker receives a file that replaces one in place (holding the
// safe write's lock, the old file and the copy) while the waiting set is
// full: what the listener took since it listened stays within its share of
// the limit, nothing ran out of descriptors, and a ping is answered.
TEST_F(ReceivingBound, EveryWorkerReceivingAndTheWaitingSetFullStayWithinTheShare) {
    constexpr std::size_t kBeyondTheCap = 8;
    VexaroTest::PeerProcess peers;  // started before the limit is lowered
    // The larger first: what the first listener held must not count against the next.
    for (const rlim_t limit : {1024, 512, 256}) {
        SCOPED_TRACE(limit);
        const std::string prefix = "pushed" + std::to_string(limit) + "-";
        VexaroTest::LoweredDescriptorLimit lowered(limit);
        ASSERT_TRUE(lowered.ok);
        Listener::Limits limits;
        limits.firstWordMs = kGuard;  // the silent peers stay until the cap closes them
        Listener::setLimits(limits);
        capture().clear();
        startReceiving();
        // The quick worker and the server double's threads are there before the count.
        expectPing();
        const Listener::Bound bound = Listener::bound();
        ASSERT_GT(bound.workers, 0u);
        for (std::uint32_t i = 0; i < bound.workers; ++i) {
            VexaroTest::writeFile(confDir + prefix + std::to_string(i) + ".txt", "old");
        }
        const int before = openDescriptors();
        ASSERT_GT(before, 0);
        // Every worker receiving, then the waiting set full and then some.
        ASSERT_TRUE(peers.open("push", port, bound.workers, prefix));
        ASSERT_TRUE(VexaroTest::eventually([&] {
            return copiesOf(prefix) == static_cast<int>(bound.workers);
        })) << copiesOf(prefix)
            << " receptions under way, " << bound.workers << " workers";
        ASSERT_TRUE(peers.open("silent", port, bound.waiting + kBeyondTheCap));
        ASSERT_TRUE(
            VexaroTest::eventually([&] { return closingLines() >= static_cast<int>(kBeyondTheCap); }));
        EXPECT_TRUE(VexaroTest::eventually(
            [&] { return Listener::waiting() + Listener::queued() == bound.waiting; }));

        const int taken = openDescriptors() - before;
        const std::uint64_t share =
            limit - std::min<std::uint64_t>(Listener::RESERVED_DESCRIPTORS, limit / 2);
        EXPECT_LE(static_cast<std::uint64_t>(taken), share) << before << " held before";
        expectPing();
        EXPECT_EQ(copiesOf(prefix), static_cast<int>(bound.workers));
        EXPECT_EQ(Listener::failedWorkerStarts(), 0u);
        EXPECT_EQ(countMessages(1), 0);  // no accept failed
        EXPECT_EQ(errorCount(), 0);      // no reception failed
        stopListener();
        listener.reset();
    }
}

}  // namespace
