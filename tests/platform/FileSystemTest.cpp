/*
 * Runs the file handle and the path functions against real files in a fresh TestDir and checks the
 * errno values they return as well as what is left on disk. Which system calls a move or a removal
 * makes, and in what order, does not show in the result, so there the body runs in a traced child
 * that has its calls listed. A ScopedDirectorySync stands in for the directory sync to make it
 * fail on demand. Checks that need a second file system, tracing or dropped root permissions skip
 * or stop early where the machine does not offer them.
 */
#include "platform/FileSystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/FileHandle.h"
#include "support/FileOverride.h"
#include "support/TestDir.h"
#include "support/TracedChild.h"

namespace FS = Vexaro::Platform::FileSystem;
using Vexaro::Platform::FileHandle;
using VexaroTest::TestDir;
using VexaroTest::readFile;
using VexaroTest::writeFile;

namespace {

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// The traced sync names come from /proc, where the kernel shows resolved paths, so a temporary
// directory reached through a link would not match without this. Where realpath fails the path is
// given back unchanged.
std::string realPath(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// A test directory on another file system than near (tmpfs on /dev/shm);
// null where there is none.
std::unique_ptr<TestDir> dirOnAnotherFileSystem(const std::string& near) {
    struct stat a {}, b {};
    // Two paths are on one file system when their st_dev agree. Then, or when either cannot be
    // looked up, there is nothing to cross and the answer is null.
    if (::stat("/dev/shm", &b) != 0 || ::stat(near.c_str(), &a) != 0 || a.st_dev == b.st_dev) return nullptr;
    const char* old = std::getenv("TMPDIR");
    // Copied, since the setenv below may invalidate the pointer getenv returned.
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", "/dev/shm", 1);
    // Created while TMPDIR names /dev/shm, which is what puts it there; TMPDIR is put back
    // straight after, or unset if it was unset, so that directories made later land in the usual
    // place.
    auto there = std::make_unique<TestDir>();
    if (old) {
        ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    return there;
}

// Runs body in a child process under ptrace and lists, in their order, its
// renames ("rename") and syncs ("sync <what the descriptor names>"). nullopt
// where a process cannot be traced.
std::optional<std::vector<std::string>> renamesAndSyncs(const std::function<void()>& body) {
    std::vector<std::string> calls;
    const auto end = VexaroTest::traceSystemCalls(body, [&](const VexaroTest::SystemCallEntry& call) {
        const long nr = call.number;
        if (nr == SYS_renameat2 || nr == SYS_renameat
#ifdef SYS_rename
            || nr == SYS_rename
#endif
        ) {
            calls.push_back("rename");
        } else if (nr == SYS_fsync || nr == SYS_fdatasync) {
            // The descriptor number means something in the child alone, so it is looked up through
            // the child's own /proc entry, while the call is being entered and the file is still
            // open.
            const std::string fd = "/proc/" + std::to_string(call.pid) + "/fd/" + std::to_string(call.args[0]);
            char buf[PATH_MAX];
            const ssize_t n = ::readlink(fd.c_str(), buf, sizeof buf);
            calls.push_back("sync " + (n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("?")));
        }
        return true;
    });
    if (end != VexaroTest::TraceEnd::Exited) return std::nullopt;
    return calls;
}

TEST(FileHandle, EveryOpenIsCloseOnExecAndDirectoriesAreRefused) {
    TestDir dir;
    writeFile(dir / "f", "abc");
    using A = FileHandle::Access;
    const std::vector<FileHandle::OpenFlags> flags = {
        {A::Read, false, false, false, false},     {A::Write, true, true, false, false},
        {A::Write, true, false, true, false},      {A::ReadWrite, false, false, false, false},
        {A::ReadWrite, true, true, false, false},  {A::ReadWrite, true, false, true, false},
    };
    for (const auto& f : flags) {
        FileHandle h;
        ASSERT_EQ(h.open(dir / "f", f), 0);
        EXPECT_TRUE(closeOnExec(h.fd()));
    }
    FileHandle h;
    EXPECT_EQ(h.open(dir.path(), {}), EISDIR);
    EXPECT_FALSE(h.isOpen());
    EXPECT_EQ(h.open(dir / "missing", {}), ENOENT);
    EXPECT_EQ(h.open(dir / "f", {A::Write, true, false, false, true}), EEXIST);
}

// Each kind has its own code, and a link is refused even though it leads to a regular file. The
// same handle then opens the plain file, so a refusal does not hinder the next open.
TEST(FileHandle, RegularOnlyRefusesLinksFifosAndDirectories) {
    TestDir dir;
    writeFile(dir / "f", "abc");
    ASSERT_EQ(::symlink((dir / "f").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    FileHandle::OpenFlags flags;
    flags.regularOnly = true;
    FileHandle h;
    EXPECT_EQ(h.open(dir / "link", flags), ELOOP);
    EXPECT_EQ(h.open(dir / "fifo", flags), ENOTSUP);  // at once: no writer needed
    EXPECT_EQ(h.open(dir.path(), flags), EISDIR);
    EXPECT_FALSE(h.isOpen());
    ASSERT_EQ(h.open(dir / "f", flags), 0);
    char buf[8];
    std::size_t got = 0;
    ASSERT_EQ(h.read(buf, sizeof buf, got), 0);
    EXPECT_EQ(std::string(buf, got), "abc");
}

TEST(FileHandle, ClosesOnDestructionAndMove) {
    TestDir dir;
    writeFile(dir / "f", "abc");
    int fd = -1;
    {
        FileHandle a;
        ASSERT_EQ(a.open(dir / "f", {}), 0);
        fd = a.fd();
        FileHandle b(std::move(a));
        // The move hands the same descriptor over and empties the source. If a kept it, the
        // descriptor would be closed twice at the end of the block.
        EXPECT_FALSE(a.isOpen());
        EXPECT_EQ(b.fd(), fd);
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(FileHandle, NonBlockingOpenOfAFifoReturnsAtOnceAndTellsTheKind) {
    TestDir dir;
    writeFile(dir / "f", "abc");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    FileHandle::OpenFlags flags;
    flags.nonBlocking = true;
    FileHandle fifo;
    // A blocking open would wait here for a writer that never comes.
    ASSERT_EQ(fifo.open(dir / "fifo", flags), 0);
    // Starts as the wrong answer, as got does with 99 below, so the checks fail if the calls
    // return 0 without filling in their results.
    bool regular = true;
    ASSERT_EQ(fifo.isRegularFile(regular), 0);
    EXPECT_FALSE(regular);
    char buf[4];
    std::size_t got = 99;
    EXPECT_EQ(fifo.read(buf, sizeof buf, got), 0);  // no writer: end of file, no wait
    EXPECT_EQ(got, 0u);
    EXPECT_NE(::fcntl(fifo.fd(), F_GETFL) & O_NONBLOCK, 0);

    FileHandle file;
    ASSERT_EQ(file.open(dir / "f", flags), 0);
    ASSERT_EQ(file.isRegularFile(regular), 0);
    EXPECT_TRUE(regular);
    FileHandle none;
    EXPECT_EQ(none.isRegularFile(regular), EBADF);
}

TEST(FileSystem, ListingIsSortedInByteOrderAndFollowsLinks) {
    TestDir dir;
    // Names chosen to tell byte order from other orders: 10 comes before 9 because '1' (0x31) is
    // below '9' (0x39), B before _x before a, and the name starting with byte 0xc3 comes last.
    // That needs unsigned bytes; read as signed, it would come first.
    for (const char* n : {"b", "B", "a", "\xc3\xa9t\xc3\xa9", "_x", "10", "9"}) writeFile(dir / n, "");
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("sub", (dir / "tosub").c_str()), 0);
    // The link to sub counts as a directory since it is followed; the one that leads nowhere is
    // still listed, as no directory, and does not fail the listing.
    ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
    std::vector<FS::DirectoryItem> items;
    ASSERT_EQ(FS::listDirectory(dir.path(), items), 0);
    std::vector<std::string> got;
    for (const auto& i : items) got.push_back(i.name + (i.isDirectory ? "/" : ""));
    const std::vector<std::string> want = {"./", "../", "10", "9", "B", "_x", "a", "b", "dangling", "sub/", "tosub/",
                                           "\xc3\xa9t\xc3\xa9"};
    EXPECT_EQ(got, want);
    EXPECT_EQ(FS::listDirectory(dir / "missing", items), ENOENT);
    // items held twelve entries from the listing before: a failed call empties it, so a caller who
    // overlooks the error does not go on with old names.
    EXPECT_TRUE(items.empty());
}

TEST(FileSystem, RenameWithoutReplaceNeverReplaces) {
    TestDir dir;
    writeFile(dir / "a", "A");
    writeFile(dir / "b", "B");
    ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "e").c_str(), 0755), 0);
    EXPECT_EQ(FS::rename(dir / "a", dir / "b", false), EEXIST);
    EXPECT_EQ(readFile(dir / "a"), "A");
    EXPECT_EQ(readFile(dir / "b"), "B");
    // An empty directory would be replaced by a plain rename(2).
    EXPECT_EQ(FS::rename(dir / "d", dir / "e", false), EEXIST);
    EXPECT_EQ(::access((dir / "d").c_str(), F_OK), 0);
    EXPECT_EQ(FS::rename(dir / "a", dir / "b", true), 0);
    EXPECT_EQ(readFile(dir / "b"), "A");
    EXPECT_EQ(FS::rename(dir / "d", dir / "f", false), 0);
}

TEST(FileSystem, FailedCopyLeavesNothingBehind) {
    TestDir dir;
    writeFile(dir / "src", "data");
    EXPECT_NE(FS::copyFile(dir / "src", dir / "missing/dst", true), 0);
    // Opening the target for writing would truncate the source if both are one file, so this has
    // to be refused first; the data is read back to prove it.
    EXPECT_EQ(FS::copyFile(dir / "src", dir / "src", true), EINVAL);
    EXPECT_EQ(readFile(dir / "src"), "data");
    ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
    EXPECT_EQ(FS::copyFile(dir / "src", dir / "d", true), EISDIR);
    // Counts what is left after three failed copies; a partial target or a temporary file would be
    // a fifth entry.
    std::vector<FS::DirectoryItem> items;
    ASSERT_EQ(FS::listDirectory(dir.path(), items), 0);
    EXPECT_EQ(items.size(), 4u);  // ".", "..", "d", "src"
}

// Needs a second file system (tmpfs on /dev/shm); skipped where there is none.
TEST(FileSystem, MoveAcrossFileSystemsCopiesSyncsAndUnlinks) {
    TestDir here;
    const std::unique_ptr<TestDir> elsewhere = dirOnAnotherFileSystem(here.path());
    if (!elsewhere) GTEST_SKIP() << "no second file system";
    const TestDir& there = *elsewhere;

    writeFile(here / "f", "payload");
    ASSERT_EQ(::chmod((here / "f").c_str(), 0604), 0);
    // rename does not fall back to copying: it reports EXDEV and leaves the source in place, which
    // the moveFile after it needs.
    EXPECT_EQ(FS::rename(here / "f", there / "f", true), EXDEV);
    EXPECT_EQ(FS::moveFile(here / "f", there / "f", false), 0);
    EXPECT_NE(::access((here / "f").c_str(), F_OK), 0);
    EXPECT_EQ(readFile(there / "f"), "payload");
    struct stat st {};
    ASSERT_EQ(::stat((there / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);

    writeFile(here / "g", "new");
    writeFile(there / "g", "old");
    EXPECT_EQ(FS::moveFile(here / "g", there / "g", false), EEXIST);
    EXPECT_EQ(readFile(here / "g"), "new");
    EXPECT_EQ(readFile(there / "g"), "old");
    EXPECT_EQ(FS::moveFile(here / "g", there / "g", true), 0);
    EXPECT_EQ(readFile(there / "g"), "new");
    EXPECT_NE(::access((here / "g").c_str(), F_OK), 0);
}

// A move on one file system is a rename, then a sync of the directory that
// gained the name and of the one that lost it: a power cut after the move
// must not bring the old state back.
TEST(FileSystem, MoveSyncsBothDirectoriesAfterTheRename) {
    TestDir dir;
    ASSERT_EQ(::mkdir((dir / "from").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "to").c_str(), 0755), 0);
    const std::string from = realPath(dir / "from");
    const std::string to = realPath(dir / "to");
    struct Case {
        const char* what;
        std::string source;
        std::string target;
        std::vector<std::string> calls;
    };
    // Two folders give one rename and two syncs, the target's first. When source and target share
    // a folder one sync covers both changes, and a second would show up as an extra entry.
    const Case cases[] = {
        {"another directory", from + "/f", to + "/f", {"rename", "sync " + to, "sync " + from}},
        {"the same directory", from + "/g", from + "/h", {"rename", "sync " + from}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(c.source, "payload");
        writeFile(c.target, "older");
        // The move runs in the traced child, and _exit ends it at once, without the exit handlers
        // inherited from the parent. The outcome is visible to the parent since both use the same
        // files.
        const auto calls = renamesAndSyncs([&] { ::_exit(FS::moveFile(c.source, c.target, true) == 0 ? 0 : 3); });
        if (!calls) GTEST_SKIP() << "system calls cannot be traced here";
        EXPECT_EQ(*calls, c.calls);
        EXPECT_EQ(readFile(c.target), "payload");
        EXPECT_NE(::access(c.source.c_str(), F_OK), 0);
    }
}

// A rename that took place stays a move that took place, also when its
// directories cannot be synced: the caller learns that it may not survive a
// power cut, and never that the rename failed (a repeat would find no source).
TEST(FileSystem, AFailedDirectorySyncAfterAMoveIsAResultOfItsOwn) {
    TestDir dir;
    ASSERT_EQ(::mkdir((dir / "a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "b").c_str(), 0755), 0);
    struct Case {
        const char* what;
        std::string source;
        std::string target;
        std::string failing;  // the directory whose sync fails
        int result;
        std::vector<std::string> synced;
    };
    // An empty failing directory matches none of the names, so both syncs succeed. In the other
    // cases EIO hits the first sync, the second, or the single one, with the same result.
    const Case cases[] = {
        {"all synced", dir / "a/f", dir / "b/f", "", 0, {dir / "b", dir / "a"}},
        {"target's directory fails", dir / "a/f", dir / "b/f", dir / "b", FS::MOVED_NOT_DURABLE,
         {dir / "b", dir / "a"}},
        {"source's directory fails", dir / "a/f", dir / "b/f", dir / "a", FS::MOVED_NOT_DURABLE,
         {dir / "b", dir / "a"}},
        {"one directory fails", dir / "a/f", dir / "a/g", dir / "a", FS::MOVED_NOT_DURABLE, {dir / "a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(c.source, "payload");
        writeFile(c.target, "older");
        std::vector<std::string> synced;
        // For as long as it lives this takes the place of the directory sync: it notes each
        // directory and returns the errno the move is to see. Its scope is one round, like the
        // list it fills.
        const FS::ScopedDirectorySync seam([&](const std::string& d) {
            synced.push_back(d);
            return d == c.failing ? EIO : 0;
        });
        EXPECT_EQ(FS::moveFile(c.source, c.target, true), c.result);
        EXPECT_EQ(readFile(c.target), "payload");
        EXPECT_NE(::access(c.source.c_str(), F_OK), 0);
        // The other directory is still synced after the first failed.
        EXPECT_EQ(synced, c.synced);
        ::unlink(c.target.c_str());
    }

    // A rename that failed is reported as before, with nothing synced.
    std::vector<std::string> synced;
    // Fails each sync from here on, so an empty list after the two failed moves shows that none
    // was attempted.
    const FS::ScopedDirectorySync seam([&](const std::string& d) {
        synced.push_back(d);
        return EIO;
    });
    writeFile(dir / "a/f", "new");
    writeFile(dir / "b/f", "old");
    // Refused, so a/f keeps "new" and is still there for the move across file systems below.
    EXPECT_EQ(FS::moveFile(dir / "a/f", dir / "b/f", false), EEXIST);
    EXPECT_EQ(FS::moveFile(dir / "a/missing", dir / "b/x", true), ENOENT);
    EXPECT_TRUE(synced.empty());
    // Comes after the check for an empty list, because this call goes through the same replacement
    // and would add an entry.
    EXPECT_EQ(FS::syncDirectory(dir / "a"), EIO);

    // Across file systems the copy is in place and the source gone: moved, not durable.
    const std::unique_ptr<TestDir> elsewhere = dirOnAnotherFileSystem(dir.path());
    if (!elsewhere) return;
    const TestDir& there = *elsewhere;
    EXPECT_EQ(FS::moveFile(dir / "a/f", there / "f", true), FS::MOVED_NOT_DURABLE);
    EXPECT_EQ(readFile(there / "f"), "new");
    EXPECT_NE(::access((dir / "a/f").c_str(), F_OK), 0);
}

// Nothing looks at the path before the unlink: a rename over it in between
// would have the file put there removed.
TEST(FileSystem, RemoveFileIsTheUnlinkAlone) {
    TestDir dir;
    writeFile(dir / "f", "x");
    std::vector<std::string> between;
    // getppid brackets the two removals: it has no effect of its own and each one seen flips
    // inside, so calls before the first and after the second are ignored.
    bool inside = false;
    const auto end = VexaroTest::traceSystemCalls(
        [&] {
            ::getppid();
            if (FS::removeFile(dir / "f") != 0) throw 1;
            if (FS::removeFile(dir.path()) != EISDIR) throw 2;
            ::getppid();
        },
        [&](const VexaroTest::SystemCallEntry& call) {
            if (call.number == SYS_getppid) {
                inside = !inside;
            } else if (inside) {
                // Whichever unlink the architecture has gets one name; another call is kept by its
                // number, so an added stat would appear in the list and fail the test.
                const bool unlink = call.number == SYS_unlinkat
#ifdef SYS_unlink
                                    || call.number == SYS_unlink
#endif
                    ;
                between.push_back(unlink ? "unlink" : std::to_string(call.number));
            }
            return true;
        });
    if (end == VexaroTest::TraceEnd::Untraceable) GTEST_SKIP() << "processes cannot be traced here";
    EXPECT_EQ(end, VexaroTest::TraceEnd::Exited);
    // One unlink each, for the directory as well: Linux answers EISDIR to that call itself, so no
    // look beforehand is needed to tell the kind.
    EXPECT_EQ(between, (std::vector<std::string>{"unlink", "unlink"}));
}

TEST(FileSystem, StatusAndModes) {
    TestDir dir;
    writeFile(dir / "f", "12345");
    const struct timespec times[2] = {{1'000'000'000, 0}, {1'234'567'890, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
    FS::PathStatus st;
    ASSERT_EQ(FS::status(dir / "f", st), 0);
    EXPECT_FALSE(st.isDirectory);
    EXPECT_EQ(st.size, 5u);
    EXPECT_EQ(st.modified, 1'234'567'890);
    EXPECT_EQ(st.accessed, 1'000'000'000);
    ASSERT_EQ(FS::setMode(dir / "f", 0400), 0);
    ASSERT_EQ(FS::status(dir / "f", st), 0);
    EXPECT_EQ(st.mode, 0400u);
    ASSERT_EQ(FS::status(dir.path(), st), 0);
    EXPECT_TRUE(st.isDirectory);
    // A directory has size 0 here, whatever number the file system gives for it.
    EXPECT_EQ(st.size, 0u);
    EXPECT_EQ(FS::status(dir / "missing", st), ENOENT);
    EXPECT_EQ(FS::removeFile(dir.path()), EISDIR);
    EXPECT_EQ(FS::makeDirectory(dir / "f"), EEXIST);
    std::string cwd;
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    ASSERT_EQ(FS::currentDirectory(cwd), 0);
    char real[4096];
    ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
    EXPECT_EQ(cwd, real);
}

TEST(FileSystem, KindOfDoesNotFollowLinksAndSetTimesSetsBoth) {
    TestDir dir;
    writeFile(dir / "f", "x");
    ASSERT_EQ(::symlink((dir / "f").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const std::vector<std::pair<std::string, FS::PathKind>> cases = {
        {dir / "f", FS::PathKind::Regular},
        {dir.path(), FS::PathKind::Directory},
        {dir / "link", FS::PathKind::SymbolicLink},
        {dir / "fifo", FS::PathKind::Other},
    };
    for (const auto& [path, kind] : cases) {
        FS::PathKind got = FS::PathKind::Other;
        ASSERT_EQ(FS::kindOf(path, got), 0) << path;
        EXPECT_EQ(got, kind) << path;
    }
    FS::PathKind got;
    EXPECT_EQ(FS::kindOf(dir / "missing", got), ENOENT);

    // Access time first, then modification time, 100,000,000 seconds apart so that a swap is
    // noticed.
    ASSERT_EQ(FS::setTimes(dir / "f", 1'000'000'000, 1'100'000'000), 0);
    FS::PathStatus st;
    ASSERT_EQ(FS::status(dir / "f", st), 0);
    EXPECT_EQ(st.accessed, 1'000'000'000);
    EXPECT_EQ(st.modified, 1'100'000'000);
    EXPECT_EQ(FS::setTimes(dir / "missing", 1, 1), ENOENT);
}

// As a write meets it: the effective identity's permission, root's
// capabilities included, and a directory only.
TEST(FileSystem, CanWriteIntoAsksWhatAWriteByThisThreadWouldMeet) {
    TestDir dir;
    writeFile(dir / "file", "x");
    ASSERT_EQ(FS::makeDirectory(dir / "open"), 0);
    ASSERT_EQ(::symlink((dir / "open").c_str(), (dir / "link").c_str()), 0);
    // Adding an entry to a directory takes write and search permission: 0555 lacks the first, 0666
    // the second. Root passes both by its capabilities, so the modes start to count further down,
    // once the override is gone.
    for (const auto& [name, mode] :
         std::vector<std::pair<std::string, std::uint32_t>>{{"read-only", 0555}, {"no-search", 0666}}) {
        ASSERT_EQ(FS::makeDirectory(dir / name), 0);
        ASSERT_EQ(FS::setMode(dir / name, mode), 0);
    }
    EXPECT_EQ(FS::canWriteInto(dir / "open"), 0);
    EXPECT_EQ(FS::canWriteInto(dir / "link"), 0);
    EXPECT_EQ(FS::canWriteInto(dir / "missing"), ENOENT);
    EXPECT_EQ(FS::canWriteInto(dir / "file"), ENOTDIR);
    if (::geteuid() == 0) {
        EXPECT_EQ(FS::canWriteInto(dir / "read-only"), 0) << "root writes whatever the bits say";
    }
    // Built for root alone, since another user has no override to give up, and kept until the end
    // of the test so that the permission bits decide in the checks that follow.
    std::optional<VexaroTest::ThreadWithoutFileOverride> bits;
    if (::geteuid() == 0 && !bits.emplace().active()) {
        GTEST_SKIP() << "this thread cannot give up root's file permissions";
    }
    EXPECT_EQ(FS::canWriteInto(dir / "read-only"), EACCES);
    EXPECT_EQ(FS::canWriteInto(dir / "no-search"), EACCES);
    EXPECT_EQ(FS::canWriteInto(dir / "open"), 0);
}

// The folder an operator must open: the one before the first component
// that cannot be looked up for want of search permission.
TEST(FileSystem, FolderThatStopsIsTheOneThatCannotBeEntered) {
    TestDir dir;
    ASSERT_EQ(std::system(("mkdir -p '" + dir / "a/b/c" + "'").c_str()), 0);
    const std::string deep = dir / "a/b/c";
    EXPECT_EQ(FS::folderThatStops(deep), deep) << "the way is open";
    EXPECT_EQ(FS::folderThatStops(dir / "a/missing/c"), dir / "a/missing/c") << "a missing folder stops nothing";
    std::optional<VexaroTest::ThreadWithoutFileOverride> bits;
    if (::geteuid() == 0 && !bits.emplace().active()) {
        GTEST_SKIP() << "this thread cannot give up root's file permissions";
    }
    // shut gets the mode and stops is the expected answer. Mode 0600 on a shows that read and
    // write permission do not help: without the search bit nothing below a can be looked up.
    const struct {
        const char* shut;
        std::uint32_t mode;
        const char* stops;
    } cases[] = {
        {"a", 0, "a"},
        {"a", 0600, "a"},
        {"a/b", 0, "a/b"},
        // c itself cannot be read, but the way to it is open.
        {"a/b/c", 0, "a/b/c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shut);
        ASSERT_EQ(FS::setMode(dir / c.shut, c.mode), 0);
        EXPECT_EQ(FS::folderThatStops(deep), dir / c.stops);
        if (std::string(c.shut) != "a/b/c") {
            EXPECT_EQ(FS::folderThatStops(deep + "/"), dir / c.stops);
        }
        // Reopened before the next round, which has to shut one folder alone and could not even
        // reach a/b or a/b/c to change its mode through a closed a.
        ASSERT_EQ(FS::setMode(dir / c.shut, 0755), 0);
    }
}

}  // namespace
