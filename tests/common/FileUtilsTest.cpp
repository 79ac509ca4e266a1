/*
 * Runs path and file helpers against tables of inputs and expected outcomes, first on plain text,
 * then on real files, links and directories. The tests that move, remove or create things build a
 * fresh TestDir for each pass, so one case cannot see what another left behind. Direct system
 * calls prepare the disk and check it afterwards, independently of the helpers. Moves and copies
 * run on a simulated clock, so retry waits are measured without real waiting. The working
 * directory and the time zone variable are shared by the whole process, so setting them also
 * reaches code that runs later.
 */
#include "common/FileUtils.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/DateTime.h"
#include "common/FileOps.h"
#include "common/FileStat.h"
#include "common/TimeZoneInfo.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "support/TestDir.h"

using namespace Vexaro;
using VexaroTest::TestDir;
using VexaroTest::readFile;
using VexaroTest::writeFile;

namespace {

// One row for both kinds of function: predicates have their bool turned into "true" or "false", so
// that a single string comparison serves the whole table.
struct PathCase {
    const char* function;
    std::string input;
    std::string expected;
};

// Takes the string by value because some functions edit it in place and others return a new one;
// either way the result ends up in s. A misspelt function name yields a text that no row expects,
// so the row fails instead of passing unnoticed.
std::string applyPathFunction(const std::string& function, std::string s) {
    if (function == "normalizeSeparators") FileUtils::normalizeSeparators(s);
    else if (function == "removeTrailingSeparators") FileUtils::removeTrailingSeparators(s);
    else if (function == "addTrailingSeparator") FileUtils::addTrailingSeparator(s);
    else if (function == "canonicalPath") FileUtils::canonicalPath(s);
    else if (function == "baseName") s = FileUtils::baseName(s);
    else if (function == "directoryPart") s = FileUtils::directoryPart(s);
    else if (function == "parentDirectory") s = FileUtils::parentDirectory(s);
    else if (function == "extension") s = FileUtils::extension(s);
    else if (function == "isValidFileName") s = FileUtils::isValidFileName(s) ? "true" : "false";
    else if (function == "hasOnlyTextChars") s = FileUtils::hasOnlyTextChars(s) ? "true" : "false";
    else s = "<unknown function>";
    return s;
}

TEST(FileUtils, PathTextFunctions) {
    using namespace std::string_literals;
    // The row with the s suffix needs it: a plain literal would end at the embedded null, leaving
    // "a", which has only text characters. In canonicalPath a ".." cancels the component before
    // it, so in "a/b/../../../c" two of them remove b and a, and the third has nothing left to
    // cancel and stays, giving "../c". After a leading "/" such a surplus ".." is dropped instead,
    // while "D:" is cancelled like an ordinary component.
    const std::vector<PathCase> cases = {
        {"normalizeSeparators", "a//b\\\\\\c", "a/b/c"},
        {"normalizeSeparators", "\\\\server\\share", "//server/share"},
        {"normalizeSeparators", "///a//", "//a/"},
        {"normalizeSeparators", "\\", "/"},
        {"normalizeSeparators", "a\\", "a/"},
        {"normalizeSeparators", "", ""},
        {"normalizeSeparators", "abc", "abc"},
        {"removeTrailingSeparators", "a//", "a"},
        {"removeTrailingSeparators", "a/b\\/", "a/b"},
        {"removeTrailingSeparators", "/", "/"},
        {"removeTrailingSeparators", "\\", "\\"},
        {"removeTrailingSeparators", "//", "/"},
        {"removeTrailingSeparators", "", ""},
        {"addTrailingSeparator", "", ""},
        {"addTrailingSeparator", "a", "a/"},
        {"addTrailingSeparator", "a\\", "a\\"},
        {"addTrailingSeparator", "a/", "a/"},
        {"baseName", "a/b\\c", "c"},
        {"baseName", "abc", "abc"},
        {"baseName", "a/", ""},
        {"baseName", "/x", "x"},
        {"directoryPart", "a/b\\c", "a/b\\"},
        {"directoryPart", "abc", ""},
        {"directoryPart", "/x", "/"},
        {"parentDirectory", "a/b/c", "a/b/"},
        {"parentDirectory", "a/b/c/", "a/b/"},
        {"parentDirectory", "a\\b\\c\\", "a\\b\\"},
        {"parentDirectory", "abc", ""},
        {"parentDirectory", "/a", "/"},
        {"parentDirectory", "", ""},
        // The dot of a directory is not an extension.
        {"extension", "dir.d/file", ""},
        {"extension", "dir.d\\file", ""},
        {"extension", "a.b/c.d", "d"},
        {"extension", "file.tar.gz", "gz"},
        {"extension", "file", ""},
        {"extension", "name.", ""},
        {"extension", ".profile", "profile"},
        {"isValidFileName", "a*b", "false"},
        {"isValidFileName", "a?", "false"},
        {"isValidFileName", "a/", "false"},
        {"isValidFileName", "a\\", "false"},
        {"isValidFileName", "dir/a.txt", "true"},
        {"isValidFileName", "", "true"},
        {"canonicalPath", "D:\\a\\.\\b\\..\\c", "D:/a/c"},
        {"canonicalPath", "a/b/../../c", "c"},
        {"canonicalPath", "D:\\..\\x", "x"},
        {"canonicalPath", "\\\\server\\share\\x\\..\\", "//server/share/"},
        {"canonicalPath", "../../a/b", "../../a/b"},
        {"canonicalPath", "a/b/../../../c", "../c"},
        // The root stays.
        {"canonicalPath", "/../x", "/x"},
        {"canonicalPath", "/a/..", "/"},
        {"canonicalPath", "/a/../../b/", "/b/"},
        {"canonicalPath", "/..", "/"},
        {"canonicalPath", "a/..", "."},
        {"canonicalPath", "a/../", "./"},
        {"canonicalPath", "./a/./b/.", "a/b/."},
        {"canonicalPath", "a//b/", "a/b/"},
        {"canonicalPath", "", ""},
        {"hasOnlyTextChars", "", "true"},
        {"hasOnlyTextChars", "a\tb\r\n", "true"},
        {"hasOnlyTextChars", "\x7f\xff\x80", "true"},
        {"hasOnlyTextChars", "a\x01", "false"},
        {"hasOnlyTextChars", "a\0b"s, "false"},
        {"hasOnlyTextChars", "\x1b", "false"},
    };
    // The rows have no label, so the failure message rebuilds the call from the function name and
    // the input.
    for (const auto& c : cases) {
        EXPECT_EQ(applyPathFunction(c.function, c.input), c.expected) << c.function << "(\"" << c.input << "\")";
    }
}

// A pattern has to cover the whole name, not just its start, and letter case is ignored. Square
// brackets stand for themselves and do not form a set.
TEST(FileUtils, WildcardMatching) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    // For "*aab" against "aaab", an empty star matches "aa" and then meets "a" where "b" is
    // needed; the matcher must go back and let the star take one character, after which "aab"
    // fits. In "abxab_" the last "ab" is found but "_" is left over, so that row must not match.
    const std::vector<Case> cases = {
        {"*", "anything", true},
        {"*", ".", true},
        {"*.dat", "X.DAT", true},
        {"*.DAT", "x.dat", true},
        {"*.dat", "x.dat.tmp", false},
        {"*.dat", "dat", false},
        // "*.*" and a trailing ".*" also take names without an extension.
        {"*.*", "noext", true},
        {"*.*", "a.b", true},
        {"data.*", "data", true},
        {"data.*", "DATA.x", true},
        {"data.*", "database", false},
        {"?", "a", true},
        {"?", "ab", false},
        {"a?c", "ABC", true},
        {"a?c", "ac", false},
        // Backtracking: the first place that fits after a star is not always the right one.
        {"*aab", "aaab", true},
        {"*a*b*c", "xaybzc", true},
        {"*ab*ab", "abxabyab", true},
        {"*ab*ab", "abxab_", false},
        {"a*", "A", true},
        {"*x", "x", true},
        {"x*y", "xy", true},
        {"[ab]", "[ab]", true},
        {"[ab]", "a", false},
        {"PM_*_??.log", "pm_host_01.LOG", true},
        {"PM_*_??.log", "pm_host_1.log", false},
        {"", "a", false},
    };
    for (const auto& c : cases) {
        // The name comes first in the call and the pattern second, the reverse of the table's
        // columns. Both are strings, so swapping them would still compile.
        EXPECT_EQ(FileUtils::matchesWildcard(c.name, c.pattern), c.match)
            << "pattern \"" << c.pattern << "\" name \"" << c.name << "\"";
    }
}

