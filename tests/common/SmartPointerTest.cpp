/*
 * Checks who deletes a shared object, when, and what the remaining handles then see, for a
 * counting pointer, a non-owning pointer that orders its targets, and a handle that is both. The
 * test objects report their destruction to counters owned by the test, so each step can be
 * followed by an exact count. The single-threaded tests come first and fix the rules for release,
 * forced destruction, null and ordering. The last two tests then run the same copy, release and
 * destroy steps from several threads, with a barrier separating the rounds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/ComparisonPointer.h"
#include "common/SmartComparisonPointer.h"
#include "common/SmartPointer.h"

using namespace Vexaro;

namespace {

// Counts its own deletions so tests see exactly when (and how often) a handle deletes.
struct Probe {
    explicit Probe(std::atomic<int>& deaths) : deaths_(deaths) {}
    virtual ~Probe() { deaths_.fetch_add(1); }
    // A reference, so the counter must outlive the object. The tests declare it before the
    // handles, which are therefore gone first.
    std::atomic<int>& deaths_;
};

struct DerivedProbe : Probe {
    DerivedProbe(std::atomic<int>& deaths, std::atomic<int>& derivedDeaths)
        : Probe(deaths), derivedDeaths_(derivedDeaths) {}
    // Kept apart from the base count: deleting through a Probe pointer must raise both counters,
    // this one first.
    ~DerivedProbe() override { derivedDeaths_.fetch_add(1); }
    std::atomic<int>& derivedDeaths_;
};

struct Thrower {
    explicit Thrower(int& deaths) : deaths_(deaths) {}
    // Destructors are noexcept by default, and a throw from one would end the process. With
    // noexcept(false) the exception reaches whoever deletes the object. The count goes up before
    // the throw, so it holds either way.
    ~Thrower() noexcept(false) {
        ++deaths_;
        throw 42;
    }
    int& deaths_;
};

// Stands in for a scheduled job: ordered by run time, named.
struct FakeJob {
    // Without a counter the job dies uncounted, which suits jobs on the stack and those whose end
    // is not under test.
    FakeJob(std::string name, int runTime, std::atomic<int>* deaths = nullptr)
        : name_(std::move(name)), runTime_(runTime), deaths_(deaths) {}
    ~FakeJob() {
        if (deaths_ != nullptr) {
            deaths_->fetch_add(1);
        }
    }
    std::string getName() const { return name_; }
    // Looks at the run time only, never the name: 10 against 20 gives -1, and two jobs with equal
    // times give 0 whatever they are called.
    int compare(const FakeJob& other) const {
        return runTime_ < other.runTime_ ? -1 : (runTime_ > other.runTime_ ? 1 : 0);
    }
    std::string name_;
    int runTime_;
    std::atomic<int>* deaths_;
};

using Handle = SmartPointer<Probe>;
using JobHandle = SmartComparisonPointer<FakeJob>;

}  // namespace

TEST(SmartPointer, EmptyHandlesStayEmptyWhateverIsDoneToThem) {
    // Each operation runs on a default-made handle and on one made from nullptr, since both must
    // behave as the same empty state.
    const std::vector<std::function<void(Handle&)>> operations = {
        [](Handle&) {},
        [](Handle& h) { h.reset(); },
        [](Handle& h) { h.destroy(); },
        [](Handle& h) { h = Handle(h); },
        [](Handle& h) { h = Handle(nullptr); },
    };
    for (std::size_t i = 0; i < operations.size(); ++i) {
        // The elements of the braced list are const, so h is a copy that the operation may change.
        for (Handle h : {Handle(), Handle(nullptr)}) {
            operations[i](h);
            Handle copy(h);
            EXPECT_TRUE(h.isNull()) << i;
            EXPECT_TRUE(copy.isNull()) << i;
            EXPECT_EQ(copy.get(), nullptr) << i;
            EXPECT_TRUE(h.equals(copy)) << i;
            EXPECT_TRUE(h.equals(Handle())) << i;
        }
    }
}

TEST(SmartPointer, TheLastHolderDeletesTheObject) {
    std::atomic<int> deaths{0};
    // The three holders come about in different ways: made, copy-constructed and copy-assigned.
    // Each must count, or the object would die before c lets go.
    Handle a = Handle::make(deaths);
    Handle b(a);
    Handle c;
    c = b;
    EXPECT_TRUE(a.equals(c));
    EXPECT_FALSE(c.isNull());
    a.reset();
    b.reset();
    EXPECT_EQ(deaths, 0);
    EXPECT_FALSE(c.isNull());
    c.reset();
    EXPECT_EQ(deaths, 1);
    EXPECT_TRUE(c.isNull());
}

TEST(SmartPointer, AssignmentLetsGoOfTheOldObject) {
    std::atomic<int> oldDeaths{0};
    std::atomic<int> newDeaths{0};
    Handle a = Handle::make(oldDeaths);
    Handle b = Handle::make(newDeaths);
    // a is the only holder here, so a self-assignment that released before it took hold again
    // would delete the object; the count must stay 0.
    Handle& self = a;
    a = self;
    EXPECT_EQ(oldDeaths, 0);
    a = b;
    EXPECT_EQ(oldDeaths, 1);
    EXPECT_TRUE(a.equals(b));
    // The move hands over b's share without adding one. Once a is reset, moved is the last holder,
    // so overwriting it with an empty handle deletes the object.
    Handle moved(std::move(b));
    EXPECT_TRUE(b.isNull());  // NOLINT(bugprone-use-after-move): moved-from handles are empty
    a.reset();
    EXPECT_EQ(newDeaths, 0);
    moved = Handle();
    EXPECT_EQ(newDeaths, 1);
}

TEST(SmartPointer, DeletesThroughTheObjectsVirtualDestructor) {
    std::atomic<int> deaths{0};
    std::atomic<int> derivedDeaths{0};
    { Handle h = Handle::make<DerivedProbe>(deaths, derivedDeaths); }
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(derivedDeaths, 1);
}

// Holders of an object destroyed through another handle: what each sees, and
// that the object dies exactly once. (Leaked counters show up under the
// leak checker of the sanitizer build.)
TEST(SmartPointer, DestroyDeletesTheObjectForEveryHolder) {
    struct Case {
        const char* name;
        // Handles on the object in total, h[0] included: 3 means the made one and two copies.
        int holders;
        // Runs when h[0] has already destroyed the object, so whatever it does must leave the
        // count at 1.
        std::function<void(std::vector<Handle>&)> afterDestroy;
    };
    const Case cases[] = {
        {"only holder", 1, [](std::vector<Handle>&) {}},
        {"others let go", 3,
         [](std::vector<Handle>& h) {
             h[1].reset();
             h[2].reset();
         }},
        {"copies of the dead pointer", 2,
         [](std::vector<Handle>& h) {
             Handle copy(h[1]);
             EXPECT_TRUE(copy.isNull());
             Handle assigned;
             assigned = copy;
             EXPECT_TRUE(assigned.isNull());
             h.push_back(assigned);
         }},
        // A second destroy must neither delete again nor strand the counter.
        {"destroyed twice", 3, [](std::vector<Handle>& h) { h[1].destroy(); }},
        {"every holder destroys", 4,
         [](std::vector<Handle>& h) {
             for (auto& x : h) {
                 x.destroy();
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> deaths{0};
        std::vector<Handle> h{Handle::make(deaths)};
        for (int i = 1; i < c.holders; ++i) {
            h.push_back(h[0]);
        }
        h[0].destroy();
        EXPECT_EQ(deaths, 1);
        EXPECT_EQ(h[0].get(), nullptr);
        for (const auto& x : h) {
            EXPECT_TRUE(x.isNull());
        }
        c.afterDestroy(h);
        // Releasing the handles still left must not delete a second time, which the repeated check
        // of the count shows.
        h.clear();
        EXPECT_EQ(deaths, 1);
    }
}

TEST(SmartPointer, AThrowingDestructorStillCountsAsDeleted) {
    int deaths = 0;
    SmartPointer<Thrower> a(new Thrower(deaths));
    // The exception must not leave reset(), or the test would fail here; the handle still ends up
    // empty.
    a.reset();
    EXPECT_EQ(deaths, 1);
    EXPECT_TRUE(a.isNull());
    EXPECT_EQ(a.get(), nullptr);

    SmartPointer<Thrower> b(new Thrower(deaths));
    SmartPointer<Thrower> c(b);
    // c still holds the object, yet destroy() deletes it at once, taking the shared count from 1
    // to 2, and c reads null despite the throw.
    b.destroy();
    EXPECT_EQ(deaths, 2);
    EXPECT_TRUE(c.isNull());
}

TEST(SmartPointer, EqualsComparesTheObjectPointer) {
    std::atomic<int> deaths{0};
    Handle a = Handle::make(deaths);
    // Same type and same counter but another object, so only the address tells a and b apart.
    Handle b = Handle::make(deaths);
    Handle a2(a);
    EXPECT_TRUE(a.equals(a2));
    EXPECT_FALSE(a.equals(b));
    EXPECT_FALSE(a.equals(Handle()));
    EXPECT_TRUE(Handle().equals(Handle()));
}

TEST(ComparisonPointer, NamesOrderAsUnsignedBytesWithPrefixesFirst) {
    struct Case {
        const char* left;
        const char* right;
        // Only the sign counts: negative when left sorts first, 0 when the names are equal.
        int order;
    };
    // "z" is byte 122 and "\x80" is 128, so z comes first; as signed chars the second would be
    // -128 and the order would flip. "a" (97) follows "B" (66) because case is not folded.
    const Case cases[] = {
        {"A", "AB", -1},   {"AB", "B", -1},     {"A", "B", -1},      {"B", "A", 1},
        {"A", "A", 0},     {"", "A", -1},       {"", "", 0},         {"a", "B", 1},
        {"z", "\x80", -1}, {"\xff", "\x7f", 1}, {"job", "job ", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.left) + " vs " + c.right);
        FakeJob l(c.left, 0);
        FakeJob r(c.right, 0);
        ComparisonPointer<FakeJob> lp(&l);
        ComparisonPointer<FakeJob> rp(&r);
        // The operators order by name while compare() asks the objects. Both jobs have run time 0,
        // so compare() gives 0 below even where the names differ.
        EXPECT_EQ(lp < rp, c.order < 0);
        EXPECT_EQ(lp <= rp, c.order <= 0);
        EXPECT_EQ(lp > rp, c.order > 0);
        EXPECT_EQ(lp > rp, !(lp <= rp));
        EXPECT_EQ(lp >= rp, c.order >= 0);
        EXPECT_EQ(lp == rp, c.order == 0);
        EXPECT_EQ(lp != rp, c.order != 0);
        EXPECT_EQ(lp.compare(rp), 0);  // same run time
    }
}

TEST(ComparisonPointer, CompareUsesTheObjectsOwnOrderAndNullsComeFirst) {
    // Name and run time point in opposite ways: by name "z" would come after "a", by run time 10
    // comes before 20. A compare() that used names would give 1 for the first case instead of -1.
    FakeJob early("z", 10);
    FakeJob late("a", 20);
    ComparisonPointer<FakeJob> e(&early);
    ComparisonPointer<FakeJob> l(&late);
    ComparisonPointer<FakeJob> none;
    const struct {
        // References to the locals above, so the table makes no further copies of the pointers.
        const ComparisonPointer<FakeJob>& left;
        const ComparisonPointer<FakeJob>& right;
        int expected;
    } cases[] = {
        {e, l, -1}, {l, e, 1}, {e, e, 0}, {none, e, -1}, {e, none, 1}, {none, none, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.left.compare(c.right), c.expected);
    }
    // Null comes first for the name operators too, and two nulls are equal.
    EXPECT_TRUE(none < e);
    EXPECT_TRUE(none == ComparisonPointer<FakeJob>());
}

TEST(ComparisonPointer, SetAssignResetAndAccess) {
    FakeJob job("j", 1);
    ComparisonPointer<FakeJob> p;
    EXPECT_TRUE(p.isNull());
    // set() returns the pointer itself, so calls can be chained.
    EXPECT_EQ(&p.set(&job), &p);
    EXPECT_FALSE(p.isNull());
    EXPECT_EQ(p.get(), &job);
    EXPECT_EQ(p->getName(), "j");
    EXPECT_EQ(&*p, &job);
    EXPECT_EQ(static_cast<FakeJob*>(p), &job);
    ComparisonPointer<FakeJob> q;
    q = p;
    EXPECT_TRUE(q.equals(p));
    // Resetting q neither touches p nor deletes the job, which lives on the stack.
    q.reset();
    EXPECT_TRUE(q.isNull());
    EXPECT_FALSE(q.equals(p));
}

TEST(SmartComparisonPointer, CopiesCompareEqualToTheirSource) {
    std::atomic<int> deaths{0};
    JobHandle a = JobHandle::make("hello", 5, &deaths);
    JobHandle b(a);
    JobHandle c;
    c = a;
    // Walks over addresses, because handles copied into the list would be further holders and keep
    // the job alive past the resets below.
    for (const JobHandle* x : {&b, &c}) {
        EXPECT_TRUE(*x == a);
        EXPECT_EQ(x->compare(a), 0);
        EXPECT_TRUE(x->equals(a));
        EXPECT_EQ(x->get(), a.get());
        EXPECT_EQ((*x)->getName(), "hello");
    }
    a.reset();
    b.reset();
    c.reset();
    EXPECT_EQ(deaths, 1);
}

TEST(SmartComparisonPointer, ResetAndDestroyClearBothParts) {
    std::atomic<int> deaths{0};
    // The last two go through a reference to one base only. They must still empty the other part
    // and delete the job, or one half would be left pointing at a dead object.
    const std::vector<std::function<void(JobHandle&)>> clear = {
        [](JobHandle& h) { h.reset(); },
        [](JobHandle& h) { h.destroy(); },
        [](JobHandle& h) { static_cast<ComparisonPointer<FakeJob>&>(h).reset(); },
        [](JobHandle& h) { static_cast<SmartPointer<FakeJob>&>(h).destroy(); },
    };
    for (std::size_t i = 0; i < clear.size(); ++i) {
        JobHandle h = JobHandle::make("x", 1, &deaths);
        clear[i](h);
        EXPECT_TRUE(h.isNull()) << i;
        EXPECT_TRUE(static_cast<ComparisonPointer<FakeJob>&>(h).isNull()) << i;
        EXPECT_EQ(h.get(), nullptr) << i;
        // The qualified call asks the comparison base itself, past whatever get() the combined
        // handle offers.
        EXPECT_TRUE(h.ComparisonPointer<FakeJob>::get() == nullptr) << i;
        // The counter is shared by all passes, so pass i ends at i + 1: one deletion each.
        EXPECT_EQ(deaths, static_cast<int>(i) + 1) << i;
    }
}

// A job destroyed through another handle reads as null through either base,
// and comparing it never reaches the dead job (the sanitizer build would see that).
TEST(SmartComparisonPointer, AJobDestroyedElsewhereIsNull) {
    std::atomic<int> deaths{0};
    JobHandle owner = JobHandle::make("gone", 1, &deaths);
    JobHandle holder(owner);
    JobHandle other(new FakeJob("alive", 0));
    owner.destroy();
    EXPECT_EQ(deaths, 1);
    EXPECT_TRUE(holder.isNull());
    EXPECT_TRUE(static_cast<const ComparisonPointer<FakeJob>&>(holder).isNull());
    EXPECT_TRUE(static_cast<const SmartPointer<FakeJob>&>(holder).isNull());
    // The dead job had run time 1 against 0, which would give 1; -1 shows that it was compared as
    // null. Likewise "gone" sorts after "alive", so the less-than below holds only for a null.
    EXPECT_EQ(holder.compare(other), -1);
    EXPECT_TRUE(holder < other);
    EXPECT_FALSE(holder == other);
    JobHandle copy(holder);
    EXPECT_TRUE(copy.isNull());
}

TEST(SmartComparisonPointer, TheComparisonPartCanBeRepointedAlone) {
    std::atomic<int> deaths{0};
    // Not counted and never owned by h, so it must stay alive while the comparison part points at
    // it. Only "own" adds to deaths.
    FakeJob stranger("stranger", 9);
    JobHandle h = JobHandle::make("own", 1, &deaths);
    JobHandle same(h);
    ComparisonPointer<FakeJob>& cmp = h;
    cmp.set(&stranger);
    EXPECT_EQ(h->getName(), "own");  // access goes to the counted object
    EXPECT_EQ(cmp->getName(), "own");
    EXPECT_TRUE(h.equals(static_cast<const SmartPointer<FakeJob>&>(same)));  // same counted object
    EXPECT_FALSE(h.equals(same));                                            // different comparison parts
    // The comparison parts decide: run time 9 against 1 gives 1, though both handles count the
    // same object.
    EXPECT_EQ(h.compare(same), 1);                                           // stranger runs later
    // Assigning through the base reference replaces only the comparison part, which brings h back
    // in line with same.
    cmp = ComparisonPointer<FakeJob>(same.get());
    EXPECT_TRUE(h.equals(same));
    h.reset();
    same.reset();
    EXPECT_EQ(deaths, 1);
}

namespace {

// Copy, assign, release and destroy of one object's handles racing on several
// threads: the object must die exactly once per round, no holder may touch a
// freed counter (the ThreadSanitizer and AddressSanitizer builds watch), and
// the counter must be freed (their leak checker watches).
template <class H, class Make>
void stress(const char* plan, const std::function<void(int, H&)>& act, Make make) {
    SCOPED_TRACE(plan);
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    std::atomic<int> deaths{0};
    // Slot t belongs to thread t between the two barrier waits of a round, and to the main thread
    // outside them. That handover is why the slots need no lock.
    std::vector<H> slots(kThreads);
    // The extra place is the main thread's. The first wait of a round starts the actions once all
    // slots are filled, the second ends it once all are released. Both sides must wait equally
    // often, or the test hangs.
    std::barrier sync(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                sync.arrive_and_wait();
                act(t, slots[t]);
                // Drops whatever the action left in the slot, so that nothing holds the object
                // when the round ends.
                slots[t].reset();
                sync.arrive_and_wait();
            }
        });
    }
    for (int r = 0; r < kRounds; ++r) {
        H first = make(deaths);
        for (auto& s : slots) {
            s = first;
        }
        // Without this the main thread would remain a holder, and the last release would never
        // happen in the racing threads.
        first.reset();
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        // deaths runs on over the rounds, so after round 0 it must be 1 and after round 299 it
        // must be 300. A missed or double deletion shows in the round where it happens.
        ASSERT_EQ(deaths, r + 1) << "round " << r;
    }
    for (auto& th : threads) {
        th.join();
    }
}

template <class H>
std::vector<std::pair<const char*, std::function<void(int, H&)>>> plans() {
    // Each action gets the thread's number and that thread's own slot. It may touch no other slot,
    // as the threads run it at the same time.
    return {
        {"every thread lets go",
         [](int, H& mine) {
             // The thread's share passes from mine to copy to other, so the count rises and falls
             // while the other threads do the same. The last one out deletes.
             H copy(mine);
             mine.reset();
             H other;
             other = copy;
             copy.reset();
         }},
        {"one thread destroys while others copy",
         [](int t, H& mine) {
             // Taken before the destroy, so thread 0 can check that a handle it did not call
             // destroy() on reads null as well.
             H copy(mine);
             if (t == 0) {
                 mine.destroy();
                 EXPECT_TRUE(copy.isNull());
             } else {
                 // The source may be alive or already destroyed at this moment. Either answer is
                 // valid, so the result is not checked.
                 H more(copy);
                 more = mine;
                 (void)more.isNull();
             }
         }},
        {"every thread destroys",
         [](int, H& mine) {
             H copy(mine);
             copy.destroy();
             // Holds whichever thread did the deleting: once destroy() has returned, the object
             // must read as null through the other handles too. The second destroy then meets a
             // dead object.
             EXPECT_TRUE(mine.isNull());
             mine.destroy();
         }},
        {"half destroy, half release",
         [](int t, H& mine) {
             // With four threads, 0 and 2 destroy while 1 and 3 copy and release, so a forced
             // deletion can meet the release of a last share.
             if (t % 2 == 0) {
                 mine.destroy();
             } else {
                 H copy(mine);
                 mine.reset();
                 H again(copy);
             }
         }},
    };
}

}  // namespace

TEST(SmartPointer, CopyReleaseAndDestroyRaceSafelyAcrossThreads) {
    for (const auto& [name, act] : plans<Handle>()) {
        // Returns the round's first handle; stress() copies it into every slot and then drops it.
        stress<Handle>(name, act, [](std::atomic<int>& deaths) { return Handle::make(deaths); });
    }
}

TEST(SmartComparisonPointer, CopyReleaseAndDestroyRaceSafelyAcrossThreads) {
    for (const auto& [name, act] : plans<JobHandle>()) {
        stress<JobHandle>(name, act,
                          [](std::atomic<int>& deaths) { return JobHandle::make("job", 0, &deaths); });
    }
}
