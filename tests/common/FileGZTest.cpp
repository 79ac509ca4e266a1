/*
 * Checks FileGZ from both sides: what it writes is read back by the gzip tools and by itself, and
 * what gzip or zlib produced is read through it. Helpers build input with zlib or the shell and
 * drain a file by line or by block, and the fixture supplies a directory in which stray lock or
 * copy files show up. A safe write goes to a hidden copy under a lock, so the tests look at the
 * file, its neighbours and the error code after a close, a discard, a destructor or a failure. The
 * last test covers the choice between FileGZ and FilePlain.
 */
#include "common/FileGZ.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

#include "common/FileException.h"
#include "common/FileFactory.h"
#include "common/FilePlain.h"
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
constexpr std::uint16_t APPEND = FileBase::ACCESS_APPEND;
constexpr std::uint16_t CREATE = FileBase::ACCESS_CREATE;
constexpr std::uint16_t TRUNC = FileBase::ACCESS_TRUNCATE;
constexpr std::uint16_t UNSAFE = FileBase::ACCESS_UNSAFE;

// std::system hands back the shell's wait status, which is 0 when the command ran and exited with
// 0. A pipeline has the status of its last command, so "gzip | head" succeeds when head does, even
// if gzip is stopped by the closed pipe.
int shell(const std::string& command) { return std::system(command.c_str()); }

