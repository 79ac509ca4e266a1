/*
 * Pins down how FilePlain opens, writes, commits and reads, mostly through tables of flags with
 * the expected file content and error code. A safe write locks the name, works on a hidden copy
 * beside it and puts that copy in place at close; discard, an unwinding exception or a thread
 * asked to end drops it. The tests look at the file, the copy and the lock at these stages, and
 * provoke failures with a file size limit, a simulated clock, a replaced directory sync and a lock
 * taken over by a peer. Several cases run FileGZ as well, as both classes share the FileBase
 * interface.
 */
#include "common/FilePlain.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/FileException.h"
#include "common/FileGZ.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/Sleep.h"
#include "platform/Thread.h"
#include "support/FileExceptionCode.h"
#include "support/TestDir.h"

namespace Vexaro {
namespace {

using VexaroTest::codeOf;
using VexaroTest::readFile;
using VexaroTest::TestDir;
using VexaroTest::writeFile;
namespace fs = std::filesystem;

constexpr std::uint16_t R = FileBase::ACCESS_READ;
constexpr std::uint16_t W = FileBase::ACCESS_WRITE;
constexpr std::uint16_t TRUNC = FileBase::ACCESS_TRUNCATE;
constexpr std::uint16_t CREATE = FileBase::ACCESS_CREATE;
constexpr std::uint16_t APPEND = FileBase::ACCESS_APPEND;
constexpr std::uint16_t UNSAFE = FileBase::ACCESS_UNSAFE;
constexpr std::uint16_t NOLOCK = FileBase::ACCESS_NOLOCK;

// Limits the size of files this process may write, as a full disk would.
class DiskFullAt {
  public:
    explicit DiskFullAt(rlim_t bytes) {
        // By default this signal would end the test process at the first write past the limit;
        // ignored, it leaves the write to fail with an error.
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit limit = saved_;
        // The hard limit stays as it was, because an unprivileged process could not raise it again
        // and the destructor could not restore the old state.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~DiskFullAt() { setrlimit(RLIMIT_FSIZE, &saved_); }
    // A copy would restore the limit when it is destroyed, while the first object still counts on
    // it.
    DiskFullAt(const DiskFullAt&) = delete;
    DiskFullAt& operator=(const DiskFullAt&) = delete;

  private:
    rlimit saved_{};
};

class FilePlainTest : public ::testing::Test {
  protected:
    // Declared first, because the two paths below are built from it.
    TestDir dir;
    std::string name = dir / "data.txt";
    // Where a safe write keeps its copy.
    std::string copyName = dir / ".data.txt.vxtmp";

    // Names in the directory other than the file itself.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            if (e.path().string() != name) out.push_back(e.path().filename().string());
        }
        return out;
    }
};

TEST_F(FilePlainTest, RefusedOpensTouchNothing) {
    struct Case {
        std::uint16_t flags;
        bool exists;
        int code;
    };
    // The table also separates two ways of failing on a missing file: reading alone gives
    // FL_EXISTS_NOT, while reading and writing gets as far as the open itself and gives
    // FL_CANNOT_OPEN.
    const Case cases[] = {
        {R | APPEND, true, FileException::FL_ACCESS_COMB},
        {R | TRUNC, true, FileException::FL_ACCESS_COMB},
        {R | CREATE, false, FileException::FL_ACCESS_COMB},
        {W | TRUNC | APPEND, true, FileException::FL_ACCESS_COMB},
        {R | W | TRUNC | APPEND, true, FileException::FL_ACCESS_COMB},
        {0, true, FileException::FL_ACCESS_COMB},
        {R, false, FileException::FL_EXISTS_NOT},
        {R | W, false, FileException::FL_CANNOT_OPEN},  // "r+b" does not create
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags << " exists " << c.exists);
        fs::remove(name);
        if (c.exists) writeFile(name, "old");
        FilePlain f(name);
        std::string message;
        EXPECT_EQ(codeOf([&] { f.open(c.flags); }, &message), c.code);
        if (c.code == FileException::FL_EXISTS_NOT) {
            EXPECT_EQ(message, name + "-->File does not exist.");
        }
        // A refused open may neither create a missing file nor empty an existing one, and the
        // check on leftovers shows that it gives up its lock and copy too.
        EXPECT_EQ(fs::exists(name), c.exists);
        if (c.exists) {
            EXPECT_EQ(readFile(name), "old");
        }
        EXPECT_TRUE(leftovers().empty());
        // Still closed: it opens properly afterwards.
        writeFile(name, "old");
        EXPECT_NO_THROW(f.open(R));
        f.close();
    }
}

