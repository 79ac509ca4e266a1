// A writer process killed at every system call of a safe write leaves the old
// content or the complete new one, and nothing that disturbs the next writer.
// Two writer processes on one file lose no update. Writer processes killed
// one after another never let two live writers in. A lock that a writer
// cannot read is left alone, and refuses it at once.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include "common/FileException.h"
#include "common/FileGZ.h"
#include "common/FilePlain.h"
#include "helpers/ContendTable.h"
#include "helpers/FileWriterContent.h"
#include "platform/Clock.h"
#include "platform/Sleep.h"
#include "support/TestDir.h"

namespace Vexaro {
namespace {

using VexaroTest::readFile;
using VexaroTest::TestDir;
namespace fs = std::filesystem;

// System calls that change nothing on disk. Killing the writer as one of them
// starts leaves the same files as killing it at the next other one, so only
// the others are kill points.
bool leavesDiskAlone(long nr) {
    static const std::set<long> harmless = {
        SYS_read,       SYS_pread64,         SYS_readv,        SYS_lseek,         SYS_fstat,
        SYS_newfstatat, SYS_statx,           SYS_futex,        SYS_mmap,          SYS_munmap,
        SYS_mprotect,   SYS_mremap,          SYS_brk,          SYS_madvise,       SYS_getrandom,
        SYS_clock_gettime, SYS_clock_nanosleep, SYS_nanosleep, SYS_rt_sigprocmask, SYS_rt_sigaction,
        SYS_getpid,     SYS_gettid,          SYS_getdents64,   SYS_prlimit64,     SYS_sched_yield,
        SYS_set_robust_list, SYS_rseq,       SYS_faccessat,
#ifdef SYS_stat
        SYS_stat,       SYS_lstat,           SYS_access,
#endif
    };
    return harmless.count(nr) != 0;
}

// Runs the writer process under ptrace. Inside its window (between its two
// self-stops) the entry of every system call that may change the disk is a
// kill point; the process is killed with SIGKILL at point number killAt
// (never when 0). Returns the points counted in the window, -1 when the
// writer failed on its own.
int runTraced(const std::vector<std::string>& args, int killAt) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);  // stopped at the exec
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    bool inWindow = false;
    int points = 0;
    long deliver = 0;
    for (;;) {
        ptrace(inWindow ? PTRACE_SYSCALL : PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(deliver));
        deliver = 0;
        if (waitpid(pid, &status, 0) < 0) return -1;
        if (WIFEXITED(status) || WIFSIGNALED(status)) return -1;  // ended before its window closed
        const int sig = WSTOPSIG(status);
        if (sig == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            const long got = ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info);
            // Without the call's number (an old kernel) every entry and exit counts.
            const bool point = got <= 0 || (info.op == PTRACE_SYSCALL_INFO_ENTRY &&
                                            !leavesDiskAlone(static_cast<long>(info.entry.nr)));
            if (point && ++points == killAt) break;
        } else if (sig == SIGSTOP) {
            if (inWindow) break;  // the write is complete
            inWindow = true;
        } else {
            deliver = sig;
        }
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return points;
}

