/*
 * Sends entries through SyslogSender to a daemon bound to a Unix socket in the test's own
 * directory, and compares what arrives with what syslog expects. The fixture sets up the
 * environment first, because the sender finds its socket through an environment variable. A send
 * returns 0 or an error number, and the tests cover daemons that are absent, restarted, moved or
 * not reading. The last test lets a real rsyslogd parse the entries instead of the fake one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/SyslogSender.h"
#include "support/FakeSyslogDaemon.h"
#include "support/SpawnedChild.h"
#include "support/TestDir.h"

using namespace Vexaro::Platform;
using Severity = SyslogSender::Severity;

namespace {

using FakeDaemon = VexaroTest::FakeSyslogDaemon;

// What the time stamp must read, from the C library's own formatting.
std::string expectedStamp(std::int64_t t) {
    // Uses local time, as the stamp under test must, so the comparison holds in whichever time
    // zone the tests run. %e pads the day with a blank: the fifth reads "Jan  5", not "Jan 05".
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%b %e %H:%M:%S", &tm);
    return buf;
}

class SyslogSenderTest : public ::testing::Test {
  protected:
    void SetUp() override { dir.isolateEnvironment(); }
    std::string socket() const { return dir / "syslog.sock"; }
    VexaroTest::TestDir dir;
};

TEST_F(SyslogSenderTest, SocketPathComesFromTheEnvironmentElseDevLog) {
    EXPECT_EQ(SyslogSender::socketPath(), socket());
    ::unsetenv("VEXARO_SYSLOG_SOCKET");
    // Without the variable the sender falls back to the usual local syslog socket. The path is
    // only asked for here; nothing is sent to it.
    EXPECT_EQ(SyslogSender::socketPath(), "/dev/log");
    ::setenv("VEXARO_SYSLOG_SOCKET", "", 1);
    EXPECT_EQ(SyslogSender::socketPath(), "/dev/log");
}

TEST_F(SyslogSenderTest, EachSeverityArrivesAsOneRfc3164LineOfFacilityDaemon) {
    // 2024-01-05 (a single-digit day: padded with a blank) and 2024-11-25.
    struct Case {
        // The number in pri is the facility times 8 plus the severity. Daemon is facility 3, so
        // information (6) gives 24 + 6 = 30, warning (4) gives 28 and error (3) gives 27.
        Severity severity;
        std::int64_t at;
        const char* pri;
    } cases[] = {
        {Severity::Information, 1704462301, "<30>"},
        {Severity::Warning, 1704462301, "<28>"},
        {Severity::Error, 1732540799, "<27>"},
    };
    FakeDaemon daemon(socket());
    ASSERT_TRUE(daemon.bound());
    SyslogSender sender;
    for (const auto& c : cases) {
        // The simulated clock counts milliseconds, hence the factor 1000. It stands in for the
        // real time until the end of this round, which makes the stamp predictable.
        SimulatedClock clock(c.at * 1000);
        ScopedClock use(clock);
        const std::string text = "(1.05.14) 1234: the job \"x\" ended";
        ASSERT_EQ(sender.send(c.severity, text), 0);
        const auto got = daemon.receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, std::string(c.pri) + expectedStamp(c.at) + " Vexaro[" + std::to_string(::getpid()) +
                            "]: " + text);
    }
}

TEST_F(SyslogSenderTest, TextIsSentVerbatimNeverAsAFormat) {
    FakeDaemon daemon(socket());
    ASSERT_TRUE(daemon.bound());
    SyslogSender sender;
    // If the text were used as a printf format, %s and %n would reach for arguments that do not
    // exist and %% would shrink to one sign. The line break and the backslash must arrive
    // unchanged too.
    const std::string text = "100% %s%n%x %% \\ \r\n end";
    ASSERT_EQ(sender.send(Severity::Error, text), 0);
    const auto got = daemon.receive();
    ASSERT_TRUE(got);
    // Guards the subtraction below: with a shorter datagram the unsigned difference would wrap
    // round and substr() would throw.
    ASSERT_GE(got->size(), text.size());
    EXPECT_EQ(got->substr(got->size() - text.size()), text);
}

TEST_F(SyslogSenderTest, LongTextIsCutToTheDatagramLimit) {
    FakeDaemon daemon(socket());
    ASSERT_TRUE(daemon.bound());
    SyslogSender sender;
    const std::string text(3 * SyslogSender::MAX_DATAGRAM, 'x');
    ASSERT_EQ(sender.send(Severity::Warning, text), 0);
    const auto got = daemon.receive();
    ASSERT_TRUE(got);
    // The limit applies to the whole datagram, header included, so it is the end of the text that
    // gives way. The last character is still an x, which shows that no mark is added after the
    // cut.
    EXPECT_EQ(got->size(), SyslogSender::MAX_DATAGRAM);
    EXPECT_EQ(got->back(), 'x');
}

TEST_F(SyslogSenderTest, MissingDaemonIsAFailedReportAndALaterDaemonIsFound) {
    SyslogSender sender;
    EXPECT_NE(sender.send(Severity::Error, "nobody listens"), 0);
    // A second failure in a row, so that the success below comes from a sender that has failed
    // repeatedly and still looks for the daemon anew.
    EXPECT_NE(sender.send(Severity::Error, "still nobody"), 0);
    FakeDaemon daemon(socket());
    ASSERT_TRUE(daemon.bound());
    ASSERT_EQ(sender.send(Severity::Error, "now somebody"), 0);
    const auto got = daemon.receive();
    ASSERT_TRUE(got);
    EXPECT_NE(got->find("now somebody"), std::string::npos);
}

TEST_F(SyslogSenderTest, RestartedDaemonGetsTheNextEntry) {
    SyslogSender sender;
    {
        FakeDaemon first(socket());
        ASSERT_TRUE(first.bound());
        ASSERT_EQ(sender.send(Severity::Information, "before"), 0);
        ASSERT_TRUE(first.receive());
    }
    // Same path but a new socket. A sender still connected to the first one would be refused, yet
    // this very send must return 0, so the entry may not be lost to discovering the restart.
    FakeDaemon second(socket());
    ASSERT_TRUE(second.bound());
    ASSERT_EQ(sender.send(Severity::Information, "after"), 0);
    const auto got = second.receive();
    ASSERT_TRUE(got);
    EXPECT_NE(got->find("after"), std::string::npos);
}

TEST_F(SyslogSenderTest, AnotherSocketPathIsFollowed) {
    FakeDaemon a(socket());
    FakeDaemon b(dir / "other.sock");
    ASSERT_TRUE(a.bound());
    ASSERT_TRUE(b.bound());
    SyslogSender sender;
    ASSERT_EQ(sender.send(Severity::Information, "to a"), 0);
    ::setenv("VEXARO_SYSLOG_SOCKET", (dir / "other.sock").c_str(), 1);
    // The same sender follows the changed variable, so the path has to be looked at again after
    // the first send and not just once.
    ASSERT_EQ(sender.send(Severity::Information, "to b"), 0);
    const auto got = b.receive();
    ASSERT_TRUE(got);
    EXPECT_NE(got->find("to b"), std::string::npos);
    ASSERT_TRUE(a.receive());
    EXPECT_FALSE(a.pending());
}

TEST_F(SyslogSenderTest, DaemonThatNeverReadsMakesSendFailInsteadOfBlocking) {
    FakeDaemon daemon(socket());
    ASSERT_TRUE(daemon.bound());
    SyslogSender sender;
    const std::string text(1000, 'q');
    int err = 0;
    // Nobody reads, so the socket's queue fills up and the send must come back with EAGAIN. The
    // count only keeps the test finite if that never happens.
    for (int i = 0; i < 100000 && err == 0; ++i) err = sender.send(Severity::Information, text);
    EXPECT_EQ(err, EAGAIN);
    // Once the daemon reads again, entries go through.
    while (daemon.pending()) daemon.receive();
    EXPECT_EQ(sender.send(Severity::Information, "drained"), 0);
}

// A real daemon, when the machine has one to start: rsyslogd of its own,
// listening on the test's socket and writing what it parsed to a file.
TEST_F(SyslogSenderTest, RealDaemonParsesFacilitySeverityTagAndText) {
    const std::string rsyslogd = "/usr/sbin/rsyslogd";
    if (::access(rsyslogd.c_str(), X_OK) != 0) GTEST_SKIP() << "no rsyslogd on this machine";
    ::mkdir((dir / "work").c_str(), 0700);
    const std::string out = dir / "out.log";
    // The daemon leaves the system's own log socket alone and listens on the test's socket only.
    // The template prints the fields as rsyslogd parsed them, so a malformed header shows up as a
    // wrong facility, severity or tag.
    VexaroTest::writeFile(
        dir / "rsyslog.conf",
        "global(workDirectory=\"" + dir / "work" +
            "\")\n"
            "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
            "input(type=\"imuxsock\" Socket=\"" +
            socket() +
            "\")\n"
            "template(name=\"t\" type=\"string\" string=\"%syslogfacility-text%.%syslogseverity-text% "
            "%programname%[%procid%]:%msg%\\n\")\n"
            "*.* action(type=\"omfile\" file=\"" +
            out + "\" template=\"t\")\n");
    // -n keeps rsyslogd in the foreground, so the spawned child is the daemon itself and not a
    // parent that exits at once. Its pid file goes into the test directory.
    VexaroTest::SpawnedChild daemon({rsyslogd, "-n", "-f", dir / "rsyslog.conf", "-i", dir / "rsyslog.pid"});
    ASSERT_TRUE(daemon.started());
    // Waits for an outside program, not for a timer of ours: bounded polls.
    auto waitFor = [](const std::function<bool()>& done) {
        // At most 1000 polls 10 ms apart, about ten seconds. The condition is asked once more at
        // the end, so the result reflects the latest state.
        for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    // The daemon creates the socket some time after it starts; a send before that would fail.
    ASSERT_TRUE(waitFor([&] { return ::access(socket().c_str(), F_OK) == 0; }));
    SyslogSender sender;
    ASSERT_EQ(sender.send(Severity::Information, "(1.00.05) 17: started 100%s"), 0);
    ASSERT_EQ(sender.send(Severity::Warning, "(1.05.14) 17: late"), 0);
    ASSERT_EQ(sender.send(Severity::Error, "(1.03.07) 17: no server"), 0);
    // Reads the file afresh on each call. A file that does not exist yet gives an empty list, so
    // polling may start before the daemon has written anything.
    auto lines = [&] {
        std::ifstream in(out);
        std::vector<std::string> v;
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    };
    ASSERT_TRUE(waitFor([&] { return lines().size() >= 3; }));
    const std::string tag = "Vexaro[" + std::to_string(::getpid()) + "]:";
    // The blank after the tag belongs to the message part as rsyslogd splits it, which is why the
    // template has none there.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "daemon.info " + tag + " (1.00.05) 17: started 100%s",
                           "daemon.warning " + tag + " (1.05.14) 17: late",
                           "daemon.err " + tag + " (1.03.07) 17: no server",
                       }));
}

}  // namespace
