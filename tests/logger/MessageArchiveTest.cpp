/*
 * Drives MessageArchive through check, find and size with times the tests make up, so expiry can
 * be tried without waiting. Each test builds its own archive, so nothing carries over between
 * tests. Inside a test the order of the check calls matters, because one call may add, count,
 * release or drop entries that later lines look at. The expected verdicts follow from comparing
 * the time offsets with the period handed to check.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/DateTime.h"
#include "logger/engine/MessageArchive.h"

using namespace Vexaro;

namespace {

constexpr std::time_t START = 1'700'000'000;
// Offsets and periods are both in seconds, so an entry made at at(0) with period p expires exactly
// at at(p).
DateTime at(std::time_t offset) { return DateTime(START + offset); }

using Verdict = MessageArchive::Verdict;

TEST(MessageArchiveTest, RepeatsWithinThePeriodAreCountedThenReleasedOnce) {
    MessageArchive archive;
    const std::string key = "(1.05.14):sjob\x1A";
    const std::int32_t day = MessageArchive::WARNING_PERIOD;
    // The steps share one archive and must run in this order. The count is the number of repeats
    // held back so far, so the release at day reports the 2 from offsets 1 and day - 1.
    const struct {
        std::time_t offset;
        Verdict verdict;
        std::int32_t count;
    } steps[] = {
        {0, Verdict::Archived, 0},
        {1, Verdict::Suppressed, 1},
        {day - 1, Verdict::Suppressed, 2},
        // Expiry that is not later than now no longer suppresses.
        {day, Verdict::Released, 2},
        // The release does not archive again: the next repeat starts afresh.
        {day + 1, Verdict::Archived, 0},
        {day + 2, Verdict::Suppressed, 1},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.offset);
        const auto outcome = archive.check(key, day, at(s.offset));
        EXPECT_EQ(outcome.verdict, s.verdict);
        EXPECT_EQ(outcome.count, s.count);
    }
}

TEST(MessageArchiveTest, AMessageThatOnlyRecursAfterItsExpiryIsReleasedWithCountZero) {
    MessageArchive archive;
    archive.check("k", MessageArchive::ERROR_PERIOD, at(0));
    // No repeat came before the expiry, so there is nothing to count. The release also removes the
    // entry, as the find below shows.
    const auto outcome =
        archive.check("k", MessageArchive::ERROR_PERIOD, at(MessageArchive::ERROR_PERIOD + 5));
    EXPECT_EQ(outcome.verdict, Verdict::Released);
    EXPECT_EQ(outcome.count, 0);
    EXPECT_FALSE(archive.find("k").has_value());
}

TEST(MessageArchiveTest, KeysAreComparedWhole) {
    MessageArchive archive;
    // The keys differ in one part at a time, and some are prefixes of others: the fifth begins the
    // first, and the first begins the last.
    const std::string keys[] = {"(1.05.14):sa\x1A",
                                "(1.05.14):sb\x1A",
                                "(1.03.14):sa\x1A",
                                "(2.05.14):sa\x1A",
                                "(1.05.14):",
                                "(1.05.14):sa\x1A"
                                "sb\x1A"};
    // If two keys were taken for one, the later of them would be Suppressed here. The second loop
    // then shows that each key has a live entry of its own.
    for (const auto& k : keys) EXPECT_EQ(archive.check(k, 100, at(0)).verdict, Verdict::Archived) << k;
    for (const auto& k : keys) EXPECT_EQ(archive.check(k, 100, at(1)).verdict, Verdict::Suppressed) << k;
}

TEST(MessageArchiveTest, ANewEntryPurgesEveryExpiredOne) {
    MessageArchive archive;
    archive.check("short", 10, at(0));
    archive.check("long", 1000, at(0));
    archive.check("shorter", 5, at(0));
    ASSERT_EQ(archive.size(), 3u);
    // A repeat of a live entry purges nothing.
    archive.check("long", 1000, at(20));
    EXPECT_EQ(archive.size(), 3u);
    // At 20 the entries with periods 10 and 5 have expired and the one with 1000 has not, so the
    // size goes from 3 to 1 and then to 2.
    archive.check("new", 10, at(20));
    EXPECT_EQ(archive.size(), 2u);
    EXPECT_TRUE(archive.find("long").has_value());
    EXPECT_TRUE(archive.find("new").has_value());
    EXPECT_FALSE(archive.find("short").has_value());
}

TEST(MessageArchiveTest, AtTheCapTheEntryThatExpiresFirstIsDropped) {
    MessageArchive archive(3);
    archive.check("a", 300, at(0));  // expires at 300
    archive.check("b", 100, at(0));  // expires first
    archive.check("c", 200, at(0));
    // Nothing has expired at 1, so a purge frees no room and the cap of 3 has to push out a live
    // entry.
    archive.check("d", 400, at(1));
    EXPECT_EQ(archive.size(), 3u);
    EXPECT_FALSE(archive.find("b").has_value());
    // The dropped message is logged again; the others stay suppressed.
    EXPECT_EQ(archive.check("a", 300, at(2)).verdict, Verdict::Suppressed);
    // Check c before b: archiving b again fills the archive and drops c.
    EXPECT_EQ(archive.check("c", 200, at(2)).verdict, Verdict::Suppressed);
    EXPECT_EQ(archive.check("b", 100, at(2)).verdict, Verdict::Archived);
    // That pushed out c (expiry 200), the earliest left.
    EXPECT_FALSE(archive.find("c").has_value());
    EXPECT_EQ(archive.size(), 3u);
}

TEST(MessageArchiveTest, ManyDistinctMessagesNeverGrowPastTheCap) {
    MessageArchive archive(50);
    // Offsets stay within 0 to 6 and the period is 3600, so no entry expires and only the cap can
    // hold the size down.
    for (int i = 0; i < 1000; ++i) archive.check("m" + std::to_string(i), 3600, at(i % 7));
    EXPECT_EQ(archive.size(), 50u);
}

TEST(MessageArchiveTest, OnlyWarningsAndErrorsHaveAPeriod) {
    // The index is the severity: 1 gives a day, 2 gives six hours, and 0 means the message has no
    // period.
    const std::int32_t expected[] = {0, 86400, 21600, 0, 0, 0, 0};
    for (int severity = 0; severity < 7; ++severity) {
        EXPECT_EQ(MessageArchive::periodOf(severity), expected[severity]) << severity;
    }
    EXPECT_EQ(MessageArchive::periodOf(-1), 0);
}

TEST(MessageArchiveTest, TheExpiryIsKeptForLookups) {
    MessageArchive archive;
    archive.check("k", 21600, at(0));
    archive.check("k", 21600, at(3));
    const auto entry = archive.find("k");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->key, "k");
    // The repeat at 3 raises the count but does not extend the expiry, which stays at 21600 and
    // does not move to 21603.
    EXPECT_EQ(entry->expiry.getSeconds(), START + 21600);
    EXPECT_EQ(entry->count, 1);
}

}  // namespace
