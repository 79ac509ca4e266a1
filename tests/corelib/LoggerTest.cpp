/*
 * Loggers run against the process-wide message bus in both directions. Outgoing, a log call that
 * passes the logger's level becomes a "debug" message, which Sink hooks and stores by copy for the
 * tests to inspect. Incoming, levelMessage sends a new level from a plain agent and the loggers'
 * hooks pick it up. A Sink has to exist before the logging it is meant to see.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corelib/DateTime.h"
#include "corelib/Ims.h"
#include "corelib/Logger.h"
#include "platform/Clock.h"
#include "platform/ProcessId.h"
#include "platform/ThreadId.h"

using namespace VexaroCorelib;

namespace {

// Takes every log message off the bus, with a copy of its payload.
class Sink : public ImsAgent {
  public:
    struct Seen {
        std::string group;
        std::string type;
        Logger::LogMessageParameter payload;
    };
    Sink() : ImsAgent("sink") {
        // Log messages arrive in two groups, so two hooks are needed. The empty message type lets
        // any level through, as the type carries the level.
        setMessageHook(false, "debug", "functional", "", 0);
        setMessageHook(false, "debug", "debug", "", 0);
    }
    // Leaving here, in the derived destructor, happens while seen and the override still exist; by
    // the time the base destructor runs both are gone.
    ~Sink() override { leaveBus(); }
    std::uint32_t handleHookedMessage(std::uint64_t, ImsMessage& message) override {
        // The parameter is untyped, and the cast holds because the hooks match nothing but log
        // messages here. The payload is copied, so the tests can read it after the send has
        // returned.
        seen.push_back({message.group, message.messageType,
                        *static_cast<Logger::LogMessageParameter*>(message.parameter)});
        return 2;
    }
    std::vector<Seen> seen;
};

// True when a logger handled the message; with no logger on the bus it is false.
bool levelMessage(ImsAgent& from, const std::string& level) {
    ImsMessage message("debug", "level", level);
    return from.sendMessage(message);
}

TEST(Logger, ANewLoggerHooksLevelMessages) {
    Logger logger;
    EXPECT_EQ(logger.name(), "anonymous");
    EXPECT_EQ(logger.level(), 7);
    EXPECT_EQ(logger.agentName(), "logger");
    EXPECT_TRUE(logger.isLogger());
    ASSERT_NE(logger.hookId(), 0u);
    const auto hook = Ims::instance()->hook(logger.hookId());
    ASSERT_TRUE(hook.has_value());
    EXPECT_EQ(hook->agent, &logger);
    EXPECT_FALSE(hook->once);
    EXPECT_EQ(hook->filter.general, "debug");
    EXPECT_EQ(hook->filter.group, "level");
    EXPECT_EQ(hook->filter.messageType, "");
    EXPECT_EQ(Ims::instance()->table(1).size(), 1u);
}

TEST(Logger, LevelsDecideWhatIsSent) {
    Sink sink;
    Logger logger;
    ParamStream none;
    logger.log7("seven", none);
    logger.log8("eight");
    logger.log8("eight", none);
    logger.log5("five", none);
    // A new logger stands at level 7 and passes levels up to and including its own: 7 and 5
    // arrive, both forms of 8 are dropped.
    ASSERT_EQ(sink.seen.size(), 2u);
    EXPECT_EQ(sink.seen[0].payload.text, "seven");
    EXPECT_EQ(sink.seen[1].payload.text, "five");

    ImsAgent operator_("operator");
    ASSERT_TRUE(levelMessage(operator_, "5"));
    EXPECT_EQ(logger.level(), 5);
    sink.seen.clear();
    logger.log7("seven", none);
    logger.log5("five", none);
    ASSERT_EQ(sink.seen.size(), 1u);
    EXPECT_EQ(sink.seen[0].payload.text, "five");
    // send goes whatever the levels.
    logger.send(8, "eight", none);
    EXPECT_EQ(sink.seen.size(), 2u);
}

TEST(Logger, LevelMessagesReachEveryLogger) {
    Logger a;
    Logger b;
    ImsAgent operator_("operator");
    struct Case {
        const char* text;
        std::int32_t want;
    };
    // Out of range: handled, but nothing changes; no number at all reads as level 0.
    const Case cases[] = {{"3", 3}, {"9", 3}, {"-1", 3}, {"7", 7}, {"0", 0}, {"6", 6}, {"abc", 0}};
    // The order of the cases matters, as a level persists: "9" and "-1" expect 3 because "3" went
    // first.
    for (const Case& c : cases) {
        EXPECT_TRUE(levelMessage(operator_, c.text)) << c.text;
        EXPECT_EQ(a.level(), c.want) << c.text;
        EXPECT_EQ(b.level(), c.want) << c.text;
    }
    // Straight to one logger: only that one.
    ImsMessage message("debug", "level", "2");
    EXPECT_TRUE(operator_.sendMessage(a, message));
    EXPECT_EQ(a.level(), 2);
    EXPECT_EQ(b.level(), 0);
    ImsMessage other("debug", "levels", "2");
    EXPECT_FALSE(operator_.sendMessage(a, other));
    // Through another hook id the logger does not act.
    EXPECT_EQ(a.handleHookedMessage(a.hookId() + 100, message), 1u);
}

TEST(Logger, WhatALogMessageCarries) {
    // Simulated time must be in place before the sends, so that the time stamped on a message can
    // equal the DateTime::now() read afterwards.
    Vexaro::Platform::SimulatedClock clock(1781518830456);
    Vexaro::Platform::ScopedClock scope(clock);
    Sink sink;
    Logger logger;
    logger.setName("bus");
    ParamStream parameters;
    parameters << std::string("x") << 42;
    logger.send(2, "functional text", parameters);
    logger.send(5, "debug text", ParamStream());
    ASSERT_EQ(sink.seen.size(), 2u);
    EXPECT_EQ(sink.seen[0].group, "functional");
    EXPECT_EQ(sink.seen[0].type, "2");
    EXPECT_EQ(sink.seen[1].group, "debug");
    EXPECT_EQ(sink.seen[1].type, "5");
    const Logger::LogMessageParameter& p = sink.seen[0].payload;
    EXPECT_EQ(p.level, 2);
    EXPECT_EQ(p.loggerName, "bus");
    EXPECT_EQ(p.time, DateTime::now());
    EXPECT_EQ(p.threadId, Vexaro::Platform::currentThreadId());
    EXPECT_EQ(p.processId, Vexaro::Platform::currentProcessId());
    EXPECT_EQ(p.text, "functional text");
    // Reading moves the stream's cursor, so it is done on a copy and not on the const payload.
    ParamStream copy = p.parameters;
    std::string first;
    std::int32_t second = 0;
    copy >> first >> second;
    EXPECT_EQ(first, "x");
    EXPECT_EQ(second, 42);
}

TEST(Logger, ALoggerTakesItsHookAlong) {
    auto logger = std::make_unique<Logger>();
    const std::uint64_t id = logger->hookId();
    logger.reset();
    EXPECT_FALSE(Ims::instance()->hook(id).has_value());
    ImsAgent operator_("operator");
    EXPECT_FALSE(levelMessage(operator_, "3"));
}

}  // namespace
