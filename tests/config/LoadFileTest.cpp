#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ReaderFixture.h"
#include "support/TestDir.h"

using namespace Vexaro;
using VexaroTest::Message;
using VexaroTest::ReaderFixture;
using VexaroTest::TestDir;

namespace {

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(LoadFile, ReadsTheWholeFile) {
    TestDir dir;
    const std::string path = dir / "main.conf";
    VexaroTest::writeFile(path, "a(String)=x{}\nb()=\"\"{ c(Integer)=3{} }\n");
    ReaderFixture f;
    f.reader().load(path);
    EXPECT_EQ(f.tree(), "a(String)=[x]{}b()=[]{c(Integer)=[3]{}}");
    EXPECT_TRUE(f.messages().empty());
    const auto debugs = f.debugTexts(2);
    ASSERT_GE(debugs.size(), 2u);
    EXPECT_EQ(debugs[debugs.size() - 2], "ConfReader: Building DOM tree from file \"" + path + "\"...");
    EXPECT_EQ(debugs.back(), "ConfReader: DOM tree built.");
}

// Unreadable files never cost the tree in use.
TEST(LoadFile, MissingFileKeepsThePreviousTree) {
    TestDir dir;
    const std::string path = dir / "main.conf";
    VexaroTest::writeFile(path, "a(String)=x{}");
    ReaderFixture f;
    f.reader().load(path);
    f.log().clear();
    const std::string missing = dir / "gone.conf";
    f.reader().load(missing);
    EXPECT_EQ(f.tree(), "a(String)=[x]{}");
    const auto messages = f.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].id, 1);
    EXPECT_TRUE(
        startsWith(messages[0].params, "s" + missing + "\x1AsFile: File does not exist. (Code: 60.2)"))
        << messages[0].params;
}

TEST(LoadFile, FileBeyondTheSizeCapKeepsThePreviousTree) {
    TestDir dir;
    const std::string path = dir / "main.conf";
    VexaroTest::writeFile(path, "a(String)=x{}");
    ReaderFixture f;
    f.reader().load(path);
    f.log().clear();
    const std::string huge = dir / "huge.conf";
    VexaroTest::writeFile(huge, "b(String)=y{}");
    std::filesystem::resize_file(huge, ConfReader::MAX_FILE_SIZE + 1);  // sparse: costs no disk
    f.reader().load(huge);
    EXPECT_EQ(f.tree(), "a(String)=[x]{}");
    const auto messages = f.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].id, 1);
    EXPECT_TRUE(startsWith(messages[0].params, "s" + huge + "\x1AsFile: ")) << messages[0].params;
}

TEST(LoadFile, SyntaxErrorNamesTheFileAndLine) {
    TestDir dir;
    const std::string path = dir / "main.conf";
    VexaroTest::writeFile(path, "a(String)=x{}\n\nb(String)=\"y\" z");
    ReaderFixture f;
    f.reader().load(path);
    EXPECT_EQ(f.tree(), "a(String)=[x]{}");
    const auto messages = f.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].id, 2);
    EXPECT_TRUE(startsWith(messages[0].params, "s" + path + "\x1As")) << messages[0].params;
    const std::string last = f.debugTexts(1).back();
    EXPECT_EQ(last.substr(last.size() - 9), ", line 3.");
}

}  // namespace
