// Which file an open handle holds and which a name stands for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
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
