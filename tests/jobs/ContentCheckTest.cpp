// The block-wise content check against the file classes read line by line:
// the same verdict for every kind of content, gzip members and damage included.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <utility>
#include <vector>

#include "common/FileBase.h"
#include "common/FileException.h"
#include "common/FileFactory.h"
#include "jobs/ContentCheck.h"
#include "support/TestDir.h"

using namespace Vexaro;

namespace {

// Makes one complete gzip member in memory, so that members can be joined, cut or damaged byte by
// byte. The output is sized for the worst case plus room for the gzip header and trailer, so a
// single deflate call with Z_FINISH can complete it.
std::string gzip(const std::string& content) {
    std::string out(compressBound(static_cast<uLong>(content.size())) + 64, '\0');
    z_stream z{};
    // 15 is the largest window; adding 16 makes zlib write a gzip wrapper instead of its own.
    deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    z.avail_in = static_cast<uInt>(content.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// 0 clean, else the FileException code.
int lineByLine(const std::string& path) {
    SmartPointer<FileBase> file = FileFactory::getFile(path);
    try {
        file->open(FileBase::ACCESS_READ);
        while (!file->eof()) file->checkText(file->readLine());
        file->close();
        return 0;
    } catch (const FileException& e) {
        return e.code();
    }
}

// Gives the same result form as lineByLine: 0 or the exception's code. A refused open fails the
// test here, since every file passed in is a regular one.
int blockWise(ContentCheck& check, const std::string& path) {
    try {
        EXPECT_TRUE(check.open(path));
        check.verify();
        return 0;
    } catch (const FileException& e) {
        return e.code();
    }
}

// Damaged the same way: by a control byte, or by a read that fails.
int kindOf(int code) { return code == 0 ? 0 : code == FileBase::TEXT_CHARS ? 1 : 2; }

TEST(ContentCheck, SameVerdictAsReadingLineByLine) {
    const std::string big(200000, 'y');
    const std::string whole = gzip(big + "\n" + big);
    std::string crc = gzip("clean\n");
    // A gzip member ends with four bytes of CRC and four of length, low byte first. Size - 5 is
    // thus the last CRC byte, and size - 1 the top length byte, which turns a length of 6 into
    // 16777222.
    crc[crc.size() - 5] ^= 0x20;
    std::string size = gzip("clean\n");
    size[size.size() - 1] ^= 0x01;
    std::string corrupt = whole;
    // The middle of the member lies in the compressed data, far from header and trailer.
    corrupt[corrupt.size() / 2] ^= 0x5a;
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"text", "a\tb\r\nc\n"},
        {"one byte", "a"},
        {"one control byte", "\x01"},
        {"nul", std::string("a\0b", 3)},
        {"escape late", std::string(70000, 'a') + "\x1b"},
        {"escape at a block end", std::string(65535, 'a') + "\x1b"},
        {"high bytes", "\x7f\x80\xff\n"},
        {"every allowed byte",
         [] {
             // Three allowed control characters and 0x20 to 0xFF make 227 bytes, doubled to 454.
             // The byte 0x7F is among them and counts as text.
             std::string all = "\t\n\r";
             for (int c = 0x20; c < 0x100; ++c) all += static_cast<char>(c);
             return all + all;
         }()},
        {"gzip", gzip("line\n")},
        {"gzip empty", gzip("")},
        {"gzip large", whole},
        {"gzip control byte", gzip(big + "\x02")},
        {"gzip two members", gzip("a\n") + gzip("b\n")},
        {"gzip bad second member", gzip("a\n") + gzip("b\x03\n")},
        {"gzip trailing bytes", gzip("a\n") + "\x01\x02 tail"},
        {"gzip cut", whole.substr(0, whole.size() / 3)},
        {"gzip cut in the trailer", whole.substr(0, whole.size() - 3)},
        {"gzip crc", crc},
        {"gzip size", size},
        {"gzip corrupt", corrupt},
        {"magic only", "\x1f\x8b"},
        {"magic and a line", "\x1f\x8bxyz\n"},
    };
    VexaroTest::TestDir dir;
    ContentCheck check;  // one object for every file, as readdir uses it
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        const std::string path = dir / "data";
        VexaroTest::writeFile(path, content);
        const int expected = lineByLine(path);
        const int got = blockWise(check, path);
        // Only the kind of damage is compared: the two readers may meet a broken gzip stream at
        // different points and report different codes.
        EXPECT_EQ(kindOf(got), kindOf(expected)) << "line by line " << expected << ", block-wise " << got;
    }
}

TEST(ContentCheck, OpensOnlyRegularFiles) {
    VexaroTest::TestDir dir;
    VexaroTest::writeFile(dir / "f", "text\n");
    // The link leads to a file that would pass, so its refusal is due to the link itself.
    ASSERT_EQ(::symlink((dir / "f").c_str(), (dir / "link").c_str()), 0);
    // Nobody writes to the fifo, so an open that waited for a writer would hang the test instead
    // of returning false.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ContentCheck check;
    EXPECT_FALSE(check.open(dir / "link"));
    EXPECT_FALSE(check.open(dir / "fifo"));
    EXPECT_FALSE(check.open(dir.path()));
    // A missing file is an error and throws, unlike a file of the wrong type, which only returns
    // false.
    try {
        check.open(dir / "missing");
        ADD_FAILURE() << "no exception";
    } catch (const FileException& e) {
        EXPECT_EQ(e.code(), FileException::FL_EXISTS_NOT);
    }
    // The same object must still work after the refusals and the exception.
    EXPECT_TRUE(check.open(dir / "f"));
    EXPECT_NO_THROW(check.verify());
}

// Every byte value at every position of an eight-byte word and of the tail.
TEST(ContentCheck, EachControlByteAtEachPosition) {
    VexaroTest::TestDir dir;
    ContentCheck check;
    const std::string path = dir / "data";
    for (int c = 0; c < 0x100; ++c) {
        const bool control = c < 0x20 && c != '\t' && c != '\n' && c != '\r';
        // Eighteen bytes are two words of eight and a tail of two: 0, 3 and 7 lie in the first
        // word, 8 and 15 in the second, 17 ends the tail.
        for (std::size_t at : {0u, 3u, 7u, 8u, 15u, 17u}) {
            std::string content(18, 'x');
            content[at] = static_cast<char>(c);
            // Only one byte differs from 'x', so the two-byte gzip magic cannot arise and each
            // file is read as plain text.
            VexaroTest::writeFile(path, content);
            SCOPED_TRACE(testing::Message() << "byte " << c << " at " << at);
            EXPECT_EQ(blockWise(check, path), control ? FileBase::TEXT_CHARS : 0);
        }
    }
}

}  // namespace
