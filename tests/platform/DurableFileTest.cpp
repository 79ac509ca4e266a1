#include "platform/DurableFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "support/TestDir.h"

namespace DF = Vexaro::Platform::DurableFile;
using Vexaro::Platform::UniqueFd;
using VexaroTest::readFile;
using VexaroTest::TestDir;
using VexaroTest::writeFile;

namespace {

std::vector<std::string> durableEntries(const TestDir& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// The files made beside a name on the way must fit the 255 bytes of a name
// whatever the name's own length.
TEST(DurableFileTest, CreateAndReplaceWorkForNamesUpToTheLimit) {
    for (std::size_t length : {10u, 238u, 239u, 250u, 255u}) {
        SCOPED_TRACE(length);
        TestDir dir;
        const std::string base(length, 'x');
        const std::string path = dir / base;
        UniqueFd held;
        ASSERT_EQ(DF::createExclusive(path, "one\n", held), 0);
        EXPECT_TRUE(held.valid());
        EXPECT_EQ(readFile(path), "one\n");
        UniqueFd other;
        EXPECT_EQ(DF::createExclusive(path, "two\n", other), EEXIST);
        EXPECT_FALSE(other.valid());
        ASSERT_EQ(DF::replaceAtomically(path, "three\n", held), 0);
        EXPECT_EQ(readFile(path), "three\n");
        EXPECT_EQ(durableEntries(dir), std::vector<std::string>{base});
        EXPECT_EQ(DF::removeHeld(path, held), 0);
        EXPECT_TRUE(durableEntries(dir).empty());
    }
}

// A held file cannot be claimed; once let go it can, and the claim removes
// the name only while it still names the file claimed.
TEST(DurableFileTest, ClaimGoesToOneHolderAndRemovesOnlyTheFileClaimed) {
    TestDir dir;
    const std::string path = dir / "data.lock";
    DF::Claim claimed;
    EXPECT_EQ(DF::claim(path, claimed), ENOENT);

    UniqueFd held;
    ASSERT_EQ(DF::createExclusive(path, "mine\n", held), 0);
    EXPECT_EQ(DF::claim(path, claimed), EWOULDBLOCK);
    // Renewed: the new file is held before it takes the name.
    ASSERT_EQ(DF::replaceAtomically(path, "renewed\n", held), 0);
    EXPECT_EQ(DF::claim(path, claimed), EWOULDBLOCK);
    held.reset();

    ASSERT_EQ(DF::claim(path, claimed), 0);
    EXPECT_TRUE(claimed.locked);
    EXPECT_EQ(claimed.content, "renewed\n");
    // A second claimer waits its turn.
    DF::Claim second;
    EXPECT_EQ(DF::claim(path, second), EWOULDBLOCK);

    // The name passed to another file meanwhile: that one stays.
    std::filesystem::remove(path);
    writeFile(path, "newer\n");
    EXPECT_EQ(DF::removeClaimed(path, claimed), ESTALE);
    EXPECT_EQ(readFile(path), "newer\n");
    ASSERT_EQ(DF::claim(path, second), 0);
    EXPECT_EQ(DF::removeClaimed(path, second), 0);
    EXPECT_EQ(DF::removeClaimed(path, second), ENOENT);
    EXPECT_TRUE(durableEntries(dir).empty());
}

// A name that is not a regular file is never claimed, so never removed: a
// FIFO does not hold up the claim, and no link is followed.
TEST(DurableFileTest, OnlyARegularFileIsClaimed) {
    TestDir dir;
    writeFile(dir / "target", "a lock\n");
    struct Case {
        const char* what;
        int (*make)(const std::string& path, const std::string& dir);
        int error;
    };
    const Case cases[] = {
        {"FIFO", [](const std::string& p, const std::string&) { return ::mkfifo(p.c_str(), 0644); }, ENOTSUP},
        {"socket",
         [](const std::string& p, const std::string&) { return ::mknod(p.c_str(), S_IFSOCK | 0644, 0); },
         ENXIO},
        {"directory", [](const std::string& p, const std::string&) { return ::mkdir(p.c_str(), 0755); },
         ENOTSUP},
        {"link",
         [](const std::string& p, const std::string& d) {
             return ::symlink((d + "/target").c_str(), p.c_str());
         },
         ELOOP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir / "data.lock";
        ASSERT_EQ(c.make(path, dir.path()), 0);
        DF::Claim claimed;
        EXPECT_EQ(DF::claim(path, claimed), c.error);
        EXPECT_FALSE(claimed.fd.valid());
        EXPECT_EQ(DF::removeClaimed(path, claimed), EBADF);
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
        std::filesystem::remove(path);
    }
    EXPECT_EQ(readFile(dir / "target"), "a lock\n");
}

// What a killed writer leaves beside a long name carries the cut-short form
// of the name; it is removed once old, and so is the full form of a short
// name, while names that only look alike stay.
TEST(DurableFileTest, LeftoversAreRemovedInBothFormsOnceOld) {
    TestDir dir;
    const std::int64_t real = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    const std::string longBase(250, 'l');
    const std::string stem = longBase.substr(0, 255 - 17);
    const std::string shortBase = "data.lock";
    const std::vector<std::string> leftovers = {stem + ".0123456789abcdef", shortBase + ".fedcba9876543210"};
    const std::vector<std::string> others = {
        stem.substr(1) + ".0123456789abcdef",      stem + ".0123456789ABCDEF",
        stem.substr(0, 200) + ".0123456789abcdef", shortBase + ".0123456789abcde",
        longBase,
    };
    for (const auto& f : leftovers) writeFile(dir / f, "killed half-way");
    for (const auto& f : others) writeFile(dir / f, "not a leftover");

    Vexaro::Platform::SimulatedClock clock(real * 1000);
    Vexaro::Platform::ScopedClock useClock(clock);
    for (const std::string& base : {longBase, shortBase}) EXPECT_EQ(DF::removeLeftovers(dir / base, 30), 0);
    for (const auto& f : leftovers) EXPECT_TRUE(std::filesystem::exists(dir / f)) << "young: " << f.size();

    clock.setWall((real + 40) * 1000);
    for (const std::string& base : {longBase, shortBase}) EXPECT_EQ(DF::removeLeftovers(dir / base, 30), 0);
    for (const auto& f : leftovers) EXPECT_FALSE(std::filesystem::exists(dir / f)) << f.size();
    for (const auto& f : others) EXPECT_TRUE(std::filesystem::exists(dir / f)) << f.size();
}
