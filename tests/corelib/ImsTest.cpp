/*
 * Exercises the message bus through agents that set hooks on it and send messages to each other. A
 * hook has three globs, for the general, group and type texts, and a priority that picks one of
 * three tables. A message is offered to table 0, then 1, then 2, and within a table by filter text
 * and then by hook id. A handler answers 1 to pass, 2 for handled and 3 for handled with no
 * further offers; sendMessage returns whether the message was handled. The bus is a single object
 * shared by all the tests, so agents must take their hooks with them when they are destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corelib/Ims.h"
#include "corelib/ImsAgent.h"
#include "corelib/ImsMessage.h"

using namespace VexaroCorelib;

namespace {

// An agent that writes "<name>:<hook id>" into a shared record for every
// offer and answers what its script says for that hook (1 by default).
class Recorder : public ImsAgent {
  public:
    // The record is held by reference and shared by several agents, which gives one common order
    // of offers. It has to be declared before the agents so that it outlives them.
    Recorder(const std::string& name, std::vector<std::string>& record) : ImsAgent(name), record_(record) {}
    // Called here and not left to the base class: by the time the base destructor runs, the
    // members that a handler uses are already gone. leaveBus() removes the hooks and waits for a
    // handler still running on another thread.
    ~Recorder() override { leaveBus(); }

    std::uint32_t handleHookedMessage(std::uint64_t id, ImsMessage& message) override {
        record_.push_back(agentName() + ":" + std::to_string(id));
        lastSender = message.sender;
        // Runs after the offer is recorded and before the answer is looked up. Tests use it to
        // change hooks in the middle of an offer.
        if (onOffer) onOffer(id);
        const auto answer = answers.find(id);
        return answer == answers.end() ? 1 : answer->second;
    }
    // Records "direct" in place of a hook id, so a message sent straight to the agent can be told
    // from one that came through a hook.
    std::uint32_t handleMessage(ImsMessage& message) override {
        record_.push_back(agentName() + ":direct");
        lastSender = message.sender;
        return directAnswer;
    }

    std::map<std::uint64_t, std::uint32_t> answers;
    std::uint32_t directAnswer = 1;
    std::function<void(std::uint64_t)> onOffer;
    // Not owned, and used only to compare addresses; it shows that the bus filled in the sender.
    ImsAgent* lastSender = nullptr;

  private:
    std::vector<std::string>& record_;
};

// The group and type defaults suit tests that filter on the general text alone.
bool send(ImsAgent& from, const std::string& general, const std::string& group = "g",
          const std::string& type = "t") {
    ImsMessage message(general, group, type);
    return from.sendMessage(message);
}

// Looks for a filter with exactly these globs and does no matching. A filter with no entry gives
// an empty set, so tests can check in one way that a hook is gone.
std::set<std::uint64_t> idsUnder(std::int32_t priority, const std::string& general, const std::string& group,
                                 const std::string& type) {
    const auto table = Ims::instance()->table(priority);
    const auto entry = table.find(ImsMessage(general, group, type));
    return entry == table.end() ? std::set<std::uint64_t>{} : entry->second;
}

using Record = std::vector<std::string>;

TEST(Ims, TablesInPriorityOrderAndAStopEndsTheOffer) {
    Record record;
    // low sets its hook first and so has the smallest id. An order by id would put it in front;
    // the expected record can only come from the order of the tables.
    Recorder low("low", record), high("high", record), middle("middle", record), sender("sender", record);
    const std::uint64_t l = low.setMessageHook(false, "m", "", "", 7);  // any other priority: table 2
    const std::uint64_t h = high.setMessageHook(false, "m", "", "", 0);
    const std::uint64_t m = middle.setMessageHook(false, "m", "", "", 1);
    EXPECT_EQ(idsUnder(2, "m", "", ""), std::set<std::uint64_t>{l});

    EXPECT_FALSE(send(sender, "m"));
    EXPECT_EQ(record, (Record{"high:" + std::to_string(h), "middle:" + std::to_string(m),
                              "low:" + std::to_string(l)}));
    EXPECT_EQ(high.lastSender, &sender);

    record.clear();
    // 3 ends the offer, so low in table 2 is not asked.
    middle.answers[m] = 3;
    EXPECT_TRUE(send(sender, "m"));
    EXPECT_EQ(record, (Record{"high:" + std::to_string(h), "middle:" + std::to_string(m)}));

    record.clear();
    // 2 also makes the result true, but the offer goes on and low is asked as well.
    middle.answers[m] = 2;
    EXPECT_TRUE(send(sender, "m"));
    EXPECT_EQ(record.size(), 3u);
}

TEST(Ims, FiltersInTextOrderAndHooksInIdOrder) {
    Record record;
    Recorder a("a", record), b("b", record), sender("sender", record);
    // b comes before a under the same filter, so the expected order follows the ids and not the
    // agents' names.
    const std::uint64_t first = b.setMessageHook(false, "a*", "", "", 1);
    const std::uint64_t second = a.setMessageHook(false, "a*", "", "", 1);
    const std::uint64_t any = b.setMessageHook(false, "", "", "", 1);
    const std::uint64_t one = a.setMessageHook(false, "?b", "", "", 1);
    const std::uint64_t other = a.setMessageHook(false, "x", "", "", 1);
    ASSERT_LT(first, second);
    send(sender, "ab");
    // "" < "?b" < "a*"; "x" does not match.
    EXPECT_EQ(record, (Record{"b:" + std::to_string(any), "a:" + std::to_string(one),
                              "b:" + std::to_string(first), "a:" + std::to_string(second)}));
    (void)other;
}

// An empty glob matches any text. Other globs have to cover the whole text, so "de" does not match
// "debug" while "deb*" does, and case counts.
TEST(Ims, GlobsMatchWholeTypeTexts) {
    struct Case {
        const char* general;
        const char* group;
        const char* type;
        bool match;
    };
    const ImsMessage message("debug", "level", "5");
    const Case cases[] = {
        {"", "", "", true},    {"deb*", "", "", true},    {"debug", "level", "5", true},
        {"de", "", "", false}, {"*g", "", "", true},      {"", "lev?l", "", true},
        {"", "", "6", false},  {"?????", "*", "?", true}, {"Debug", "", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Ims::matches(ImsMessage(c.general, c.group, c.type), message), c.match)
            << c.general << "/" << c.group << "/" << c.type;
    }
    // A glob never matches an empty type text, other than "*".
    EXPECT_FALSE(Ims::matches(ImsMessage("x*", "", ""), ImsMessage("", "g", "t")));
    // "*" is the exception because it also stands for no characters at all.
    EXPECT_TRUE(Ims::matches(ImsMessage("*", "", ""), ImsMessage("", "g", "t")));
}

// A once-hook is removed when the message counts as handled by the time it has answered, whether
// by itself or by an earlier hook. An unhandled message leaves it in place for the next one.
TEST(Ims, OnceHooksGoOnceTheMessageCountsAsHandled) {
    Record record;
    Recorder agent("agent", record), sender("sender", record);
    // Group globs in offer order: "*" < "?" < "x".
    const std::uint64_t early = agent.setMessageHook(true, "m", "*", "", 1);
    const std::uint64_t handler = agent.setMessageHook(false, "m", "?", "", 1);
    // This one answers the default 1, but the hook before it has already handled the message, so
    // it is used up all the same.
    const std::uint64_t late = agent.setMessageHook(true, "m", "x", "", 1);
    agent.answers[handler] = 2;
    EXPECT_TRUE(send(sender, "m", "x"));
    EXPECT_EQ(record.size(), 3u);
    // The early one answered 1 while nothing had handled the message: it stays.
    EXPECT_TRUE(Ims::instance()->hook(early).has_value());
    EXPECT_TRUE(Ims::instance()->hook(handler).has_value());
    EXPECT_FALSE(Ims::instance()->hook(late).has_value());
    // Removal clears the table as well as the hook itself.
    EXPECT_TRUE(idsUnder(1, "m", "x", "").empty());

    // A once-hook that handles the message itself goes too.
    agent.answers[early] = 2;
    record.clear();
    EXPECT_TRUE(send(sender, "m", "x"));
    // Two offers and not three: the late hook went with the first message.
    EXPECT_EQ(record, (Record{"agent:" + std::to_string(early), "agent:" + std::to_string(handler)}));
    EXPECT_FALSE(Ims::instance()->hook(early).has_value());
}

TEST(Ims, DuplicateHooksOfOneAgent) {
    Record record;
    Recorder agent("agent", record), other("other", record);
    const std::uint64_t id = agent.setMessageHook(false, "m", "g", "t", 0);
    try {
        // The once flag and the priority differ, and it is still a duplicate: only the agent and
        // the three globs are compared, across all tables.
        agent.setMessageHook(true, "m", "g", "t", 2);
        FAIL() << "no exception";
    } catch (const ImsAgent::Hook_Duplicate& e) {
        EXPECT_EQ(e.name(), "Hook_Duplicate");
        EXPECT_EQ(e.text(), "");
        EXPECT_EQ(e.sources(), std::list<std::string>{" @logsrc{file=\"Ims\" line=161};"});
        // The exception arrives wrapped once. The outer one has a source mark and no text; the
        // message itself is in the nested one.
        ASSERT_EQ(e.nested().size(), 1u);
        const Exception& inner = e.nested().front();
        EXPECT_EQ(inner.name(), "Hook_Duplicate");
        EXPECT_EQ(inner.text(), "@ims.hook.duplicate{Trying to set a hook identical to a hook already set};");
        EXPECT_EQ(inner.sources(), std::list<std::string>{" @logsrc{file=\"Ims\" line=298};"});
        StreamToken token;
        // Nothing can be read from the stream, so this error carries no parameters. The copy is
        // needed because reading moves the position.
        EXPECT_FALSE(ParamStream(inner.parameters()).get(token));
    }
    // The refused hook left nothing behind in the table it was meant for.
    EXPECT_TRUE(idsUnder(2, "m", "g", "t").empty());
    EXPECT_EQ(idsUnder(0, "m", "g", "t"), std::set<std::uint64_t>{id});
    // Another agent, or other globs, are no duplicates.
    const std::uint64_t second = other.setMessageHook(false, "m", "g", "t", 0);
    // Two agents with the same globs share one filter entry that holds both ids.
    EXPECT_EQ(idsUnder(0, "m", "g", "t"), (std::set<std::uint64_t>{id, second}));
    EXPECT_NO_THROW(agent.setMessageHook(false, "m", "g", "", 0));
}

// A new id is one more than the largest in use. With 1, 2 and 3 set and 2 removed, the next is 4
// and the gap stays. Once 4 and 3 are gone too, the largest is 1 and the next is 2. An id kept
// after its hook is removed may therefore come to name a different hook.
TEST(Ims, TheLargestIdIsReused) {
    Record record;
    Recorder agent("agent", record);
    const std::uint64_t a = agent.setMessageHook(false, "a", "", "", 1);
    const std::uint64_t b = agent.setMessageHook(false, "b", "", "", 1);
    const std::uint64_t c = agent.setMessageHook(false, "c", "", "", 1);
    // Holds only when no hook is left from an earlier test, since ids count up from those still
    // set.
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(c, 3u);
    agent.removeMessageHook(b);
    EXPECT_EQ(agent.setMessageHook(false, "d", "", "", 1), 4u);
    agent.removeMessageHook(4);
    agent.removeMessageHook(c);
    EXPECT_EQ(agent.setMessageHook(false, "e", "", "", 1), 2u);
    EXPECT_TRUE(idsUnder(1, "c", "", "").empty());
    EXPECT_TRUE(idsUnder(1, "b", "", "").empty());
    EXPECT_EQ(idsUnder(1, "e", "", ""), std::set<std::uint64_t>{2});
    // Removing an id that is not set reports false and does no harm.
    EXPECT_FALSE(Ims::instance()->removeHook(3));
    EXPECT_TRUE(Ims::instance()->removeHook(2));
}

TEST(Ims, StraightToAnAgent) {
    Record record;
    Recorder target("target", record), hooked("hooked", record), sender("sender", record);
    // Would catch any message offered through the hooks, and in the first table. Its absence from
    // the record shows that a direct message goes past them.
    hooked.setMessageHook(false, "", "", "", 0);
    target.directAnswer = 2;
    ImsMessage message("m", "g", "t");
    EXPECT_TRUE(sender.sendMessage(target, message));
    EXPECT_EQ(record, Record{"target:direct"});
    EXPECT_EQ(target.lastSender, &sender);
    target.directAnswer = 1;
    EXPECT_FALSE(sender.sendMessage(target, message));
    // The base agent handles nothing.
    ImsAgent plain("plain");
    EXPECT_FALSE(sender.sendMessage(plain, message));
}

// An offer works from the hooks found when it reached the table, so it must check before each call
// that a hook is still the one it found. The same id is not enough, because ids are given out
// again.
TEST(Ims, HandlersChangingHooksDuringAnOffer) {
    Record record;
    Recorder first("first", record), second("second", record), late("late", record), sender("sender", record);
    // Group globs in offer order: "*" < "?bc" < "a*" < "abc".
    const std::uint64_t f = first.setMessageHook(false, "m", "*", "", 1);
    const std::uint64_t s = second.setMessageHook(false, "m", "?bc", "", 1);
    const std::uint64_t l = late.setMessageHook(false, "m", "a*", "", 1);
    std::uint64_t added = 0;
    first.onOffer = [&](std::uint64_t) {
        // Remove a later hook and set one that takes over its id: neither is offered this message.
        second.removeMessageHook(s);
        late.removeMessageHook(l);
        // With ids 1, 2 and 3 set and then 2 and 3 removed, the new hook gets 2, the id of the
        // removed "?bc" hook. Its glob matches the message too, so only the check on the hook's
        // identity keeps it out.
        added = late.setMessageHook(false, "m", "abc", "", 1);
        // Makes the change happen once, so the second message below meets a settled set of hooks.
        first.onOffer = nullptr;
    };
    send(sender, "m", "abc");
    EXPECT_EQ(added, s);  // the id of a hook that the offer had taken on
    EXPECT_EQ(record, Record{"first:" + std::to_string(f)});

    record.clear();
    send(sender, "m", "abc");
    // The next message does reach the new hook, so it was held back for one offer and not lost.
    EXPECT_EQ(record, (Record{"first:" + std::to_string(f), "late:" + std::to_string(added)}));
}

// A table's hooks are gathered when the offer arrives at it and not for all tables at the start. A
// handler can therefore still add listeners for the same message in a later table, but not in its
// own.
TEST(Ims, EachTableIsTakenWhenTheOfferReachesIt) {
    Record record;
    Recorder first("first", record), joiner("joiner", record), sender("sender", record);
    const std::uint64_t f = first.setMessageHook(false, "k", "", "", 0);
    std::uint64_t sameTable = 0;
    std::uint64_t laterTable = 0;
    std::uint64_t lastTable = 0;
    first.onOffer = [&](std::uint64_t) {
        // Table 0 is already being offered: its new hook waits for the next
        // message. Tables 1 and 2 are taken afterwards and see theirs.
        sameTable = joiner.setMessageHook(false, "k", "*", "", 0);
        laterTable = joiner.setMessageHook(false, "k", "?", "", 1);
        lastTable = joiner.setMessageHook(false, "k", "g", "", 2);
        first.onOffer = nullptr;
    };
    send(sender, "k", "g");
    // The hook added to table 0 is missing here although its glob matches and sorts after the one
    // running.
    EXPECT_EQ(record, (Record{"first:" + std::to_string(f), "joiner:" + std::to_string(laterTable),
                              "joiner:" + std::to_string(lastTable)}));

    record.clear();
    send(sender, "k", "g");
    EXPECT_EQ(record, (Record{"first:" + std::to_string(f), "joiner:" + std::to_string(sameTable),
                              "joiner:" + std::to_string(laterTable), "joiner:" + std::to_string(lastTable)}));

    // A stop in table 0 still keeps a hook set meanwhile in a later table out.
    record.clear();
    std::uint64_t unseen = 0;
    // Ends the offer in table 0, so table 1 is not looked at and the hook set there by this
    // handler stays unasked.
    first.answers[f] = 3;
    first.onOffer = [&](std::uint64_t) {
        unseen = joiner.setMessageHook(false, "k", "", "", 1);
        first.onOffer = nullptr;
    };
    EXPECT_TRUE(send(sender, "k", "g"));
    EXPECT_EQ(record, Record{"first:" + std::to_string(f)});
    // A nonzero id proves that the handler did set its hook, so the short record is not due to a
    // hook that was never there.
    EXPECT_NE(unseen, 0u);
}

// Removing a used once-hook by its id alone would hit the wrong hook here. The once-hook has id 2
// and answers 2; then the next handler removes it and sets a new hook, which gets id 2 again. The
// new one must survive.
TEST(Ims, TheOnceRemovalSparesAHookThatTookOverTheId) {
    Record record;
    Recorder once("once", record), thief("thief", record), sender("sender", record);
    const std::uint64_t t = thief.setMessageHook(false, "n", "?", "", 1);
    const std::uint64_t o = once.setMessageHook(true, "n", "*", "", 1);  // offered first, the largest id
    // Handling the message marks this hook for removal, which puts the clean-up at risk of hitting
    // the newcomer.
    once.answers[o] = 2;
    std::uint64_t newcomer = 0;
    thief.onOffer = [&](std::uint64_t) {
        // After the once-hook has handled the message, its id goes to a new hook.
        Ims::instance()->removeHook(o);
        newcomer = thief.setMessageHook(false, "n", "x", "", 1);
        thief.onOffer = nullptr;
    };
    EXPECT_TRUE(send(sender, "n", "x"));
    EXPECT_EQ(record, (Record{"once:" + std::to_string(o), "thief:" + std::to_string(t)}));
    // The test means something only if the id really was reused, so it stops here otherwise.
    ASSERT_EQ(newcomer, o);
    const auto survivor = Ims::instance()->hook(newcomer);
    ASSERT_TRUE(survivor.has_value());
    EXPECT_EQ(survivor->agent, &thief);
    EXPECT_EQ(idsUnder(1, "n", "x", ""), std::set<std::uint64_t>{o});
}

// Hooks hold plain pointers to agents, so an agent's end has to take its hooks out of all tables
// and out of an offer already under way.
TEST(Ims, AnAgentDestroyedWhileHooked) {
    Record record;
    Recorder sender("sender", record), killer("killer", record);
    auto victim = std::make_unique<Recorder>("victim", record);
    // "?" sorts after the killer's "*", so this hook is still waiting in the same table when its
    // agent is destroyed.
    victim->setMessageHook(false, "m", "?", "", 1);
    victim->setMessageHook(true, "m", "x", "", 2);
    killer.setMessageHook(false, "m", "*", "", 1);
    // Destroyed by a handler earlier in the same offer: it is not offered the message.
    killer.onOffer = [&](std::uint64_t) { victim.reset(); };
    send(sender, "m", "x");
    EXPECT_EQ(record.size(), 1u);
    EXPECT_TRUE(idsUnder(1, "m", "?", "").empty());
    EXPECT_TRUE(Ims::instance()->table(2).empty());
    killer.onOffer = nullptr;

    {
        // An agent that leaves its block with a hook still set; the next message must reach the
        // killer alone.
        Recorder brief("brief", record);
        brief.setMessageHook(false, "m", "", "", 0);
    }
    record.clear();
    send(sender, "m", "x");
    EXPECT_EQ(record.size(), 1u);
    EXPECT_TRUE(Ims::instance()->table(0).empty());
}

// Stays in its handler until released; what it shares lives outside it.
struct Gate {
    // entered tells the test that the handler is running, and release lets it finish. gone is set
    // by the destructor, and goneWhileHandling keeps what the handler saw of it.
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> gone{false};
    std::atomic<bool> goneWhileHandling{false};
};

class Blocking : public ImsAgent {
  public:
    explicit Blocking(Gate& gate) : ImsAgent("blocking"), gate_(gate) {}
    ~Blocking() override {
        // Must come before gone is set. If gone shows up while the handler is still running,
        // leaveBus() returned too early.
        leaveBus();
        gate_.gone = true;
    }
    std::uint32_t handleHookedMessage(std::uint64_t, ImsMessage&) override {
        gate_.entered = true;
        while (!gate_.release.load()) std::this_thread::yield();
        // Give a destructor that did not wait every chance to show itself.
        for (int i = 0; i < 10000 && !gate_.gone.load(); ++i) std::this_thread::yield();
        gate_.goneWhileHandling = gate_.gone.load();
        return 2;
    }

  private:
    Gate& gate_;
};

// Three threads take part: one sits in the handler, one destroys the agent, and the test's own
// thread decides when the handler may return.
TEST(Ims, DestroyingAnAgentWaitsForItsHandlerOnAnotherThread) {
    Gate gate;
    auto agent = std::make_unique<Blocking>(gate);
    const std::uint64_t id = agent->setMessageHook(false, "m", "", "", 1);
    std::thread sender([] {
        ImsAgent from("sender");
        ImsMessage message("m", "g", "t");
        from.sendMessage(message);
    });
    // The bound on the count keeps a handler that is never called from hanging the test.
    for (long i = 0; !gate.entered.load() && i < 100000000; ++i) std::this_thread::yield();
    ASSERT_TRUE(gate.entered.load());
    // Needs a thread of its own because the reset blocks until the handler returns, and the
    // release comes from this thread.
    std::thread destroyer([&agent] { agent.reset(); });
    // Its hooks go first; then the destructor waits for the handler.
    for (long i = 0; Ims::instance()->hook(id).has_value() && i < 100000000; ++i) std::this_thread::yield();
    // The lookup works while the handler is still held, so the bus cannot be keeping its lock
    // during a handler call.
    EXPECT_FALSE(Ims::instance()->hook(id).has_value());
    // Given only after the hooks are gone, so the destructor is known to have started while the
    // handler was running.
    gate.release = true;
    sender.join();
    destroyer.join();
    EXPECT_FALSE(gate.goneWhileHandling.load());
    EXPECT_TRUE(gate.gone.load());
}

// An agent whose bus could not be made.
class Busless : public ImsAgent {
  public:
    // Passes a null bus explicitly, which is the state the next test needs.
    Busless() : ImsAgent("busless", nullptr) {}
};

TEST(Ims, AnAgentWithoutABus) {
    Record record;
    Busless agent;
    Recorder target("target", record);
    target.directAnswer = 2;
    // Setting a hook is the operation that reports a missing bus by throwing. It is repeated below
    // to read the exception's name and text.
    EXPECT_THROW(agent.setMessageHook(false, "m", "", "", 1), Ims::Ims_OutOfMemory);
    try {
        agent.setMessageHook(false, "m", "", "", 1);
    } catch (const Exception& e) {
        EXPECT_EQ(e.name(), "Ims_OutOfMemory");
        EXPECT_EQ(e.text(), "@out-of-memory{Out of memory};");
    }
    EXPECT_NO_THROW(agent.removeMessageHook(1));
    // Catches everything on the real bus, so the empty record shows that the message reached no
    // bus at all.
    target.setMessageHook(false, "", "", "", 1);
    ImsMessage message("m", "g", "t");
    EXPECT_FALSE(agent.sendMessage(message));
    EXPECT_TRUE(record.empty());
    // A direct message goes from agent to agent and works without a bus.
    EXPECT_TRUE(agent.sendMessage(target, message));
    EXPECT_EQ(record, Record{"target:direct"});
}

TEST(Ims, OneBusForEveryThread) {
    Ims* seen[4] = {};
    std::vector<std::thread> threads;
    // Each thread writes its own slot and the slots are read only after the joins, so the array
    // needs no lock.
    for (Ims*& slot : seen) threads.emplace_back([&slot] { slot = Ims::instance(); });
    for (std::thread& t : threads) t.join();
    for (Ims* bus : seen) EXPECT_EQ(bus, seen[0]);
    EXPECT_NE(seen[0], nullptr);
}

// Counts offers in its own member, so that a handler running after the
// agent is gone shows up under the sanitizers.
class Counter : public ImsAgent {
  public:
    explicit Counter(std::uint32_t answer) : ImsAgent("counter"), answer_(answer) {}
    // Has to run before count is destroyed, for a sender on another thread may be inside the
    // handler at that moment.
    ~Counter() override { leaveBus(); }
    std::uint32_t handleHookedMessage(std::uint64_t, ImsMessage&) override {
        count.fetch_add(1);
        return answer_;
    }
    std::atomic<long> count{0};

  private:
    std::uint32_t answer_;
};

// Four threads send 3000 messages each while another keeps adding and removing hooks and agents.
// The steady hook must see each message exactly once and each must count as handled, whatever the
// other hooks do meanwhile.
TEST(Ims, ConcurrentSendersAndChangingHooks) {
    Counter steady(2);
    steady.setMessageHook(false, "work", "", "", 1);
    std::atomic<bool> stop{false};
    std::atomic<long> handled{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&] {
            ImsAgent sender("sender");
            for (int i = 0; i < 3000; ++i) {
                ImsMessage message("work", "g", std::to_string(i));
                if (sender.sendMessage(message)) handled.fetch_add(1);
            }
        });
    }
    // Meanwhile agents come and go, with hooks of their own and once-hooks.
    std::thread churn([&] {
        while (!stop.load()) {
            // Answers 2 and not 3: a stop in table 0 would keep messages from the steady hook in
            // table 1 and spoil the exact count.
            Counter passing(2);
            passing.setMessageHook(false, "work", "g", "", 0);
            // A once-hook that takes messages whose number begins with 1. It may be used up by a
            // sender or still be set when the agent is destroyed, so both ends happen under load.
            passing.setMessageHook(true, "work", "", "1*", 2);
            const std::uint64_t extra = passing.setMessageHook(false, "work", "*", "", 2);
            passing.removeMessageHook(extra);
        }
    });
    for (std::thread& t : senders) t.join();
    // Set after the senders are done, so hooks keep changing for as long as messages are being
    // sent.
    stop = true;
    churn.join();
    // Counts messages and not answers: one handled by three hooks still adds one, which makes
    // 12000.
    EXPECT_EQ(handled.load(), 4 * 3000);
    EXPECT_EQ(steady.count.load(), 4 * 3000);
    // Only the passing agents used tables 0 and 2, so anything left there would be a hook that
    // outlived its agent.
    EXPECT_TRUE(Ims::instance()->table(0).empty());
    EXPECT_TRUE(Ims::instance()->table(2).empty());
}

}  // namespace
