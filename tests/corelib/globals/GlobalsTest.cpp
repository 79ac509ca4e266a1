// The globals that the process builds at start-up: this executable links
// them as the service does.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corelib/Globals.h"
#include "corelib/Ims.h"
#include "corelib/ImsAgent.h"
#include "corelib/ModuleLoggers.h"
#include "corelib/ThreadLock.h"

using namespace VexaroCorelib;

namespace {

// Takes the log messages off the bus.
class Sink : public ImsAgent {
  public:
    struct Seen {
        std::string loggerName;
        std::int32_t level;
        std::string text;
        ParamStream parameters;
    };
    // Hooks the two debug groups whose messages carry a log record. The group "level" stays out,
    // so the level changes that the tests send never arrive here as hooked messages.
    Sink() : ImsAgent("sink") {
        setMessageHook(false, "debug", "functional", "", 0);
        setMessageHook(false, "debug", "debug", "", 0);
    }
    // Leaves the bus while the object is still a whole Sink. Once this body has ended, seen is
    // destroyed and the override is gone, so a message handed over later would find neither.
    ~Sink() override { leaveBus(); }
    std::uint32_t handleHookedMessage(std::uint64_t, ImsMessage& message) override {
        // The parameter comes untyped. The cast relies on the hooks above, so hook a further group
        // only if its messages carry a LogMessageParameter too.
        const auto& p = *static_cast<Logger::LogMessageParameter*>(message.parameter);
        seen.push_back({p.loggerName, p.level, p.text, p.parameters});
        return 2;
    }
    std::vector<Seen> seen;
};

// Each extraction takes the next value out of the stream, so the parameters of a record can be
// read this way only once.
std::vector<std::string> texts(ParamStream& parameters, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        std::string text;
        parameters >> text;
        out.push_back(text);
    }
    return out;
}

// These values hold only in a process where no other test ran first: the tests below set both
// levels to 5 and have an agent rename the bus logger.
TEST(Globals, TheTwoLoggersHookedAtStartUp) {
    Ims* bus = Ims::instance();
    EXPECT_TRUE(bus->table(0).empty());
    EXPECT_TRUE(bus->table(2).empty());
    const auto table = bus->table(1);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.begin()->first.general, "debug");
    EXPECT_EQ(table.begin()->first.group, "level");
    EXPECT_EQ(table.begin()->first.messageType, "");
    // Both loggers hook with the same three patterns, so they share one table entry, and their ids
    // follow the order of their hooking.
    EXPECT_EQ(table.begin()->second, (std::set<std::uint64_t>{1, 2}));
    EXPECT_EQ(bus->hook(1)->agent, &imsLogger);
    EXPECT_EQ(bus->hook(2)->agent, &threadLockLogger);
    EXPECT_EQ(imsLogger.hookId(), 1u);
    EXPECT_EQ(threadLockLogger.hookId(), 2u);
    for (const Logger* logger : {&imsLogger, &threadLockLogger}) {
        EXPECT_EQ(logger->name(), "anonymous");
        EXPECT_EQ(logger->level(), 7);
    }
    EXPECT_EQ(moduleLogger(ModuleLogger::Ims), &imsLogger);
    EXPECT_EQ(moduleLogger(ModuleLogger::ThreadLock), &threadLockLogger);
}

TEST(Globals, ALevelMessageReachesBothLoggers) {
    ImsAgent operator_("operator");
    ImsMessage message("debug", "level", "5");
    EXPECT_TRUE(operator_.sendMessage(message));
    EXPECT_EQ(imsLogger.level(), 5);
    EXPECT_EQ(threadLockLogger.level(), 5);
}

TEST(Globals, TheBusTracesThroughItsLogger) {
    Sink sink;  // an agent: the bus logger is "imsagent" from now on
    EXPECT_EQ(imsLogger.name(), "imsagent");
    EXPECT_EQ(threadLockLogger.name(), "anonymous");
    // Drops what the set-up logged, so that the indices below count from the agent's first call.
    sink.seen.clear();

    ImsAgent agent("agent");
    const std::uint64_t id = agent.setMessageHook(true, "news", "", "*", 2);
    ImsMessage message("news", "g", "t");
    agent.sendMessage(message);
    agent.removeMessageHook(id);
    agent.setMessageHook(false, "debug", "x", "", 2);  // hooks on debug messages are not traced

    ASSERT_EQ(sink.seen.size(), 3u);
    EXPECT_EQ(sink.seen[0].loggerName, "imsagent");
    EXPECT_EQ(sink.seen[0].level, 5);
    // The text arrives as an unfilled template and its values travel beside it, so the two are
    // checked apart.
    EXPECT_EQ(
        sink.seen[0].text,
        "ImsAgent::setMessageHook: Setting hook:\n\tHook only once   : %s\n\tGeneral type glob: %\n\tGroup "
        "type glob  : %\n\tMessage type glob: %");
    EXPECT_EQ(texts(sink.seen[0].parameters, 4), (std::vector<std::string>{"yes", "news", "", "*"}));
    EXPECT_EQ(sink.seen[1].level, 7);
    EXPECT_EQ(sink.seen[1].text, "ImsAgent::sendMessage:\n%");
    EXPECT_EQ(texts(sink.seen[1].parameters, 1),
              std::vector<std::string>{"\tGeneral type: news\n\tGroup type  : g\n\tMessage type: t"});
    EXPECT_EQ(sink.seen[2].text, "ImsAgent::removeMessageHook: Removing hook %");
    std::uint64_t removed = 0;
    // The id was streamed as a number, so it is read back as one and not through texts().
    sink.seen[2].parameters >> removed;
    EXPECT_EQ(removed, id);

    // Straight to an agent, then below the bus logger's level.
    sink.seen.clear();
    ImsMessage direct("news", "g", "t");
    agent.sendMessage(sink, direct);
    ASSERT_EQ(sink.seen.size(), 1u);
    EXPECT_EQ(sink.seen[0].text, "ImsAgent::sendMessage: To \"%\":\n%");
    EXPECT_EQ(texts(sink.seen[0].parameters, 2).front(), "sink");
    // Level 4 shuts out both kinds of trace checked above, the hook's at 5 and the send's at 7.
    // This send may still be traced at the former level, hence the clearing after it.
    ImsMessage level("debug", "level", "4");
    agent.sendMessage(level);
    sink.seen.clear();
    agent.sendMessage(message);
    // The hook is not on debug messages, which are exempt anyway, so the silence here comes from
    // the level.
    agent.setMessageHook(false, "quiet", "", "", 1);
    EXPECT_TRUE(sink.seen.empty());
}

TEST(Globals, TheThreadLockNeverTraces) {
    Sink sink;
    ImsAgent operator_("operator");
    // Level 7 lets even the bus's send traces through, so a silent lock is not merely filtered
    // out.
    ImsMessage all("debug", "level", "7");
    operator_.sendMessage(all);
    sink.seen.clear();
    ThreadLock lock;
    lock.lock(true);
    lock.lock(false);
    lock.unlock();
    lock.unlock();
    // One unlock more than there were locks: this must stay silent as well.
    lock.unlock();
    for (const Sink::Seen& s : sink.seen)
        EXPECT_EQ(s.text.rfind("ThreadLock::", 0), std::string::npos) << s.text;
    EXPECT_TRUE(sink.seen.empty());
}

}  // namespace
