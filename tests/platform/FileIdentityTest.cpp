// Which file an open handle holds and which a name stands for.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include "platform/FileHandle.h"
#include "platform/FileIdentity.h"
#include "support/TestDir.h"

using Vexaro::Platform::FileHandle;
using Vexaro::Platform::FileIdentity;

TEST(FileIdentity, AnOpenHandleKeepsTheFileItOpenedWhileTheNameMovesOn) {
    VexaroTest::TestDir dir;
    const std::string path = dir / "f", link = dir / "link";
    VexaroTest::writeFile(path, "abcdef");
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    FileHandle h;
    FileIdentity opened;
    ASSERT_EQ(h.open(path, {}, opened), 0);
    EXPECT_EQ(opened.size, 6u);
    FileIdentity named, throughLink, linkItself;
    ASSERT_EQ(FileIdentity::ofEntry(path, named), 0);
    ASSERT_EQ(FileIdentity::of(link, throughLink), 0);
    ASSERT_EQ(FileIdentity::ofEntry(link, linkItself), 0);
    EXPECT_TRUE(named.sameFile(opened));
    EXPECT_TRUE(throughLink.sameFile(opened));
    EXPECT_FALSE(linkItself.sameFile(opened));

    // Replaced by rename: the name now stands for another file, the handle still reads the old one.
    VexaroTest::writeFile(path + ".new", "XYZ");
    std::filesystem::rename(path + ".new", path);
    ASSERT_EQ(FileIdentity::ofEntry(path, named), 0);
    EXPECT_FALSE(named.sameFile(opened));
    char buf[8];
    std::size_t got = 0;
    ASSERT_EQ(h.readAt(buf, sizeof buf, 2, got), 0);
    EXPECT_EQ(std::string(buf, got), "cdef");
    // A read at an offset leaves the position where it was.
    ASSERT_EQ(h.read(buf, sizeof buf, got), 0);
    EXPECT_EQ(std::string(buf, got), "abcdef");

    std::filesystem::remove(path);
    EXPECT_EQ(FileIdentity::ofEntry(path, named), ENOENT);
}

TEST(FileIdentity, AVersionIsTheFileWithItsSizeAndModificationTime) {
    VexaroTest::TestDir dir;
    const std::string path = dir / "f";
    VexaroTest::writeFile(path, "abcdef");
    const struct timespec times[2] = {{1'000'000'000, 0}, {1'234'567'890, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    FileHandle h;
    FileIdentity opened, named;
    ASSERT_EQ(h.open(path, {}, opened), 0);
    ASSERT_EQ(FileIdentity::ofEntry(path, named), 0);
    EXPECT_EQ(opened.modified, 1'234'567'890'123'456'789);
    EXPECT_TRUE(named.sameVersion(opened));

    // Rewritten in place: the same file, another version.
    const struct timespec later[2] = {{1'000'000'000, 0}, {1'234'567'890, 123'456'790}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
    ASSERT_EQ(FileIdentity::ofEntry(path, named), 0);
    EXPECT_TRUE(named.sameFile(opened));
    EXPECT_FALSE(named.sameVersion(opened));
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    VexaroTest::writeFile(path, "abcdefg");
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    ASSERT_EQ(FileIdentity::ofEntry(path, named), 0);
    EXPECT_FALSE(named.sameVersion(opened));
}

// What a hang check compares: a write that leaves the last-write time as it
// was, to the nanosecond (a writer whose clock was set back), still shows in
// the change time, which only the kernel sets; a look that writes nothing does
// not. Handles and names see the same.
TEST(FileIdentity, AWriteThatPutsTheLastWriteTimeBackStillShows) {
    VexaroTest::TestDir dir;
    const std::string path = dir / "beat";
    VexaroTest::writeFile(path, "beat\n");
    const struct timespec times[2] = {{1'000'000'000, 0}, {1'234'567'890, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    FileIdentity before, after, opened;
    ASSERT_EQ(FileIdentity::of(path, before), 0);
    EXPECT_NE(before.changed, 0);
    FileHandle h;
    ASSERT_EQ(h.open(path, {}, opened), 0);
    EXPECT_TRUE(opened.untouchedSince(before));
    ASSERT_EQ(FileIdentity::of(path, after), 0);
    EXPECT_TRUE(after.untouchedSince(before));

    // The kernel's clock may tick coarsely: written again until it has moved
    // on, within a bound.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        VexaroTest::writeFile(path, "beat\n");
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        ASSERT_EQ(FileIdentity::of(path, after), 0);
    } while (after.changed == before.changed && std::chrono::steady_clock::now() < giveUp);
    EXPECT_TRUE(after.sameVersion(before));
    EXPECT_FALSE(after.untouchedSince(before));
}