// Adds a slash to entries that are not files, so comparing plain strings also checks the isFile
// flag. The order of the entries is kept, which lets the expected lists check the sorting too.
std::vector<std::string> names(const std::list<DirectoryEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name + (e.isFile ? "" : "/"));
    return out;
}

TEST(FileUtils, ListingsAreFilteredWithoutCaseAndSorted) {
    TestDir dir;
    for (const char* f : {"b.DAT", "a.dat", "C.dat", "x.txt", "noext", ".hidden", "a.dat.tmp"})
        writeFile(dir / f, "x");
    // A directory whose name fits "*.dat" shows that the pattern is applied to directories as well
    // as files.
    ASSERT_EQ(::mkdir((dir / "sub.dat").c_str(), 0755), 0);
    writeFile(dir / "sub.dat/inner.dat", "y");
    // The link points to a directory, so the expected lists show it as "link/", not as a file.
    ASSERT_EQ(::symlink((dir / "sub.dat").c_str(), (dir / "link").c_str()), 0);

    struct Case {
        std::string dir;
        std::string pattern;
        std::vector<std::string> expected;
    };
    // Matching ignores case but sorting goes by byte value, so "C.dat" comes before "a.dat".
    // "?.dat" leaves out "sub.dat", since the question mark takes exactly one character. A
    // directory part in the pattern leads one level down, and the entry still comes back under its
    // bare name, "inner.dat". An empty pattern, a missing directory and a file given as the
    // directory each produce an empty list rather than an error.
    const std::vector<Case> cases = {
        {dir.path(), "*.dat", {"C.dat", "a.dat", "b.DAT", "sub.dat/"}},
        {dir.path() + "/", "*.DAT", {"C.dat", "a.dat", "b.DAT", "sub.dat/"}},
        {dir.path() + "\\", "?.dat", {"C.dat", "a.dat", "b.DAT"}},
        {dir.path(),
         "*",
         {"./", "../", ".hidden", "C.dat", "a.dat", "a.dat.tmp", "b.DAT", "link/", "noext", "sub.dat/", "x.txt"}},
        {dir.path(),
         "*.*",
         {"./", "../", ".hidden", "C.dat", "a.dat", "a.dat.tmp", "b.DAT", "link/", "noext", "sub.dat/", "x.txt"}},
        {dir.path(), "NOEXT", {"noext"}},
        {dir.path(), "sub.dat/*.dat", {"inner.dat"}},
        {dir.path(), "sub.dat\\*.dat", {"inner.dat"}},
        {dir.path(), "", {}},
        {dir / "missing", "*", {}},
        {dir / "a.dat", "*", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names(FileUtils::listDirectory(c.dir, c.pattern)), c.expected)
            << "dir \"" << c.dir << "\" pattern \"" << c.pattern << "\"";
    }
    // An empty directory argument is the current directory.
    ASSERT_EQ(::chdir((dir / "sub.dat").c_str()), 0);
    EXPECT_EQ(names(FileUtils::listDirectory("", "*.DAT")), std::vector<std::string>{"inner.dat"});
}