// Starts the writer process with args; its pid, or -1.
pid_t startWriter(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

bool ptraceWorks() {
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The whole content of a file, read in blocks through its class.
std::string readWhole(FileBase& f) {
    f.open(FileBase::ACCESS_READ);
    std::string all;
    std::string piece;
    while (!f.eof()) {
        f.readBytes(piece, 1 << 16);
        all += piece;
    }
    f.close();
    return all;
}

class SafeWriteCrashTest : public ::testing::TestWithParam<const char*> {
  protected:
    TestDir dir;
    std::string name;
    std::string kind = GetParam();
    bool gz = FileWriterContent::isGz(kind);

    std::unique_ptr<FileBase> file() const {
        if (gz) return std::make_unique<FileGZ>(name);
        return std::make_unique<FilePlain>(name);
    }

    // The content, or "<missing>"; "<unreadable>" when it does not read whole.
    std::string content() const {
        if (!fs::exists(name)) return "<missing>";
        try {
            return readWhole(*file());
        } catch (const FileException&) {
            return "<unreadable>";
        }
    }

    void writeOld() const {
        auto f = file();
        f->open(FileBase::ACCESS_WRITE | FileBase::ACCESS_CREATE);
        f->writeString(FileWriterContent::old());
        f->close();
    }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir / "w")) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_P(SafeWriteCrashTest, KilledAtAnyPointLeavesOldOrNewContent) {
    if (!ptraceWorks()) GTEST_SKIP() << "ptrace is not available here";
    const std::string writer = VEXARO_FILE_WRITER;
    for (bool oldExists : {true, false}) {
        SCOPED_TRACE(oldExists ? "file exists" : "no file yet");
        fs::remove_all(dir / "w");
        fs::create_directory(dir / "w");
        name = dir / "w/data";
        const std::string old = oldExists ? FileWriterContent::old() : "<missing>";
        const std::string newer =
            (FileWriterContent::isAppend(kind) && oldExists ? FileWriterContent::old() : std::string()) +
            FileWriterContent::written(kind);
        const auto prepare = [&] {
            fs::remove_all(dir / "w");
            fs::create_directory(dir / "w");
            if (oldExists) writeOld();
        };

        prepare();
        const int total = runTraced({writer, "write", kind, name, "traced"}, 0);
        ASSERT_GT(total, 0) << "the writer failed without being killed";
        ASSERT_EQ(content(), newer);

        std::map<std::string, int> outcomes;
        for (int killAt = 1; killAt <= total; ++killAt) {
            SCOPED_TRACE(testing::Message() << "killed at point " << killAt << " of " << total);
            prepare();
            // The count varies a little from run to run (a lock wakes the
            // keeper thread or not): a run that ends first is a complete write.
            ASSERT_GT(runTraced({writer, "write", kind, name, "traced"}, killAt), 0);
            const std::string after = content();
            ASSERT_TRUE(after == old || after == newer) << "a mix: " << after.size() << " bytes";
            ++outcomes[after == old ? "old" : "new"];

            // The next writer, once the killed one's lock has expired, is not
            // disturbed by anything left behind.
            Platform::SimulatedClock later(Platform::SystemClock().wallMillis() + 3600 * 1000);
            Platform::ScopedClock useLater(later);
            auto next = file();
            next->open(FileBase::ACCESS_WRITE | FileBase::ACCESS_APPEND);
            next->writeString("tail\n");
            next->close();
            ASSERT_EQ(content(), (after == "<missing>" ? std::string() : after) + "tail\n");
            ASSERT_EQ(names(), std::vector<std::string>{"data"});
        }
        // Both outcomes were seen: the kills did land before and after the commit.
        EXPECT_GT(outcomes["old"], 0);
        EXPECT_GT(outcomes["new"], 0);
    }
}

std::string kindName(const ::testing::TestParamInfo<const char*>& info) {
    std::string n = info.param;
    std::replace(n.begin(), n.end(), '-', '_');
    return n;
}

INSTANTIATE_TEST_SUITE_P(Kinds, SafeWriteCrashTest, ::testing::Values("plain", "plain-append", "gz", "gz-append"),
                         kindName);

class TwoWriterProcessesTest : public ::testing::TestWithParam<const char*> {};

TEST_P(TwoWriterProcessesTest, NoAppendIsLost) {
    TestDir dir;
    const std::string kind = GetParam();
    const std::string name = dir / "shared";
    constexpr int kEach = 150;
    std::vector<pid_t> writers;
    for (const char* id : {"A", "B"}) {
        const pid_t pid = startWriter({VEXARO_FILE_WRITER, "append", kind, name, id, std::to_string(kEach)});
        ASSERT_GE(pid, 0);
        writers.push_back(pid);
    }
    for (pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::unique_ptr<FileBase> f;
    if (FileWriterContent::isGz(kind)) {
        f = std::make_unique<FileGZ>(name);
    } else {
        f = std::make_unique<FilePlain>(name);
    }
    f->open(FileBase::ACCESS_READ);
    std::map<std::string, int> next;
    int lines = 0;
    while (!f->eof()) {
        std::istringstream line(f->readLine());
        std::string id;
        int n = -1;
        line >> id >> n;
        // Each writer's lines arrive complete and in its own order.
        EXPECT_EQ(n, next[id]++) << id;
        ++lines;
    }
    f->close();
    EXPECT_EQ(lines, 2 * kEach);
    EXPECT_EQ(next["A"], kEach);
    EXPECT_EQ(next["B"], kEach);
    EXPECT_FALSE(fs::exists(name + ".lock"));
    EXPECT_FALSE(fs::exists(dir / ".shared.vxtmp"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, TwoWriterProcessesTest, ::testing::Values("plain", "gz"), kindName);

// A writer process killed with its write open leaves its lock and its copy.
// The lock names the process, so the next writer breaks it at once instead of
// being refused for the lock's whole life; the copy does not disturb it.
class KilledWriterTest : public ::testing::TestWithParam<const char*> {};

TEST_P(KilledWriterTest, TheNextWriterIsNotBlockedByItsLock) {
    // The longest name a safe write takes: its copy ".<name>.vxtmp" fills
    // the 255 bytes of a name, and what is made beside its lock must fit too.
    for (const std::string& base : {std::string("data"), std::string(248, 'd')}) {
        SCOPED_TRACE(base.size());
        TestDir dir;
        const std::string kind = GetParam();
        const bool gz = FileWriterContent::isGz(kind);
        const std::string name = dir / base;
        const auto file = [&]() -> std::unique_ptr<FileBase> {
            if (gz) return std::make_unique<FileGZ>(name);
            return std::make_unique<FilePlain>(name);
        };
        {
            auto f = file();
            f->open(FileBase::ACCESS_WRITE | FileBase::ACCESS_CREATE);
            f->writeString("old\n");
            f->close();
        }
        const pid_t pid = startWriter({VEXARO_FILE_WRITER, "hold", kind, name});
        ASSERT_GE(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
        ASSERT_TRUE(WIFSTOPPED(status)) << "the writer ended before it held its write open";
        kill(pid, SIGKILL);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(fs::exists(name + ".lock"));
        ASSERT_TRUE(fs::exists(dir / ("." + base + ".vxtmp")));

        // On the real clock, well inside the killed writer's 30 s lock.
        auto next = file();
        next->open(FileBase::ACCESS_WRITE | FileBase::ACCESS_APPEND);
        next->writeString("tail\n");
        next->close();
        EXPECT_EQ(readWhole(*file()), "old\ntail\n");
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            names.push_back(e.path().filename().string());
        }
        EXPECT_EQ(names, std::vector<std::string>{base});
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, KilledWriterTest, ::testing::Values("plain", "gz"), kindName);

// Several writer processes append to one file while one of them after another
// is killed, inside its write or not. Every kill inside leaves a lock whose
// writer is gone, broken at once by the next writer while the others contend.
// No writer may find another live writer inside, and a writer that holds the
// lock must never have its commit refused. Runs about ten seconds.
class LockBreakCrashTest : public ::testing::TestWithParam<const char*> {};

// How a writer process ended: its exit code, or -1 when it was still running
// at deadline (it is killed then) or ended by a signal.
int exitCodeBy(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    int status = 0;
    pid_t got = 0;
    while ((got = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        Platform::sleepMillis(5);
    }
    if (got == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return got == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t startContender(const std::string& kind, const std::string& name, const std::string& table, int slot) {
    return startWriter({VEXARO_FILE_WRITER, "contend", kind, name, table, std::to_string(slot)});
}

TEST_P(LockBreakCrashTest, KilledWritersNeverLetTwoLiveWritersIn) {
    TestDir dir;
    const std::string kind = GetParam();
    const std::string name = dir / "shared";
    const std::string tablePath = dir / "table";
    {
        std::ofstream(tablePath, std::ios::binary) << std::string(sizeof(ContendTable::Table), '\0');
    }
    const int fd = ::open(tablePath.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* mem = ::mmap(nullptr, sizeof(ContendTable::Table), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(mem, MAP_FAILED);
    auto& table = *static_cast<ContendTable::Table*>(mem);

    constexpr int kWriters = 6;
    std::vector<pid_t> writers;
    for (int slot = 0; slot < kWriters; ++slot) {
        writers.push_back(startContender(kind, name, tablePath, slot));
        ASSERT_GT(writers.back(), 0);
    }
    std::mt19937 pick(12345);
    int kills = 0;
    int killedInside = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        Platform::sleepMillis(1 + static_cast<std::int64_t>(pick() % 3));
        // A writer that holds its lock, when one does: its kill leaves a lock to break.
        int slot = static_cast<int>(pick() % kWriters);
        for (int k = 0; k < kWriters; ++k) {
            const int s = (slot + k) % kWriters;
            if (table.holding[s].load() == writers[static_cast<std::size_t>(s)]) {
                slot = s;
                break;
            }
        }
        const pid_t victim = writers[static_cast<std::size_t>(slot)];
        if (table.holding[slot].load() == victim) ++killedInside;
        kill(victim, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(victim, &status, 0), victim);
        ASSERT_TRUE(WIFSIGNALED(status)) << "a writer ended by itself: " << status;
        ++kills;
        // Its mark, if it was inside, goes with it; its number may be reused now.
        for (auto* marks : {table.inside, table.holding}) {
            std::int32_t mark = victim;
            marks[slot].compare_exchange_strong(mark, 0);
        }
        writers[static_cast<std::size_t>(slot)] = startContender(kind, name, tablePath, slot);
        ASSERT_GT(writers[static_cast<std::size_t>(slot)], 0);
    }
    table.stop = 1;
    // A writer waiting for a lock that is never freed must not hang the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (pid_t pid : writers) EXPECT_EQ(exitCodeBy(pid, deadline), 0) << "writer " << pid;

    EXPECT_EQ(table.doubles.load(), 0);
    EXPECT_EQ(table.refused.load(), 0) << "last code " << table.lastRefusedCode.load();
    EXPECT_EQ(table.otherFailures.load(), 0) << "last code " << table.lastOtherCode.load();
    // The run did what it is for: writers were killed holding their lock, and
    // the others went on writing.
    EXPECT_GT(killedInside, 0) << kills << " kills";
    EXPECT_GT(table.commits.load(), 0);
    // Every committed line whole and once.
    std::unique_ptr<FileBase> f;
    if (FileWriterContent::isGz(kind)) {
        f = std::make_unique<FileGZ>(name);
    } else {
        f = std::make_unique<FilePlain>(name);
    }
    std::set<std::string> seen;
    f->open(FileBase::ACCESS_READ);
    while (!f->eof()) {
        const std::string line = f->readLine();
        std::istringstream in(line);
        long pid = 0;
        long n = -1;
        std::string more;
        EXPECT_TRUE(in >> pid >> n && !(in >> more)) << line;
        EXPECT_TRUE(seen.insert(line).second) << "twice: " << line;
    }
    f->close();
    EXPECT_GE(static_cast<std::int64_t>(seen.size()), table.commits.load());
    ::munmap(mem, sizeof(ContendTable::Table));
}

INSTANTIATE_TEST_SUITE_P(Kinds, LockBreakCrashTest, ::testing::Values("plain"), kindName);

// What the "try" writer exits with when it is refused for a lock.
constexpr int kRefusedForLock = 64 + FileException::FL_IS_LOCKED;

// In a fixed order: A holds the lock of a file, writing; B, whose descriptor
// table is full, tries to write the same file and cannot open A's lock;
// then C tries. B cannot judge the lock, so it is refused and leaves it:
// C is refused too, and A's commit stands.
TEST(LockRefusalTest, AWriterWithoutDescriptorsLeavesAHeldLockAlone) {
    TestDir dir;
    const std::string name = dir / "shared.dat";
    const std::string lockName = name + ".lock";
    const pid_t a = startWriter({VEXARO_FILE_WRITER, "hold", "plain", name});
    ASSERT_GE(a, 0);
    int status = 0;
    ASSERT_EQ(waitpid(a, &status, WUNTRACED), a);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the writer ended before it held its write open";
    const std::string lockOfA = readFile(lockName);
    ASSERT_FALSE(lockOfA.empty());

    const pid_t b = startWriter({VEXARO_FILE_WRITER, "try", "plain", name, "crowded"});
    ASSERT_GE(b, 0);
    EXPECT_EQ(exitCodeBy(b, std::chrono::steady_clock::now() + std::chrono::seconds(60)), kRefusedForLock);
    EXPECT_EQ(readFile(lockName), lockOfA);

    FilePlain c(name);
    int refusedWith = 0;
    try {
        c.open(FileBase::ACCESS_WRITE | FileBase::ACCESS_APPEND);
        c.writeString("from C\n");
        c.discard();
    } catch (const FileException& e) {
        refusedWith = e.code();
    }
    EXPECT_EQ(refusedWith, FileException::FL_IS_LOCKED);
    EXPECT_EQ(readFile(lockName), lockOfA);

    kill(a, SIGCONT);
    EXPECT_EQ(exitCodeBy(a, std::chrono::steady_clock::now() + std::chrono::seconds(60)), 0);
    const std::string committed = readFile(name);
    EXPECT_TRUE(committed == FileWriterContent::written("plain"))
        << "A's commit lost: " << committed.size() << " bytes";
    EXPECT_FALSE(fs::exists(lockName));
}

// Whatever stands in a lock's place that is not a regular file refuses the
// writer at once and stays. Each writer is a process of its own, killed at
// the test's deadline: one hung in open() fails the test instead of hanging it.
TEST(LockRefusalTest, ANonRegularFileInALocksPlaceRefusesTheWriterAtOnce) {
    struct Case {
        const char* what;
        std::function<void(const std::string& lock, const std::string& dir)> make;
        fs::file_type type;
    };
    const auto expiredLock = "20000101T000000Z\n20000101T000030Z\nother\nmissing\n";
    const Case cases[] = {
        {"FIFO",
         [](const std::string& lock, const std::string&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0); },
         fs::file_type::fifo},
        {"socket",
         [](const std::string& lock, const std::string&) {
             ASSERT_EQ(::mknod(lock.c_str(), S_IFSOCK | 0644, 0), 0);
         },
         fs::file_type::socket},
        {"directory", [](const std::string& lock, const std::string&) { fs::create_directory(lock); },
         fs::file_type::directory},
        {"link to an expired lock",
         [&](const std::string& lock, const std::string& dir) {
             VexaroTest::writeFile(dir + "/elsewhere", expiredLock);
             fs::create_symlink(dir + "/elsewhere", lock);
         },
         fs::file_type::symlink},
        {"link to nothing",
         [](const std::string& lock, const std::string& dir) { fs::create_symlink(dir + "/nothing", lock); },
         fs::file_type::symlink},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDir dir;
        const std::string name = dir / "x.dat";
        const std::string lockName = name + ".lock";
        VexaroTest::writeFile(name, "old\n");
        c.make(lockName, dir.path());
        const pid_t writer = startWriter({VEXARO_FILE_WRITER, "try", "plain", name});
        ASSERT_GE(writer, 0);
        EXPECT_EQ(exitCodeBy(writer, std::chrono::steady_clock::now() + std::chrono::seconds(30)),
                  kRefusedForLock);
        EXPECT_EQ(fs::symlink_status(lockName).type(), c.type);
        EXPECT_EQ(readFile(name), "old\n");
    }
}

}  // namespace
}  // namespace Vexaro
