/*
 * Path strings are rewritten in place and compared with tables of inputs and results: separators
 * and dot parts folded, environment references expanded, then the full chain in canonicalPath. The
 * expansion cases read the real process environment, so they set or remove their variables before
 * the first call. File sizes are checked on entries of different kinds, most of them in a
 * temporary directory.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "corelib/PathUtils.h"
#include "platform/Environment.h"
#include "support/TestDir.h"

using namespace VexaroCorelib;
using VexaroTest::TestDir;

namespace {

struct PathCase {
    std::string in;
    std::string want;
};

TEST(PathUtils, NormalizeFoldsDotsAndSeparatorRuns) {
    // "c:/dir/./sub/../file" loses ".", and ".." takes "sub" with it. A ".." with nothing left to
    // take stays: "a\..\..\b" uses up a and keeps one "..". A doubled separator survives in front
    // of a server name, but not further in.
    const std::vector<PathCase> cases = {
        {"", ""},
        {"\\", "\\"},
        {"/", "\\"},
        {"c:/dir/./sub/../file", "c:\\dir\\file"},
        {"c:\\dir\\\\sub\\", "c:\\dir\\sub\\"},
        {"\\\\server\\share\\..\\x", "\\\\server\\x"},
        {"//server/share", "\\\\server\\share"},
        {"\\\\", "\\"},
        {"..\\..\\a", "..\\..\\a"},
        {"a\\..\\..\\b", "..\\b"},
        {"\\a\\..\\..", "\\.."},
        {"c:\\..\\x", "x"},  // a drive is a part like any other
        {".", ""},
        {".\\a\\.", "a"},
        {"a\\b\\..\\", "a\\"},
        {"\\\\\\x", "\\\\x"},
    };
    for (const PathCase& c : cases) {
        std::string p = c.in;
        // The result is the caller's own string by reference, not a new one.
        EXPECT_EQ(&normalizePath(p), &p);
        EXPECT_EQ(p, c.want) << c.in;
    }
}

TEST(PathUtils, ReferencesExpandFromTheEnvironment) {
    ASSERT_TRUE(Vexaro::Platform::setEnv("VXCL_DIR", "C:\\data"));
    ASSERT_TRUE(Vexaro::Platform::setEnv("VXCL_SUB", "logs"));
    ASSERT_TRUE(Vexaro::Platform::setEnv("VXCL_PCT", "%VXCL_SUB%"));
    ASSERT_TRUE(Vexaro::Platform::setEnv("VXCL_EMPTY", ""));
    ::unsetenv("VXCL_MISSING");
    // A $ reference ends at the separator after it, a % reference at the next %. Unresolved
    // references stay as written, while a variable set to empty vanishes.
    const std::vector<PathCase> cases = {
        {"%VXCL_DIR%/x", "C:\\data\\x"},
        {"%VXCL_DIR%%VXCL_SUB%", "C:\\datalogs"},
        {"%vxcl_sub%", "logs"},  // names ignore case, as they did on the original system
        {"%VXCL_MISSING%VXCL_SUB%", "%VXCL_MISSING%VXCL_SUB%"},  // the closing % opens nothing
        {"%VXCL_MISSING%%VXCL_SUB%", "%VXCL_MISSING%logs"},
        {"%VXCL_MISSING%x%VXCL_SUB%", "%VXCL_MISSING%xlogs"},
        {"a%%b", "a%%b"},
        {"%VXCL_SUB", "%VXCL_SUB"},
        {"%VXCL_PCT%", "%VXCL_SUB%"},  // an inserted value is not scanned again
        {"%VXCL_EMPTY%x", "x"},
        {"$VXCL_DIR\\x", "C:\\data\\x"},
        {"$VXCL_SUB/$VXCL_SUB\\", "logs\\logs\\"},
        {"$VXCL_SUB", "$VXCL_SUB"},  // never expanded without a following separator
        {"$VXCL_MISSING\\$VXCL_SUB\\", "$VXCL_MISSING\\logs\\"},
        {"$\\x", "$\\x"},
        {"/C:", "C:"},
        {"\\c:", "C:"},
        {"\\??", ""},
        {"\\?\?\\x", "\\?\?\\x"},
        {"/SystemRoot/x", "\\SystemRoot\\x"},
        {"", ""},
    };
    for (const PathCase& c : cases) {
        std::string p = c.in;
        EXPECT_EQ(&expandPathReferences(p), &p);
        EXPECT_EQ(p, c.want) << c.in;
    }
}

TEST(PathUtils, TheWindowsDirectoryIsSystemRootWhenSet) {
    ::unsetenv("SystemRoot");
    ::unsetenv("SYSTEMROOT");
    std::string p = "\\SystemRoot";
    EXPECT_EQ(expandPathReferences(p), "\\SystemRoot");  // no Windows directory: unchanged
    ASSERT_TRUE(Vexaro::Platform::setEnv("SystemRoot", "C:\\WINDOWS"));
    // Lower case and a forward slash still match \SystemRoot.
    p = "/systemroot";
    EXPECT_EQ(expandPathReferences(p), "C:\\WINDOWS");
}

TEST(PathUtils, CanonicalPathRunsEveryStepAndKeepsBackslashes) {
    // The value ends in a slash, and expansion has to come before folding: "d:/base//../other/./f"
    // becomes "d:\other\f". Folding first would let ".." remove the reference itself.
    ASSERT_TRUE(Vexaro::Platform::setEnv("VXCL_ROOT", "d:/base/"));
    const std::vector<PathCase> cases = {
        {"c:/dir/./sub/../file", "c:\\dir\\file"},
        {"%VXCL_ROOT%/../other/./f", "d:\\other\\f"},
        {"\\\\host\\share\\a\\..", "\\\\host\\share"},
        {"/tmp/x/", "\\tmp\\x\\"},
        {"", ""},
    };
    for (const PathCase& c : cases) {
        std::string p = c.in;
        EXPECT_EQ(&canonicalPath(p), &p);
        EXPECT_EQ(p, c.want) << c.in;
    }
    std::string p = "a/b";
    EXPECT_EQ(longPathName(p), "a\\b");
    p = "//net/x";
    EXPECT_EQ(longPathName(p), "\\\\net\\x");
    // Runs of separators are kept here, unlike in normalizePath.
    EXPECT_EQ(toBackslashes(p = "/a//b/"), "\\a\\\\b\\");
}

TEST(PathUtils, FileSizeOfRegularFilesOnly) {
    TestDir dir;
    VexaroTest::writeFile(dir / "five", "12345");
    VexaroTest::writeFile(dir / "empty", "");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(fileSize(dir / "five"), 5);
    EXPECT_EQ(fileSize(dir / "empty"), 0);
    // 0 stands for a missing file, a directory, a pipe or a device as well as for an empty file,
    // so it does not tell a caller that the file exists.
    EXPECT_EQ(fileSize(dir / "missing"), 0);
    EXPECT_EQ(fileSize(dir.path()), 0);
    EXPECT_EQ(fileSize(dir / "fifo"), 0);  // a blocking open would hang here: no writer ever comes
    EXPECT_EQ(fileSize("/dev/zero"), 0);
}

}  // namespace
