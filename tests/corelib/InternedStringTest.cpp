#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corelib/InternedString.h"

using namespace VexaroCorelib;

namespace {

// The pools are process-wide: tests compare indices with each other, never with
// fixed numbers, and count on a fresh process (ctest runs every case in one of
// its own), so that the free list starts empty.

TEST(InternedString, EqualTextsShareOneEntry) {
    InternedString a, b;
    a.assign(std::string("share-1"));
    b.assign(std::string("share-1"));
    EXPECT_EQ(a.index(), b.index());
    EXPECT_EQ(a.length(), 7u);
    a.release();
    EXPECT_EQ(a.index(), InternedString::noIndex);
    EXPECT_EQ(a.length(), 0u);
    EXPECT_EQ(a.text(), "");
    EXPECT_EQ(b.text(), "share-1");  // the other reference keeps it
    InternedString c;
    c.assign(std::string("share-1"));
    EXPECT_EQ(c.index(), b.index());
    b.release();
    c.release();
}

TEST(InternedString, ReleasedIndicesAreReusedOldestFirst) {
    InternedString a, b, c;
    a.assign(std::string("recycle-a"));
    b.assign(std::string("recycle-b"));
    c.assign(std::string("recycle-c"));
    const std::uint32_t ia = a.index(), ib = b.index(), ic = c.index();
    EXPECT_NE(ia, ib);
    EXPECT_NE(ib, ic);
    b.release();
    a.release();
    InternedString d, e, f;
    d.assign(std::string("recycle-d"));
    e.assign(std::string("recycle-e"));
    f.assign(std::string("recycle-f"));
    EXPECT_EQ(d.index(), ib);
    EXPECT_EQ(e.index(), ia);
    EXPECT_NE(f.index(), ia);
    EXPECT_NE(f.index(), ib);
    EXPECT_NE(f.index(), ic);
    // Assigning a new text gives up the old one first, so its index can be the one taken.
    InternedString g;
    g.assign(std::string("recycle-g"));
    const std::uint32_t ig = g.index();
    g.assign(std::string("recycle-h"));
    EXPECT_EQ(g.index(), ig);
    EXPECT_EQ(g.text(), "recycle-h");
    for (InternedString* h : {&c, &d, &e, &f, &g}) h->release();
}

TEST(InternedString, NarrowAndWidePoolsAreSeparate) {
    InternedString n, w;
    n.assign(std::string("pools"));
    w.assign(std::u16string(u"pools"));
    EXPECT_FALSE(n.isWide());
    EXPECT_TRUE(w.isWide());
    EXPECT_EQ(n.text(), "pools");
    EXPECT_EQ(n.wideText(), u"");
    EXPECT_EQ(w.wideText(), u"pools");
    EXPECT_EQ(w.text(), "");
    EXPECT_EQ(w.length(), 5u);
    // A wide release recycles into the wide pool only.
    const std::uint32_t iw = w.index();
    w.release();
    InternedString n2;
    n2.assign(std::string("pools-other"));  // a new narrow text takes nothing from the wide free list
    InternedString w2;
    w2.assign(std::u16string(u"pools-wide-other"));
    EXPECT_EQ(w2.index(), iw);
    // Reassigning moves a handle from one pool to the other.
    n.assign(std::u16string(u"\u00e9t\u00e9"));
    EXPECT_TRUE(n.isWide());
    EXPECT_EQ(n.wideText(), u"\u00e9t\u00e9");
    EXPECT_EQ(n.length(), 3u);
    for (InternedString* h : {&n, &n2, &w2}) h->release();
}

TEST(InternedString, ReleasingNothingChangesNothing) {
    InternedString empty;
    empty.release();
    EXPECT_EQ(empty.index(), InternedString::noIndex);
    EXPECT_EQ(empty.text(), "");
    EXPECT_EQ(empty.wideText(), u"");
    InternedString keep;
    keep.assign(std::string("nothing-kept"));
    const std::uint32_t index = keep.index();
    empty.release();
    InternedString next;
    next.assign(std::string("nothing-next"));
    EXPECT_NE(next.index(), index);
    EXPECT_EQ(keep.text(), "nothing-kept");
    keep.release();
    next.release();
}

TEST(InternedString, ACopyHoldsAReferenceOfItsOwn) {
    InternedString original;
    original.assign(std::string("copied-text"));
    InternedString copy(original);
    InternedString assigned;
    assigned = original;
    const std::uint32_t index = original.index();
    original.release();
    copy.release();
    // Two references are gone, one is left: the entry stays and its index is not handed out.
    EXPECT_EQ(assigned.text(), "copied-text");
    InternedString other;
    other.assign(std::string("copied-other"));
    EXPECT_NE(other.index(), index);
    assigned.release();
    InternedString reuse;
    reuse.assign(std::string("copied-reuse"));
    EXPECT_EQ(reuse.index(), index);
    other.release();
    reuse.release();
}

TEST(InternedString, AssignmentKeepsReferencesBalanced) {
    InternedString a, b;
    a.assign(std::string("balance-a"));
    b.assign(std::string("balance-b"));
    const std::uint32_t ib = b.index();
    a = a;  // self-assignment keeps the one reference
    EXPECT_EQ(a.text(), "balance-a");
    b = a;  // b's old text had only b: it goes
    EXPECT_EQ(b.text(), "balance-a");
    InternedString c;
    c.assign(std::string("balance-c"));
    EXPECT_EQ(c.index(), ib);
    // A move hands the reference over.
    InternedString moved(std::move(a));
    EXPECT_EQ(a.index(), InternedString::noIndex);
    EXPECT_EQ(moved.text(), "balance-a");
    c = std::move(moved);
    EXPECT_EQ(moved.index(), InternedString::noIndex);
    EXPECT_EQ(c.text(), "balance-a");
    b.release();
    EXPECT_EQ(c.text(), "balance-a");
    c.release();
}

TEST(InternedString, AssigningItsOwnTextKeepsIt) {
    InternedString h;
    h.assign(std::string("own-text"));
    h.assign(h.text());  // the only reference: releasing first would free what is being assigned
    EXPECT_EQ(h.text(), "own-text");
    EXPECT_EQ(h.length(), 8u);
    h.assign(std::u16string(u"own-wide"));
    h.assign(h.wideText());
    EXPECT_EQ(h.wideText(), u"own-wide");
    h.release();
}

TEST(InternedString, TwoThreadsShareThePools) {
    constexpr int rounds = 20000;
    const auto work = [](int seed) {
        const std::string shared[] = {"stress-a", "stress-b", "stress-c"};
        const std::u16string wide[] = {u"stress-a", u"stress-w"};
        InternedString held;
        for (int i = 0; i < rounds; ++i) {
            InternedString h;
            const std::string& s = shared[(i + seed) % 3];
            h.assign(s);
            InternedString copy(h);
            if (h.text() != s || copy.text() != s) ADD_FAILURE() << "lost " << s;
            held = copy;
            h.release();
            copy.release();
            if (held.text() != s) ADD_FAILURE() << "lost held " << s;
            InternedString w;
            w.assign(wide[i % 2]);
            if (w.wideText() != wide[i % 2]) ADD_FAILURE() << "lost wide";
            w.assign(w.wideText());
            w.release();
            // A text of its own: created and freed each round, so indices recycle under contention.
            InternedString mine;
            mine.assign("stress-own-" + std::to_string(seed) + "-" + std::to_string(i % 7));
            if (mine.length() == 0) ADD_FAILURE();
            mine.release();
        }
        held.release();
    };
    std::thread t1(work, 0);
    std::thread t2(work, 1);
    t1.join();
    t2.join();
    InternedString after;
    after.assign(std::string("stress-a"));
    EXPECT_EQ(after.text(), "stress-a");
    after.release();
}

}  // namespace