// One gzip member of data, with the optional header fields that GNU gzip
// itself never writes (comment, extra field, header checksum).
std::string gzipMember(const std::string& data, int level, const char* fileName = nullptr,
                       const char* comment = nullptr) {
    // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer in place of
    // its own.
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // zlib keeps a pointer to the header and reads it during deflate, so header and extra are
    // declared outside the if and live until the stream has ended. With neither name nor comment,
    // zlib writes its default header.
    gz_header header{};
    std::string extra = "AB\x04\x00wxyz";
    if (fileName != nullptr || comment != nullptr) {
        header.name = reinterpret_cast<Bytef*>(const_cast<char*>(fileName));
        header.comment = reinterpret_cast<Bytef*>(const_cast<char*>(comment));
        header.extra = reinterpret_cast<Bytef*>(extra.data());
        header.extra_len = static_cast<uInt>(extra.size());
        header.hcrc = 1;
        EXPECT_EQ(deflateSetHeader(&s, &header), Z_OK);
    }
    // The member is made by a single deflate call, so the buffer must hold the worst case from the
    // start. The resize below cuts it to the bytes written.
    std::string out(deflateBound(&s, data.size()) + 64, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// Everything a reader gets through readLine, and through read.
std::vector<std::string> allLines(const std::string& path) {
    FileGZ f(path);
    f.open(R);
    std::vector<std::string> lines;
    while (!f.eof()) lines.push_back(f.readLine());
    // The loop stops at the end of the content, where one more readLine has to throw; an empty
    // string would look like a real blank line.
    EXPECT_EQ(codeOf([&] { f.readLine(); }), FileException::FL_EOF);
    f.close();
    return lines;
}

std::string allBytes(const std::string& path) {
    FileGZ f(path);
    f.open(R);
    std::string all;
    // Smaller than the sample text, so draining that takes at least 17 calls. The count that read
    // returns decides how much of buf is appended, since the last block may be short.
    char buf[7000];
    while (!f.eof()) all.append(buf, f.read(buf, sizeof buf));
    f.close();
    return all;
}

// The numbers make all 5000 lines different, 21 to 24 bytes each and 118890 in all, so a lost,
// doubled or swapped block shows up in a comparison.
std::string sampleText() {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + " of the sample\n";
    return text;
}

// The fixed seed gives the same bytes in every run, so a failure can be repeated. They hardly
// compress, which the test with the file size limit relies on.
std::string randomBytes(std::size_t n) {
    std::mt19937 gen(42);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

class FileGZTest : public ::testing::Test {
  protected:
    TestDir dir;
    // Built from dir, so dir must stay declared above it: members are initialised in the order of
    // declaration.
    std::string name = dir / "data.gz";

    // Lists each directory entry except the file itself, so an empty result means that neither a
    // lock nor a working copy stayed behind.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            if (e.path().string() != name) out.push_back(e.path().filename().string());
        }
        return out;
    }

    // ACCESS_WRITE alone is enough to create a missing file, which the callers that remove name
    // first rely on.
    void writeGz(const std::string& content, std::uint16_t flags = W) {
        FileGZ f(name);
        f.open(flags);
        f.writeString(content);
        f.close();
    }
};

TEST_F(FileGZTest, WhatWeWriteGnuGzipReadsBack) {
    const std::string cases[] = {"", "one line without end", sampleText(), randomBytes(300000)};
    for (const std::string& content : cases) {
        SCOPED_TRACE(content.size());
        // Without this, the cases after the first would replace a file instead of creating one.
        fs::remove(name);
        writeGz(content);
        EXPECT_EQ(shell("gzip -t " + name), 0);
        // The / binds tighter than the +, so the path of "plain" is complete before the command is
        // joined together.
        ASSERT_EQ(shell("zcat " + name + " > " + dir / "plain"), 0);
        EXPECT_TRUE(readFile(dir / "plain") == content);
        EXPECT_TRUE(allBytes(name) == content);
        EXPECT_TRUE(leftovers().size() == 1);  // "plain"
        fs::remove(dir / "plain");
    }
}

TEST_F(FileGZTest, ReadsWhatGnuGzipAndOthersWrite) {
    const std::string text = sampleText();
    writeFile(dir / "a", text);
    writeFile(dir / "b", "second member\nlast line without LF");
    writeFile(dir / "empty", "");
    struct Case {
        const char* what;
        std::string command;  // makes name
        std::string content;
    };
    // Members written one after another form one valid gzip file whose content is the parts
    // joined. A reader that stopped at the first trailer would lose the second member.
    const Case cases[] = {
        {"fastest", "gzip -1 -c " + dir / "a" + " > " + name, text},
        {"best", "gzip -9 -c " + dir / "a" + " > " + name, text},
        {"no name", "gzip -n -c " + dir / "a" + " > " + name, text},
        {"with name", "gzip -N -c " + dir / "a" + " > " + name, text},
        {"several members",
         "gzip -c " + dir / "a" + " > " + name + " && gzip -c " + dir / "b" + " >> " + name,
         text + "second member\nlast line without LF"},
        {"empty content", "gzip -c " + dir / "empty" + " > " + name, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(shell(c.command), 0);
        EXPECT_TRUE(allBytes(name) == c.content);
        std::string joined;
        for (const auto& line : allLines(name)) joined += line + "\n";
        std::string expected = c.content;
        // joined has an LF after every line, so content whose last line lacks one gets it here.
        // Empty content yields no lines and stays empty.
        if (!expected.empty() && expected.back() != '\n') expected += "\n";
        EXPECT_TRUE(joined == expected);
    }
    // Name, comment, extra field and header checksum.
    std::ofstream(name, std::ios::binary | std::ios::trunc) << gzipMember(text, 6, "a.txt", "made by a test");
    EXPECT_EQ(shell("gzip -t " + name), 0);
    EXPECT_TRUE(allBytes(name) == text);
}

TEST_F(FileGZTest, CutOffFileIsAReadErrorNeverAnEnd) {
    const std::string text = sampleText();
    writeFile(dir / "a", text);
    ASSERT_EQ(shell("gzip -c " + dir / "a" + " > " + dir / "whole.gz"), 0);
    const auto whole = fs::file_size(dir / "whole.gz");
    // The gzip trailer has 8 bytes, so whole - 9 also loses the last byte of compressed data,
    // while whole - 1 keeps all the data and lacks one trailer byte. Even then the reader must not
    // report a normal end.
    for (std::uintmax_t keep : {std::uintmax_t{12}, std::uintmax_t{40}, whole / 2, whole - 9, whole - 1}) {
        SCOPED_TRACE(keep);
        ASSERT_EQ(shell("head -c " + std::to_string(keep) + " " + dir / "whole.gz" + " > " + name), 0);
        {
            FileGZ f(name);
            f.open(R);
            // codeOf gives 0 while nothing is thrown, so the loop ends only with an error. When
            // readLine throws, got stays as it was, so a half line is never added to it.
            int code = 0;
            std::string got;
            while (code == 0) code = codeOf([&] { got += f.readLine() + "\n"; });
            EXPECT_EQ(code, FileException::FL_CANNOT_READ);
            EXPECT_TRUE(text.compare(0, got.size(), got) == 0) << "what came before the cut is right";
        }
        {
            FileGZ f(name);
            f.open(R);
            int code = 0;
            char buf[1000];
            while (code == 0) code = codeOf([&] { f.read(buf, sizeof buf); });
            EXPECT_EQ(code, FileException::FL_READ);
        }
    }
}

TEST_F(FileGZTest, EofRightAfterOpening) {
    for (const std::string content : {"", "x"}) {
        writeGz(content);
        FileGZ f(name);
        f.open(R);
        // Even empty content has a header and a trailer, so eof must look into the stream before
        // the first read, and that must not move the position.
        EXPECT_EQ(f.eof(), content.empty());
        EXPECT_EQ(f.position(), 0);
    }
}

TEST_F(FileGZTest, LinesKeepInnerCarriageReturns) {
    writeGz("a\r\nb");
    EXPECT_EQ(allLines(name), (std::vector<std::string>{"a", "b"}));
    writeGz("x\ry");
    EXPECT_EQ(allLines(name), (std::vector<std::string>{"x\ry"}));
    writeGz("\n\nz\r\r\n");
    // All carriage returns directly before the LF are dropped, not just one, while the one inside
    // "x\ry" above stays.
    EXPECT_EQ(allLines(name), (std::vector<std::string>{"", "", "z"}));
}

TEST_F(FileGZTest, SeekCountsFromTheTrueEnd) {
    // Two members: the trailer of the last one knows only its own size.
    std::ofstream(name, std::ios::binary) << gzipMember("0123456789", 6) << gzipMember("abcdef", 6);
    FileGZ f(name);
    f.open(R);
    // With origin 2 the offset counts backwards from the end: 10 + 6 bytes of content minus 3 is
    // 13. Going by the last trailer, which says 6, would give 3.
    EXPECT_EQ(f.seek(3, 2), 13);
    EXPECT_EQ(f.readLine(), "def");
    EXPECT_TRUE(f.eof());
    EXPECT_EQ(f.seek(2, 0), 2);
    EXPECT_EQ(f.readLine().substr(0, 3), "234");
    // The readLine above crossed into the second member and stopped at 16, so 14 back is 2.
    EXPECT_EQ(f.seek(-14, 1), 2);
    std::string bytes;
    EXPECT_TRUE(f.readBytes(bytes, 3));
    EXPECT_EQ(bytes, "234");
    EXPECT_EQ(f.position(), 5);
    EXPECT_EQ(f.seek(0, 1), 5);
    std::string message;
    EXPECT_EQ(codeOf([&] { f.seek(-6, 1); }, &message), FileException::FL_ERROR);
    EXPECT_EQ(message, "FileGZ seek underflow.");
    // The end is at 16, so 17 back would be -1, before the start. The seek that follows shows that
    // the refused ones leave the file usable.
    EXPECT_EQ(codeOf([&] { f.seek(17, 2); }, &message), FileException::FL_ERROR);
    EXPECT_EQ(message, "FileGZ seek overflow.");
    EXPECT_EQ(f.seek(16, 2), 0);
    f.close();

    FileGZ w(dir / "w.gz");
    w.open(W);
    w.writeString("abc");
    // A writer moves only forwards: going from 3 back to 1 is refused, while 2 onwards from 3
    // gives 5.
    EXPECT_EQ(codeOf([&] { w.seek(1, 0); }, &message), FileException::FL_ERROR);
    EXPECT_EQ(message, "FileGZ negative seek for FILE_WRITE.");
    EXPECT_EQ(w.seek(2, 1), 5);  // forward: zeros
    w.writeString("d");
    w.close();
    // The explicit length keeps the two NUL bytes, at which a plain literal would end.
    EXPECT_EQ(allBytes(dir / "w.gz"), std::string("abc\0\0d", 6));
}

TEST_F(FileGZTest, ContentBeyondFourGibibytesReadsWhole) {
    // 68 members of 64 MiB zeros: 4.25 GiB of content in a file of a few MiB,
    // so that both a 32-bit size and the last trailer's count are wrong.
    const std::string member = gzipMember(std::string(64u << 20, '\0'), 1);
    {
        std::ofstream out(name, std::ios::binary);
        for (int i = 0; i < 68; ++i) out << member;
    }
    // The total is 4563402752, too large for a 32-bit int, so the shift is done in 64 bits.
    const std::int64_t total = std::int64_t{68} << 26;
    FileGZ f(name);
    f.open(R);
    std::vector<char> buf(8u << 20);
    std::int64_t got = 0;
    while (!f.eof()) got += static_cast<std::int64_t>(f.read(buf.data(), buf.size()));
    EXPECT_EQ(got, total);
    EXPECT_EQ(f.position(), total);
    // A size cut to 32 bits would put the end at 268435456.
    EXPECT_EQ(f.seek(100, 2), total - 100);
    EXPECT_EQ(f.read(buf.data(), 1000), 100u);
    EXPECT_TRUE(f.eof());
}

TEST_F(FileGZTest, AppendRecompressesIntoOneMember) {
    // The braces give 0 the type of UNSAFE, as the elements of a braced list in a loop must agree.
    for (std::uint16_t extra : {std::uint16_t{0}, UNSAFE}) {
        SCOPED_TRACE(extra);
        fs::remove(name);
        writeGz("a\nb\n");
        FileGZ f(name);
        f.open(W | APPEND | extra);
        // The position counts content, not compressed bytes, and starts behind the 4 bytes of
        // "a\nb\n".
        EXPECT_EQ(f.position(), 4);
        f.writeLine("c");
        f.close();
        EXPECT_EQ(allLines(name), (std::vector<std::string>{"a", "b", "c"}));
        // One member: a single inflate of the whole file leaves nothing over.
        const std::string raw = readFile(name);
        z_stream s{};
        ASSERT_EQ(inflateInit2(&s, 15 + 16), Z_OK);
        std::string out(100, '\0');
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
        s.avail_in = static_cast<uInt>(raw.size());
        s.next_out = reinterpret_cast<Bytef*>(out.data());
        s.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
        // inflate stops at the end of the first member, so a second one put behind it would still
        // be counted in avail_in.
        EXPECT_EQ(s.avail_in, 0u);
        inflateEnd(&s);
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(FileGZTest, FailedAppendKeepsTheOriginal) {
    writeFile(dir / "a", sampleText());
    // The first 3000 bytes are a member without its end. An append has to carry over the old
    // content first, so it fails in open, before any new data is written.
    ASSERT_EQ(shell("gzip -c " + dir / "a" + " | head -c 3000 > " + name), 0);
    fs::remove(dir / "a");
    const std::string original = readFile(name);
    for (std::uint16_t extra : {std::uint16_t{0}, UNSAFE}) {
        SCOPED_TRACE(extra);
        FileGZ f(name);
        EXPECT_EQ(codeOf([&] { f.open(W | APPEND | extra); }), FileException::FL_CANNOT_COPY);
        EXPECT_TRUE(readFile(name) == original);
        EXPECT_TRUE(leftovers().empty());
        // Nothing holds the file any more.
        FileGZ g(name);
        // f still exists here, so this open works only if the failed one gave up its lock. The
        // discard then keeps the cut file for the next round.
        EXPECT_NO_THROW(g.open(W | CREATE));
        g.discard();
    }
}

TEST_F(FileGZTest, FullDiskNeverReplacesTheFile) {
    writeGz(sampleText());
    const std::string original = readFile(name);
    // Exceeding the file size limit raises SIGXFSZ, which by default ends the process; when it is
    // ignored, the write fails with an error instead.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limit = saved;
    limit.rlim_cur = 20000;
    setrlimit(RLIMIT_FSIZE, &limit);
    FileGZ f(name);
    f.open(W);
    int code = 0;
    const std::string noise = randomBytes(100000);
    // 100000 random bytes cannot shrink below the limit of 20000. Whether that shows in the write
    // or only at close depends on buffering, so either code is accepted.
    code = codeOf([&] { f.writeString(noise); });
    if (code == 0) code = codeOf([&] { f.close(); });
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_TRUE(code == FileException::FL_WRITE || code == FileException::FL_CANNOT_CLOSE) << code;
    EXPECT_EQ(codeOf([&] { f.close(); }), 0);
    EXPECT_TRUE(readFile(name) == original);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(FileGZTest, SafeWriteAndDiscard) {
    writeGz("old\n");
    const std::string original = readFile(name);
    FileGZ f(name);
    f.open(W | TRUNC | CREATE);
    f.writeLine("new");
    EXPECT_TRUE(fs::exists(name + ".lock"));
    EXPECT_TRUE(fs::exists(dir / ".data.gz.vxtmp"));
    EXPECT_TRUE(readFile(name) == original);
    FileGZ second(name);
    // The lock keeps out a second object of the same process as well.
    EXPECT_EQ(codeOf([&] { second.open(W); }), FileException::FL_IS_LOCKED);
    f.discard();
    EXPECT_TRUE(readFile(name) == original);
    EXPECT_TRUE(leftovers().empty());

    fs::remove(name);
    // The same object is opened again, this time with no file in place, so the discard must leave
    // none, not an empty one.
    f.open(W | CREATE);
    f.writeLine("gone");
    f.discard();
    EXPECT_FALSE(fs::exists(name));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(FileGZTest, DestructorCommitsUnlessAnExceptionUnwinds) {
    writeGz("old\n");
    {
        FileGZ f(name);
        f.open(W);
        f.writeLine("committed");
    }
    EXPECT_EQ(allBytes(name), "committed\n");
    try {
        FileGZ f(name);
        f.open(W | APPEND);
        f.writeLine("half of it");
        // f is destroyed while this exception unwinds, before the handler runs. Its destructor
        // must drop the copy, or half an append would replace good content.
        throw std::runtime_error("the producer failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(allBytes(name), "committed\n");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(FileGZTest, RefusedOpens) {
    writeGz("x");
    struct Case {
        std::uint16_t flags;
        int code;
        std::string message;
    };
    const Case cases[] = {
        {R | W, FileException::FL_ACCESS_COMB, "Cannot open gzip file: " + name + "\tfor both reading and writing."},
        {UNSAFE, FileException::FL_ACCESS_COMB,
         "Only ACCESS_READ or ACCESS_WRITE or ACCESS_WRITE + ACCESS_UNSAFE allowed for gzip file: " + name},
    };
    for (const Case& c : cases) {
        FileGZ f(name);
        std::string message;
        EXPECT_EQ(codeOf([&] { f.open(c.flags); }, &message), c.code);
        EXPECT_EQ(message, c.message);
    }
    FileGZ missing(dir / "missing.gz");
    EXPECT_EQ(codeOf([&] { missing.open(R); }), FileException::FL_EXISTS_NOT);
    FileGZ f(name);
    EXPECT_EQ(codeOf([&] { f.eof(); }), FileException::FL_IS_CLOSED);
    f.open(R);
    EXPECT_EQ(codeOf([&] { f.write("x", 1); }), FileException::FL_CANNOT_WRITE);
    f.close();
    f.open(W);
    EXPECT_EQ(codeOf([&] { f.readLine(); }), FileException::FL_CANNOT_READ);
    char c;
    EXPECT_EQ(codeOf([&] { f.read(&c, 1); }), FileException::FL_READ);
    f.discard();
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(FileGZTest, FactoryJudgesByContentThenByName) {
    struct Case {
        const char* file;
        const char* content;  // nullptr: missing
        bool gz;
    };
    // The space ends the hex escape. The table below holds a pointer into this string, so magic
    // must outlive it.
    const std::string magic = "\x1f\x8b rest";
    // Content decides where the file exists: the two leading bytes make data.txt gzip, while plain
    // text, a lone first byte and an empty file count as plain. For a missing file the ending of
    // the path decides, and case matters, so missing.GZ and dir.gz/x are plain.
    const Case cases[] = {
        {"data.txt", magic.c_str(), true},  {"plain.gz", "plain text", false}, {"missing.gz", nullptr, true},
        {"missing.GZ", nullptr, false},     {"one.gz", "\x1f", false},         {"empty.gz", "", false},
        {"dir.gz/x", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir / c.file;
        if (c.content != nullptr) writeFile(path, c.content);
        SmartPointer<FileBase> f = FileFactory::getFile(path);
        ASSERT_FALSE(f.isNull());
        EXPECT_EQ(dynamic_cast<FileGZ*>(f.get()) != nullptr, c.gz);
        EXPECT_EQ(dynamic_cast<FilePlain*>(f.get()) != nullptr, !c.gz);
        EXPECT_EQ(f->getName(), path);
        EXPECT_EQ(codeOf([&] { f->position(); }), 0) << "handed out unopened";
    }
}

}  // namespace
}  // namespace Vexaro