TEST_F(FilePlainTest, SafeWriteChangesTheFileOnlyAtCommit) {
    struct Case {
        const char* what;
        std::uint16_t flags;
        const char* old;  // nullptr: no file
        const char* expected;
    };
    // Plain writing starts from an empty copy, so the old content is gone after the commit.
    // Reading and writing starts from a copy of the old content at position 0, so "new" overlays
    // the three bytes of "old" and " content\n" remains. Appending starts behind the old content
    // and creates a missing file.
    const Case cases[] = {
        {"write", W, "old content\n", "new"},
        {"write a new file", W | CREATE, nullptr, "new"},
        {"append", W | APPEND, "old content\n", "old content\nnew"},
        {"append to a new file", W | APPEND, nullptr, "new"},
        {"read and write keeps the rest", R | W, "old content\n", "new content\n"},
        {"read and write, truncated", R | W | TRUNC, "old content\n", "new"},
        {"read and append", R | W | APPEND, "old content\n", "old content\nnew"},
    };
    for (bool commit : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << (commit ? ", close" : ", discard"));
            fs::remove(name);
            if (c.old != nullptr) writeFile(name, c.old);
            FilePlain f(name);
            f.open(c.flags);
            EXPECT_TRUE(f.writeString("new"));
            // Without the flush the three bytes could still sit in the stream's buffer, and the
            // copy read below would lack them.
            f.flush();
            // While it is written: the file as it was, the copy growing, the lock held.
            EXPECT_EQ(fs::exists(name), c.old != nullptr);
            if (c.old != nullptr) {
                EXPECT_EQ(readFile(name), c.old);
            }
            EXPECT_EQ(readFile(copyName), c.expected);
            EXPECT_TRUE(fs::exists(name + ".lock"));
            if (commit) {
                f.close();
                EXPECT_EQ(readFile(name), c.expected);
            } else {
                f.discard();
                // A file that did not exist before must not exist after a discard either.
                EXPECT_EQ(fs::exists(name), c.old != nullptr);
                if (c.old != nullptr) {
                    EXPECT_EQ(readFile(name), c.old);
                }
            }
            EXPECT_TRUE(leftovers().empty());
        }
    }
}

