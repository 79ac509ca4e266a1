/*
 * Checks that an event agent hands its lines to the system log with the right priority, and that
 * it drops a line when the line is a debug line, the named mutex is taken or no daemon listens. A
 * fake daemon bound to a socket in the test's own directory receives what the agent sends. Each
 * test binds that daemon before the first write that has to succeed.
 */
#include <gtest/gtest.h>

#include <string>

#include "logger/engine/LoggerAgentEvent.h"
#include "platform/NamedMutex.h"
#include "support/FakeSyslogDaemon.h"
#include "support/TestDir.h"

using namespace Vexaro;

namespace {

class LoggerAgentEventTest : public ::testing::Test {
  protected:
    void SetUp() override { dir.isolateEnvironment(); }
    std::string socket() const { return dir / "syslog.sock"; }
    VexaroTest::TestDir dir;
};

TEST_F(LoggerAgentEventTest, IsTheShortFormAgentOfSystem) {
    LoggerAgentEvent agent;
    EXPECT_EQ(agent.uri(), "system:");
    EXPECT_EQ(agent.formatFlag, LoggerAgent::FORMAT_SHORT);
    EXPECT_EQ(agent.type, LoggerAgent::TYPE_EVENT);
    EXPECT_TRUE(agent.ok());
}

TEST_F(LoggerAgentEventTest, SeverityDigitChoosesTheEntryTypeAndIsNotPartOfTheText) {
    // A syslog priority is facility * 8 + severity. Daemon is 3, so information (6) gives 30,
    // warning (4) 28 and error (3) 27. Digits 2, 3, 4 and the out-of-range 7 all go out as errors.
    struct Case {
        const char* line;
        const char* pri;  // facility daemon: information 30, warning 28, error 27
    } cases[] = {
        {"0(1.00.05) 17: service started", "<30>"}, {"1(1.05.14) 17: job late", "<28>"},
        {"2(1.03.07) 17: no server", "<27>"},       {"3(1.00.01) 17: critical", "<27>"},
        {"4(1.00.02) 17: fatal", "<27>"},           {"7(1.00.02) 17: severity out of range", "<27>"},
    };
    VexaroTest::FakeSyslogDaemon daemon(socket());
    ASSERT_TRUE(daemon.bound());
    LoggerAgentEvent agent;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(agent.write(c.line));
        const auto got = daemon.receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->substr(0, 4), c.pri);
        // Only the leading digit is cut off; the message starts at the bracket.
        EXPECT_EQ(VexaroTest::FakeSyslogDaemon::message(*got), std::string(c.line).substr(1));
    }
}

TEST_F(LoggerAgentEventTest, DebugLineIsNotReportedAndLeavesTheMutexFree) {
    VexaroTest::FakeSyslogDaemon daemon(socket());
    ASSERT_TRUE(daemon.bound());
    LoggerAgentEvent agent;
    EXPECT_FALSE(agent.write("9(1.00)    17: a debug line"));
    EXPECT_FALSE(daemon.pending());
    // A second handle on the same name shows whether the refused write left the mutex locked.
    Platform::NamedMutex other(LoggerAgentEvent::MUTEX_NAME);
    EXPECT_TRUE(other.tryLock());  // nobody kept it
    other.unlock();
    EXPECT_TRUE(agent.write("0(1.00.05) 17: after the debug line"));
    EXPECT_TRUE(daemon.receive());
}

TEST_F(LoggerAgentEventTest, MutexHeldElsewhereDropsTheReportAtOnce) {
    VexaroTest::FakeSyslogDaemon daemon(socket());
    ASSERT_TRUE(daemon.bound());
    LoggerAgentEvent agent;
    {
        // The block ends the life of other without an unlock() call, and the write after it must
        // find the mutex free.
        Platform::NamedMutex other(LoggerAgentEvent::MUTEX_NAME);
        ASSERT_TRUE(other.tryLock());
        EXPECT_FALSE(agent.write("2(1.00.03) 17: dropped"));
        EXPECT_FALSE(daemon.pending());
    }
    EXPECT_TRUE(agent.write("2(1.00.03) 17: written"));
    const auto got = daemon.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(VexaroTest::FakeSyslogDaemon::message(*got), "(1.00.03) 17: written");
}

TEST_F(LoggerAgentEventTest, MissingDaemonIsAFailedReportAndTheNextOneTriesAgain) {
    // The agent writes before any socket is bound. The same agent must then succeed, so one
    // failure may not put it out of use.
    LoggerAgentEvent agent;
    EXPECT_FALSE(agent.write("2(1.00.03) 17: lost"));
    VexaroTest::FakeSyslogDaemon daemon(socket());
    ASSERT_TRUE(daemon.bound());
    EXPECT_TRUE(agent.write("2(1.00.03) 17: found"));
    EXPECT_TRUE(daemon.receive());
    // The mutex was let go on the failed path too.
    Platform::NamedMutex other(LoggerAgentEvent::MUTEX_NAME);
    EXPECT_TRUE(other.tryLock());
    other.unlock();
}

TEST_F(LoggerAgentEventTest, TwoAgentsShareTheProcessConnection) {
    VexaroTest::FakeSyslogDaemon daemon(socket());
    ASSERT_TRUE(daemon.bound());
    LoggerAgentEvent first;
    LoggerAgentEvent second;
    EXPECT_TRUE(first.write("0(1.00.01) 1: one"));
    EXPECT_TRUE(second.write("0(1.00.01) 1: two"));
    // One daemon gets both lines, in the order they were written.
    EXPECT_EQ(VexaroTest::FakeSyslogDaemon::message(*daemon.receive()), "(1.00.01) 1: one");
    EXPECT_EQ(VexaroTest::FakeSyslogDaemon::message(*daemon.receive()), "(1.00.01) 1: two");
}

}  // namespace