// Moves and copies: the outcome, what the two names hold afterwards, and how
// long the retries slept on the simulated clock.
TEST(FileUtils, MovesAndCopies) {
    enum class Op { Rename, Copy };
    // In fromAfter and toAfter an empty string means that the name is a directory; other text is
    // the content of the file. The field slept is the total in simulated milliseconds over all the
    // waits of one call.
    struct Case {
        const char* what;
        Op op;
        std::string from;  // relative to the test directory
        std::string to;
        bool replace;
        bool result;
        std::string fromAfter;  // "-" when gone
        std::string toAfter;
        std::int64_t slept;
    };
    // A failing rename is expected to use up 10000 ms of waiting whatever the cause, even a
    // missing source, while a copy fails at once. Copying a file onto itself must be refused even
    // with overwrite set, because emptying the target would destroy the source. The hard link row
    // shows that comparing path text is not enough: two unrelated names can be the same file.
    const std::vector<Case> cases = {
        {"rename to a new name", Op::Rename, "src", "new", false, true, "-", "SRC", 0},
        {"rename onto an existing file, no replace", Op::Rename, "src", "dst", false, false, "SRC", "DST", 10000},
        {"rename onto an existing file, replace", Op::Rename, "src", "dst", true, true, "-", "SRC", 0},
        {"rename into another directory", Op::Rename, "src", "d1/src", false, true, "-", "SRC", 0},
        {"rename with backslashes", Op::Rename, "d1\\one", "d2\\one", false, true, "-", "ONE", 0},
        {"rename onto itself, replace", Op::Rename, "src", "src", true, true, "SRC", "SRC", 0},
        {"rename onto itself, no replace", Op::Rename, "src", "src", false, false, "SRC", "SRC", 10000},
        {"rename a missing file", Op::Rename, "missing", "x", true, false, "-", "-", 10000},
        {"rename into a missing directory", Op::Rename, "src", "nodir/x", true, false, "SRC", "-", 10000},
        {"copy to a new name", Op::Copy, "src", "new", false, true, "SRC", "SRC", 0},
        {"copy onto an existing file, no overwrite", Op::Copy, "src", "dst", false, false, "SRC", "DST", 0},
        {"copy onto an existing file, overwrite", Op::Copy, "src", "dst", true, true, "SRC", "SRC", 0},
        {"copy into another directory", Op::Copy, "src", "d2/src", false, true, "SRC", "SRC", 0},
        {"copy onto itself", Op::Copy, "src", "src", true, false, "SRC", "SRC", 0},
        {"copy onto itself, other spelling", Op::Copy, "src", "d1/../src", true, false, "SRC", "SRC", 0},
        {"copy onto itself, no overwrite", Op::Copy, "src", "./src", false, false, "SRC", "SRC", 0},
        {"copy onto a hard link of itself", Op::Copy, "src", "hard", true, false, "SRC", "SRC", 0},
        {"copy a missing file", Op::Copy, "missing", "x", true, false, "-", "-", 0},
        {"copy a directory", Op::Copy, "d1", "x", true, false, "", "-", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestDir dir;
        writeFile(dir / "src", "SRC");
        writeFile(dir / "dst", "DST");
        ASSERT_EQ(::mkdir((dir / "d1").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((dir / "d2").c_str(), 0755), 0);
        writeFile(dir / "d1/one", "ONE");
        // The extra link is chosen by words in the label, so rewording that label would silently
        // drop the setup the case depends on.
        if (std::string(c.what).find("hard link") != std::string::npos) {
            ASSERT_EQ(::link((dir / "src").c_str(), (dir / "hard").c_str()), 0);
        }
        // The names are joined as plain text so that spellings such as "./src" and "d1/../src"
        // reach the function unchanged.
        std::string from = dir.path() + "/" + c.from;
        std::string to = dir.path() + "/" + c.to;
        // A name that contains a backslash is also joined with one, so the function gets a path
        // that mixes both separators: slashes in the test directory's part, backslashes after it.
        if (c.from.find('\\') != std::string::npos) from = dir.path() + "\\" + c.from;
        if (c.to.find('\\') != std::string::npos) to = dir.path() + "\\" + c.to;

        // A new clock for each pass keeps sleptMillis to the waits of this case alone. It is
        // declared before the ScopedClock that refers to it, so it is destroyed after it.
        Platform::SimulatedClock clock(1'700'000'000'000);
        Platform::ScopedClock scoped(clock);
        const bool got =
            c.op == Op::Rename ? FileUtils::renameFile(from, to, c.replace) : FileUtils::copy(from, to, c.replace);
        EXPECT_EQ(got, c.result);
        EXPECT_EQ(clock.sleptMillis(), c.slept);

        // Reduces a path to the notation of the table: "-" when stat fails, an empty string for a
        // directory, otherwise the file's content. Backslashes are replaced first because to the
        // system call they are ordinary characters in a name. An empty file would look like a
        // directory here, so the cases use files with content.
        auto content = [](const std::string& p) {
            std::string q = p;
            std::replace(q.begin(), q.end(), '\\', '/');
            struct stat st {};
            if (::stat(q.c_str(), &st) != 0) return std::string("-");
            return S_ISDIR(st.st_mode) ? std::string() : readFile(q);
        };
        // Both names are read after the call, so a refused operation must also have left source
        // and target as they were.
        EXPECT_EQ(content(from), c.fromAfter);
        EXPECT_EQ(content(to), c.toAfter);
        // Nothing half-made stays behind.
        for (const auto& e : FileUtils::listDirectory(dir.path(), "*.copy-*")) ADD_FAILURE() << e.name;
    }
}

// A rename whose directories cannot be synced took place all the same: it is
// reported as done but not durable, and never tried again (a repeat would
// find no source and call the rename failed).
TEST(FileUtils, ARenameWhoseDirectorySyncFailsIsDoneButNotDurable) {
    struct Case {
        const char* what;
        int syncResult;
        bool durable;
    };
    const Case cases[] = {{"synced", 0, true}, {"sync fails", EIO, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDir dir;
        writeFile(dir / "src", "SRC");
        // Counts the calls to the sync hook. A repeated attempt would show up as a higher count
        // even if its outcome looked right.
        int syncs = 0;
        // Replaces the directory sync for as long as the object lives. The hook returns an error
        // number, with 0 for success, so EIO simulates a failing disk while the rename itself is
        // real.
        const Platform::FileSystem::ScopedDirectorySync seam([&](const std::string&) {
            ++syncs;
            return c.syncResult;
        });
        Platform::SimulatedClock clock(1'700'000'000'000);
        Platform::ScopedClock scoped(clock);
        // Starts as the opposite of the expected value, so a rename that never sets the flag fails
        // the check below.
        bool durable = !c.durable;
        EXPECT_TRUE(FileUtils::renameFile(dir / "src", dir / "dst", true, durable));
        EXPECT_EQ(durable, c.durable);
        // Source and target lie in the same directory, and one sync is expected for the rename.
        // Together with the zero sleep below, this shows that a failed sync does not start the
        // retry loop.
        EXPECT_EQ(syncs, 1);
        EXPECT_EQ(clock.sleptMillis(), 0);
        EXPECT_EQ(readFile(dir / "dst"), "SRC");
        EXPECT_FALSE(FileUtils::fileExists(dir / "src"));
        // Callers that do not ask see a rename that succeeded.
        EXPECT_TRUE(FileUtils::renameFile(dir / "dst", dir / "again", false));
        // The count carries on from the first rename, hence 2. The hook is still in place, so in
        // the failing case this sync fails too, yet the form without the durable argument must
        // still return true.
        EXPECT_EQ(syncs, 2);
        EXPECT_EQ(clock.sleptMillis(), 0);
        EXPECT_EQ(readFile(dir / "again"), "SRC");
    }
}

TEST(FileUtils, CopyKeepsPermissionsAndModificationTime) {
    TestDir dir;
    writeFile(dir / "src", "content");
    ASSERT_EQ(::chmod((dir / "src").c_str(), 0640), 0);
    // utimensat takes the access time first and the modification time second. The two differ, so a
    // copy that mixed them up would be caught.
    const struct timespec times[2] = {{1'600'000'000, 0}, {1'500'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "src").c_str(), times, 0), 0);
    // The old content is 19 bytes and the new one 7, so a copy that wrote over the file without
    // cutting it would leave part of the old text at the end.
    writeFile(dir / "dst", "old, longer content");
    ASSERT_TRUE(FileUtils::copy(dir / "src", dir / "dst", true));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "dst").c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and keeps the permission, set-id and sticky
    // bits, so an additional bit on the copy would fail the check as well.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);
    EXPECT_EQ(readFile(dir / "dst"), "content");
}

// Read-only is the owner's write bit: the tests run as root, who may write anyway.
TEST(FileUtils, RemoveFileHonoursReadOnlyUnlessForced) {
    struct Case {
        const char* what;
        mode_t mode;  // 0: a directory
        bool force;
        bool result;
        bool gone;
    };
    // Mode 0466 lets group and others write but not the owner, and the file must still count as
    // read-only. Force overrides the missing write bit, but it does not extend removal to
    // directories.
    const std::vector<Case> cases = {
        {"writable, no force", 0644, false, true, true},
        {"read-only, no force", 0444, false, false, false},
        {"read-only for the owner only", 0466, false, false, false},
        {"read-only, force", 0444, true, true, true},
        {"writable, force", 0600, true, true, true},
        {"directory, force", 0, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestDir dir;
        const std::string p = dir / "f";
        if (c.mode == 0) {
            ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
        } else {
            writeFile(p, "x");
            ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
        }
        EXPECT_EQ(FileUtils::removeFile(p, c.force), c.result);
        // F_OK asks whether the name exists, not whether it may be opened, so the check also works
        // for read-only files.
        EXPECT_EQ(::access(p.c_str(), F_OK) != 0, c.gone);
    }
    // A file that is already absent is reported as a failure, even with force; callers cannot read
    // false as "still there".
    EXPECT_FALSE(FileUtils::removeFile("/nonexistent/vexaro-file", true));
}

TEST(FileUtils, StatAttributesAndFullPath) {
    TestDir dir;
    writeFile(dir / "ro", "abc");
    ASSERT_EQ(::chmod((dir / "ro").c_str(), 0444), 0);
    writeFile(dir / "rw", "abcdef");
    ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);

    // The same record is used for every call, so each stat has to overwrite what the previous one
    // left, such as the size of 6 before the directory is examined.
    FileStat rec;
    ASSERT_TRUE(FileOps::stat(dir / "ro", rec));
    EXPECT_TRUE(rec.exists);
    EXPECT_EQ(rec.attributes, FileStat::READONLY);
    EXPECT_EQ(rec.size, 3u);
    ASSERT_TRUE(FileOps::stat(dir / "rw", rec));
    EXPECT_EQ(rec.attributes, FileStat::NORMAL);
    ASSERT_TRUE(FileOps::stat(dir / "d", rec));
    EXPECT_EQ(rec.attributes, FileStat::DIRECTORY);
    EXPECT_EQ(rec.size, 0u);

    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    // The relative path goes through "d/.." and must come back absolute with that detour removed.
    // The expected value appends "rw" directly, which relies on currentDirectory ending in a
    // separator.
    ASSERT_TRUE(FileOps::stat("d/../rw", rec));
    EXPECT_EQ(rec.fullPath, FileUtils::currentDirectory() + "rw");
    EXPECT_EQ(rec.fullPath.front(), '/');

    EXPECT_FALSE(FileOps::stat(dir / "missing", rec));
    // The record still described an existing directory entry from the last successful call, so a
    // failed stat must actively reset exists.
    EXPECT_FALSE(rec.exists);

    // setAttributes: read-only clears every write bit; normal gives the owner write.
    ASSERT_TRUE(FileOps::setAttributes(dir / "rw", FileStat::READONLY));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "rw").c_str(), &st), 0);
    // 0222 covers the write bits of owner, group and others. After the return to normal only the
    // owner's bit, 0200, is checked, so nothing is promised about the other two.
    EXPECT_EQ(st.st_mode & 0222, 0u);
    ASSERT_TRUE(FileOps::setAttributes(dir / "rw", FileStat::NORMAL));
    ASSERT_EQ(::stat((dir / "rw").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0200, 0200u);
}

// Time stamps come back as UTC fields, so the two instants that share the
// wall-clock time 02:30 when summer time ends stay an hour apart.
TEST(FileUtils, TimeStampsKeepTheInstant) {
    // The variable has to be set before the process first asks for the local zone. If an earlier
    // test already did so and the zone has no summer-time shift, no wall-clock time occurs twice
    // and the test is skipped.
    ASSERT_TRUE(Platform::setEnv("VEXARO_TZ", "+01:00 (+01:00 3M5W6D2H-10M5W6D3H)"));
    if (TimeZoneInfo::local().dstShift == 0) GTEST_SKIP() << "the zone was set up before this test";
    TestDir dir;
    const std::string p = dir / "f";
    writeFile(p, "x");
    // Summer time is two hours ahead of UTC and standard time one hour, so 00:30 and 01:30 UTC
    // both read 02:30. Going through local time would merge them; the row with 0 covers the epoch
    // itself.
    const std::time_t instants[] = {
        DateTime(std::string("2026-10-25T00:30:00Z")).getSeconds(),  // 02:30 summer time
        DateTime(std::string("2026-10-25T01:30:00Z")).getSeconds(),  // 02:30 again, standard time
        DateTime(std::string("2026-03-29T00:59:59Z")).getSeconds(),
        DateTime(std::string("2026-07-01T12:00:00Z")).getSeconds(),
        0,
    };
    for (std::time_t t : instants) {
        SCOPED_TRACE(t);
        // The access time is set 60 seconds after the modification time, so reading the wrong one
        // of the two gives a visible difference.
        const struct timespec times[2] = {{t + 60, 0}, {t, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
        const DateTimeFields m = FileUtils::lastModified(p);
        // The fields carry no zone, and DateTime has to read such fields as UTC for the next check
        // to give back t.
        EXPECT_FALSE(m.zone.set);
        EXPECT_EQ(DateTime(m).getSeconds(), t);
        EXPECT_EQ(DateTime(FileUtils::lastAccessed(p)).getSeconds(), t + 60);
        FileStat rec;
        ASSERT_TRUE(FileOps::stat(p, rec));
        EXPECT_EQ(DateTime(rec.modified).getSeconds(), t);
    }
    // Shown on the wall clock both are 02:30.
    for (std::time_t t : {instants[0], instants[1]}) {
        const struct timespec times[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
        DateTimeFields wall = FileUtils::lastModified(p);
        // Converts the fields in place from UTC to the local zone; after this the two instants can
        // no longer be told apart by hour and minute.
        wall.localise();
        EXPECT_EQ(wall.hour, 2);
        EXPECT_EQ(wall.minute, 30);
    }

    // A file that cannot be examined yields the epoch instead of an error, so a caller cannot
    // distinguish it from a file really stamped with 0.
    for (const std::string& missing : {dir / "missing", std::string()}) {
        const DateTimeFields f = FileUtils::lastModified(missing);
        EXPECT_EQ(DateTime(f).getSeconds(), 0);
        EXPECT_EQ(f.year, 1970);
        EXPECT_EQ(f.hour, 0);
        EXPECT_FALSE(f.zone.set);
    }
}

TEST(FileUtils, ExistenceSizeAndWholeFileReads) {
    TestDir dir;
    writeFile(dir / "file", "0123456789");
    writeFile(dir / "empty", "");
    ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
    struct Case {
        std::string path;
        bool exists;
    };
    // One trailing separator behaves differently from the other on a plain file: "file\" is still
    // found, while "file/" is not, since a slash demands a directory. A lone backslash counts as
    // existing just like "/", but an empty path does not.
    const std::vector<Case> cases = {
        {dir / "file", true},       {dir / "file\\", true},   {dir / "file/", false}, {dir / "d", true},
        {dir / "d/", true},         {dir / "d\\", true},      {dir / "d\\\\", true}, {dir.path() + "\\d", true},
        {dir / "missing", false},   {"", false},              {"\\", true},           {"/", true},
    };
    for (const auto& c : cases) EXPECT_EQ(FileUtils::fileExists(c.path), c.exists) << c.path;

    // Size 0 is the answer for a directory and for a missing file alike, so it cannot be used to
    // test for existence.
    EXPECT_EQ(FileUtils::fileSize(dir / "file"), 10u);
    EXPECT_EQ(FileUtils::fileSize(dir / "d"), 0u);
    EXPECT_EQ(FileUtils::fileSize(dir / "missing"), 0u);

    // Starting with old text shows that reading replaces the string instead of appending to it.
    // The empty file then has to clear it. What a failed read leaves in the string is not checked,
    // so callers should not depend on it.
    std::string out = "stale";
    EXPECT_TRUE(FileUtils::readFile(dir / "file", out));
    EXPECT_EQ(out, "0123456789");
    EXPECT_TRUE(FileUtils::readFile(dir / "empty", out));
    EXPECT_EQ(out, "");
    EXPECT_FALSE(FileUtils::readFile(dir / "missing", out));
    EXPECT_FALSE(FileUtils::readFile(dir / "d", out));
}

TEST(FileUtils, CreateDirectoriesCreatesTheDirectoryPart) {
    struct Case {
        const char* what;
        std::string path;  // relative to the test directory, which is the current one
        bool result;
        std::vector<std::string> made;  // must be directories afterwards
        std::string notMade;
        std::string failed;
    };
    // Everything up to the last separator is treated as directories. "a/b/c" therefore makes a and
    // a/b but not c, while "x/y/z/" makes all three levels. In "plain/sub/f" the first component
    // is a file, so the work stops there and failed names "plain", not the whole path.
    const std::vector<Case> cases = {
        {"the last component is a file name", "a/b/c", true, {"a", "a/b"}, "a/b/c", ""},
        {"a trailing separator makes it a directory", "x/y/z/", true, {"x/y/z"}, "", ""},
        {"backslashes", "p\\q\\r\\", true, {"p/q/r"}, "", ""},
        {"one relative level", "solo/", true, {"solo"}, "", ""},
        {"a bare file name needs nothing", "file.txt", true, {}, "", ""},
        {"a file in the way", "plain/sub/f", false, {}, "plain/sub", "plain"},
        {"already there", "existing/f", true, {"existing"}, "", ""},
        {"empty", "", true, {}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestDir dir;
        // The paths in the table are relative, so the working directory must be the new test
        // directory before anything is created or checked.
        ASSERT_EQ(::chdir(dir.path().c_str()), 0);
        writeFile(dir / "plain", "x");
        ASSERT_EQ(::mkdir((dir / "existing").c_str(), 0755), 0);
        std::string failed;
        EXPECT_EQ(FileUtils::createDirectories(c.path, failed), c.result);
        // On success failed has to be empty, which the rows that return true check as well.
        EXPECT_EQ(failed, c.failed);
        for (const auto& m : c.made) {
            struct stat st {};
            EXPECT_TRUE(::stat(m.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << m;
        }
        if (!c.notMade.empty()) {
            EXPECT_NE(::access(c.notMade.c_str(), F_OK), 0) << c.notMade;
        }
        // Leaves the test directory before dir goes out of scope at the end of the pass, so the
        // process does not keep it as its working directory.
        ASSERT_EQ(::chdir("/"), 0);
    }
    // Covers the form without the failed argument. The working directory is now "/", so the path
    // is built from the test directory instead of being relative.
    TestDir dir;
    const std::string deep = dir / "one/two/three/";
    EXPECT_TRUE(FileUtils::createDirectories(deep));
    EXPECT_TRUE(FileUtils::fileExists(deep));
}

}  // namespace