TEST_F(FilePlainTest, UnsafeWritesInPlaceAndDiscardRemovesWhatItCreated) {
    writeFile(name, "old\n");
    {
        FilePlain f(name);
        // ACCESS_UNSAFE writes to the file itself, so the flushed line is visible under its name
        // before any close, and there is no copy that a discard could drop.
        f.open(W | APPEND | UNSAFE);
        f.writeLine("more");
        f.flush();
        EXPECT_EQ(readFile(name), "old\nmore\n");
        EXPECT_FALSE(fs::exists(copyName));
        f.discard();  // an existing file keeps what was written in place
        EXPECT_EQ(readFile(name), "old\nmore\n");
    }
    fs::remove(name);
    FilePlain f(name);
    f.open(W | CREATE | UNSAFE);
    f.writeLine("new");
    // This open created the file, so the discard removes it, unlike the existing file above.
    f.discard();
    EXPECT_FALSE(fs::exists(name));
    // A log file's open: no lock, in place.
    f.open(W | CREATE | APPEND | UNSAFE | NOLOCK);
    // ACCESS_NOLOCK leaves out the lock file that an unsafe write otherwise takes as well, as the
    // test of the second writer shows.
    EXPECT_FALSE(fs::exists(name + ".lock"));
    f.writeLine("log");
    f.close();
    EXPECT_EQ(readFile(name), "log\n");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(FilePlainTest, SecondWriterIsRefusedUntilTheFirstCloses) {
    writeFile(name, "a\n");
    FilePlain first(name);
    FilePlain second(name);
    first.open(W | APPEND);
    // W | APPEND is promoted to int, so the | 0 gives the first element the same type, and the
    // cast turns each back into flags. An unsafe write is refused like the safe ones.
    for (int flags : {W | 0, W | APPEND, R | W, W | UNSAFE}) {
        EXPECT_EQ(codeOf([&] { second.open(static_cast<std::uint16_t>(flags)); }), FileException::FL_IS_LOCKED);
    }
    // A reader is not kept out, and sees the committed content.
    FilePlain reader(name);
    reader.open(R);
    EXPECT_EQ(reader.readLine(), "a");
    reader.close();

    first.writeLine("b");
    first.close();
    // The old content is taken at open, not at construction, so the object made before the first
    // commit still appends behind "b".
    second.open(W | APPEND);
    second.writeLine("c");
    second.close();
    EXPECT_EQ(readFile(name), "a\nb\nc\n");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(FilePlainTest, LeftoversOfAKilledWriterDoNotBreakTheNextWrite) {
    // The clock must outlive the object that installs it, so it is declared first. Both times in
    // the lock file below lie before the simulated time, the later one by 50 seconds, so the lock
    // counts as abandoned and the open goes ahead.
    Platform::SimulatedClock clock(1700000000000);
    Platform::ScopedClock useClock(clock);
    struct Case {
        const char* what;
        std::uint16_t flags;
        const char* old;
        int code;
        const char* expected;  // the file after the write, nullptr: none
    };
    // An append to a missing file must give "new": continuing the abandoned copy would give the
    // garbage followed by "new". Reading and writing must not take that copy for the missing file,
    // so the open still fails.
    const Case cases[] = {
        {"append to a missing file", W | APPEND, nullptr, 0, "new"},
        {"read and write a missing file", R | W, nullptr, FileException::FL_CANNOT_OPEN, nullptr},
        {"append to an existing file", W | APPEND, "old", 0, "oldnew"},
        {"read and write an existing file", R | W, "old", 0, "new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(name);
        if (c.old != nullptr) writeFile(name, c.old);
        writeFile(copyName, "half-written garbage");
        writeFile(name + ".lock", "20231114T221200Z\n20231114T221230Z\nkilled writer\noriginal\n");

        FilePlain f(name);
        EXPECT_EQ(codeOf([&] { f.open(c.flags); }), c.code);
        if (c.code == 0) {
            f.writeString("new");
            f.close();
        }
        EXPECT_EQ(fs::exists(name), c.expected != nullptr);
        if (c.expected != nullptr) {
            EXPECT_EQ(readFile(name), c.expected);
        }
        // This holds for the refused open too, which has to clear away the old lock and copy
        // although it never writes.
        EXPECT_TRUE(leftovers().empty());
    }
}

// A received file is staged beside its name as "<name>.tmp" while that name
// is taken; a safe write of the name neither overwrites nor removes it,
// whether it commits, discards or finds a copy a killed writer left.
TEST_F(FilePlainTest, TheCopyIsNeverTheNamePlusTmp) {
    const std::string staged = name + ".tmp";
    for (const bool exists : {true, false}) {
        for (const bool commit : {true, false}) {
            SCOPED_TRACE(testing::Message() << "file exists " << exists << ", commit " << commit);
            fs::remove(name);
            if (exists) writeFile(name, "old");
            writeFile(staged, "staged");
            // The copy left behind has its own name, so it can be cleared without touching the
            // staged file.
            writeFile(copyName, "left by a killed writer");
            FilePlain f(name);
            f.open(W | APPEND);
            f.writeString("new");
            f.flush();
            EXPECT_EQ(readFile(staged), "staged");
            if (commit) {
                f.close();
                EXPECT_EQ(readFile(name), exists ? "oldnew" : "new");
            } else {
                f.discard();
                EXPECT_EQ(fs::exists(name), exists);
            }
            EXPECT_EQ(readFile(staged), "staged");
            EXPECT_FALSE(fs::exists(copyName));
            fs::remove(staged);
        }
    }
}

TEST_F(FilePlainTest, FullDiskNeverReplacesTheFile) {
    const std::string old(4000, 'o');
    struct Case {
        const char* what;
        std::uint16_t flags;
        rlim_t limit;
        std::size_t written;  // bytes written after the open
        int openCode;
        int writeCode;
        int closeCode;
    };
    // The numbers decide where the limit strikes. 4000 old bytes exceed 1000 while they are copied
    // in open; 300000 new bytes exceed 100000 during the write; 4000 + 100 exceeds 4050 only once
    // the buffered bytes go out at close.
    const Case cases[] = {
        // The old content does not fit into the copy.
        {"copy for an append", W | APPEND, 1000, 0, FileException::FL_CANNOT_COPY, 0, 0},
        // A write that the stream passes on at once fails at once, and close does not commit.
        {"large write", W, 100000, 300000, 0, FileException::FL_WRITE, FileException::FL_WRITE},
        // A small write sits in the buffer until the commit flushes it.
        {"write flushed at commit", W | APPEND, 4050, 100, 0, 0, FileException::FL_CANNOT_CLOSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(name, old);
        FilePlain f(name);
        // Set after the old content is written, so that is not limited. Being declared after f, it
        // is destroyed first, and the limit is lifted before f goes.
        DiskFullAt full(c.limit);
        EXPECT_EQ(codeOf([&] { f.open(c.flags); }), c.openCode);
        if (c.openCode == 0) {
            EXPECT_EQ(codeOf([&] { f.writeString(std::string(c.written, 'n')); }), c.writeCode);
            EXPECT_EQ(codeOf([&] { f.close(); }), c.closeCode);
            // Closed for good: a second close does nothing.
            EXPECT_EQ(codeOf([&] { f.close(); }), 0);
        }
        // Whichever step failed, the copy took the damage and the old content stays under the
        // name.
        EXPECT_EQ(readFile(name), old);
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(FilePlainTest, DestructorCommitsUnlessAnExceptionUnwinds) {
    writeFile(name, "old");
    {
        FilePlain f(name);
        f.open(W);
        f.writeString("committed");
    }
    EXPECT_EQ(readFile(name), "committed");
    try {
        FilePlain f(name);
        f.open(W);
        f.writeString("half of it");
        // f is destroyed on the way to the handler, so the earlier commit must still be in place
        // there.
        throw std::runtime_error("the producer failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(readFile(name), "committed");
    EXPECT_TRUE(leftovers().empty());

    // An exception already in flight when the file was opened does not count.
    struct WriteWhileUnwinding {
        std::string path;
        ~WriteWhileUnwinding() {
            // This runs while the exception thrown below is in flight, yet the write itself
            // succeeds and has to be committed. It is therefore not enough to ask whether some
            // exception is unwinding; what counts is one that began after the open.
            FilePlain f(path);
            f.open(W);
            f.writeString("from a destructor");
        }
    };
    try {
        WriteWhileUnwinding w{name};
        throw std::runtime_error("unwinding");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(readFile(name), "from a destructor");
}

TEST_F(FilePlainTest, ThreadAskedToEndDiscardsItsWrite) {
    for (bool gz : {false, true}) {
        SCOPED_TRACE(gz ? "gzip" : "plain");
        fs::remove(name);
        writeFile(name, "old");
        // Tells the test that the first part is written, so the request to end arrives while a
        // write is open and not before it.
        std::atomic<bool> halfWritten{false};
        // The thread's function uses name, gz and halfWritten by reference, so waitEnded must
        // return before this round ends.
        Platform::Thread writer;
        ASSERT_EQ(writer.start([&]() -> std::uint32_t {
            std::unique_ptr<FileBase> f;
            if (gz) {
                f = std::make_unique<FileGZ>(name);
            } else {
                f = std::make_unique<FilePlain>(name);
            }
            f->open(W);
            f->writeString("half of it");
            halfWritten = true;
            // Long enough that the sleep cannot run out during the test; only the request gets the
            // thread out of it.
            Platform::sleepMillis(3600 * 1000);  // ended here by the request
            f->writeString(" and the rest");
            return 0;
        }),
                  0);
        while (!halfWritten) std::this_thread::yield();
        ASSERT_TRUE(writer.requestTermination(7));
        ASSERT_TRUE(writer.waitEnded(-1));
        EXPECT_EQ(writer.exitCode(), 7u);
        // Ending the thread must destroy f and drop its copy. A commit would leave "half of it"
        // here, and a thread stopped without cleaning up would leave the lock and the copy in the
        // directory.
        EXPECT_EQ(readFile(name), "old");
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(FilePlainTest, CommitKeepsThePermissions) {
    writeFile(name, "secret");
    // The commit puts a newly created file under the name, so the old permissions survive only if
    // they are carried over. Otherwise a file readable by its owner alone could become readable by
    // others.
    fs::permissions(name, fs::perms::owner_read | fs::perms::owner_write);
    FilePlain f(name);
    f.open(W);
    f.writeString("new secret");
    f.close();
    EXPECT_EQ(readFile(name), "new secret");
    EXPECT_EQ(fs::status(name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// The rename of a commit syncs the directory once; a sync that fails is
// FL_CANNOT_CLOSE with the new content in place and the lock released.
TEST_F(FilePlainTest, ACommitSyncsItsDirectoryOnceAndReportsAFailedSync) {
    struct Case {
        const char* what;
        bool gz;
        int syncResult;
        int closeCode;
    };
    // A failed sync is reported although the rename has already happened, so FL_CANNOT_CLOSE does
    // not mean here that the old content is still in place.
    const Case cases[] = {
        {"plain", false, 0, 0},
        {"plain, sync fails", false, EIO, FileException::FL_CANNOT_CLOSE},
        {"gzip", true, 0, 0},
        {"gzip, sync fails", true, EIO, FileException::FL_CANNOT_CLOSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(name);
        std::unique_ptr<FileBase> f;
        if (c.gz) {
            f = std::make_unique<FileGZ>(name);
        } else {
            f = std::make_unique<FilePlain>(name);
        }
        f->open(W | CREATE);
        f->writeString("new");
        std::vector<std::string> synced;
        {
            // Replaces the directory sync with a recorder that returns the result set in the
            // table. It covers close alone, so synced holds just what the commit asked for.
            const Platform::FileSystem::ScopedDirectorySync seam([&](const std::string& d) {
                synced.push_back(d);
                return c.syncResult;
            });
            EXPECT_EQ(codeOf([&] { f->close(); }), c.closeCode);
        }
        EXPECT_EQ(synced, std::vector<std::string>{dir.path()});
        // Opening the same object again also shows that the failed close did leave it closed.
        f->open(R);
        std::string content;
        f->readBytes(content, 100);
        f->close();
        EXPECT_EQ(content, "new");
        // Nothing is left for the next writer to trip over.
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(FilePlainTest, CommitAfterAPeerBrokeTheLockLeavesTheFileAlone) {
    writeFile(name, "old");
    FilePlain f(name);
    f.open(W);
    f.writeString("late");
    // A stall longer than the lock's life: a peer broke the lock and holds its own.
    const std::string peers = "20231114T221300Z\n20231114T221330Z\npeer\nmissing\n";
    // Puts the peer's lock where this writer's own lock was, while f still believes it holds the
    // name.
    fs::remove(name + ".lock");
    writeFile(name + ".lock", peers);
    // The commit must check that the lock is still its own before it replaces the file, or it
    // would overwrite what the peer is working on.
    EXPECT_EQ(codeOf([&] { f.close(); }), FileException::FL_IS_LOCKED);
    EXPECT_EQ(readFile(name), "old");
    // Cleaning up after the failed commit must leave the peer's lock alone, or a third writer
    // could get in beside the peer.
    EXPECT_EQ(readFile(name + ".lock"), peers);
}

TEST_F(FilePlainTest, ReadingToTheEnd) {
    writeFile(name, "a\r\nb\nx\ry\nlast");
    FilePlain f(name);
    f.open(R);
    EXPECT_FALSE(f.eof());
    std::vector<std::string> got;
    while (!f.eof()) got.push_back(f.readLine());
    // FilePlain drops a carriage return inside a line as well, so "x\ry" becomes "xy", where
    // FileGZ keeps it. The last line counts even without an LF.
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "xy", "last"}));
    EXPECT_EQ(codeOf([&] { f.readLine(); }), FileException::FL_EOF);
    char buf[4];
    EXPECT_EQ(codeOf([&] { f.read(buf, 4); }), FileException::FL_EOF);

    // From the end the offset is negative here, 13 - 4 = 9, while FileGZ takes a positive count
    // backwards. The seek also works after reads that hit the end.
    f.seek(-4, 2);
    EXPECT_EQ(f.position(), 9);
    std::string bytes;
    // readBytes returns false when it gets fewer bytes than asked for, but still hands over the 4
    // that were left.
    EXPECT_FALSE(f.readBytes(bytes, 10));
    EXPECT_EQ(bytes, "last");
    f.seek(2, 0);
    EXPECT_EQ(f.read(buf, 2), 2u);
    // Bytes 2 and 3 are the LF of the first line and "b": read passes raw bytes and, unlike
    // readLine, drops nothing.
    EXPECT_EQ(std::string(buf, 2), "\nb");
    EXPECT_EQ(f.position(), 4);
    f.close();

    // Wrong direction or closed.
    EXPECT_EQ(codeOf([&] { f.readLine(); }), FileException::FL_IS_CLOSED);
    EXPECT_EQ(codeOf([&] { f.write("x", 1); }), FileException::FL_IS_CLOSED);
    std::string message;
    // On a closed file writeString reports FL_WRITE, where write reports FL_IS_CLOSED, so callers
    // cannot test both for the same code.
    EXPECT_EQ(codeOf([&] { f.writeString("x"); }, &message), FileException::FL_WRITE);
    EXPECT_EQ(message, name + " - BFile error: 8 - Access: 0");
    f.open(R);
    EXPECT_EQ(codeOf([&] { f.write("x", 1); }), FileException::FL_CANNOT_WRITE);
    EXPECT_EQ(codeOf([&] { f.flush(); }), FileException::FL_CANNOT_WRITE);
    f.close();
    f.open(W);
    EXPECT_EQ(codeOf([&] { f.readLine(); }), FileException::FL_CANNOT_READ);
    EXPECT_EQ(codeOf([&] { f.read(buf, 1); }), FileException::FL_READ);
    EXPECT_EQ(codeOf([&] { f.open(R); }), FileException::FL_IS_OPEN);
    // The file was opened for writing and nothing was written, so a close would commit an empty
    // file.
    f.discard();
}

TEST_F(FilePlainTest, CheckTextRefusesControlBytes) {
    // Not opened at any point: checkText works on the string alone and uses the file's name just
    // for the message.
    FilePlain f(name);
    struct Case {
        std::string text;
        int code;
    };
    // Below 0x20 the table accepts tab, CR and LF and refuses the rest it tries, 0x1f being the
    // last such value. 0x80 and 0xff must pass although they are negative where char is signed.
    // The length of 10 keeps the NUL and what follows it in the string.
    const Case cases[] = {
        {"", 0},
        {"tab\there\r\n", 0},
        {"high bytes \x7f\x80\xff pass", 0},
        {std::string("nul\0inside", 10), FileBase::TEXT_CHARS},
        {"bell\x07", FileBase::TEXT_CHARS},
        {"\x1f", FileBase::TEXT_CHARS},
    };
    for (const Case& c : cases) {
        std::string message;
        EXPECT_EQ(codeOf([&] { f.checkText(c.text); }, &message), c.code) << c.text;
        if (c.code != 0) {
            EXPECT_EQ(message, name);
        }
    }
}

}  // namespace
}  // namespace Vexaro
