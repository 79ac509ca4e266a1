/*
 * Checks a buffered file class on real files: its results, its positions, its error codes and the
 * bytes it leaves behind. A parameterised test replays a table of operations recorded from Python
 * and compares each answer and the final content. The other tests build their own data to cover
 * refusals, line splitting and bulk transfers across buffer limits, append modes, and failed
 * output on /dev/full. Apart from that device, the files written live in a TestDir made by each
 * test.
 */
#include "common/BasicFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestDir.h"

using Vexaro::BasicFile;
using VexaroTest::TestDir;
using VexaroTest::readFile;
using VexaroTest::writeFile;

namespace {

// Two lower-case digits per byte, so "A\n" gives "410a". The unsigned char matters: a byte from
// 0x80 up held in a signed char would index digits below zero.
std::string toHex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The reverse of toHex: "410a" gives "A\n". The bound i + 1 leaves out an odd last digit, and
// empty text gives no bytes.
std::string fromHex(const std::string& h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep)) parts.push_back(part);
    // getline yields no field after a final separator, so it is added here: "a;" gives "a" and "".
    // Without it a last result that is an empty line would be lost and the counts of operations
    // and results would differ. Empty text still gives no parts.
    if (!s.empty() && s.back() == sep) parts.emplace_back();
    return parts;
}

// One row of the table that Python's buffered files produced on the fixture
// (data/make_basicfile_cases.py).
struct PythonCase {
    std::string name;
    std::string mode;
    // Operations and results pair up by index.
    std::vector<std::string> ops;
    std::vector<std::string> results;
    // The whole file after closing, in hex.
    std::string finalHex;
};

std::vector<PythonCase> loadCases() {
    std::vector<PythonCase> cases;
    std::ifstream in(std::string(VEXARO_TEST_DATA_DIR) + "/basicfile_cases.txt");
    std::string line;
    while (std::getline(in, line)) {
        const auto cols = split(line, '\t');
        // Rows without exactly five columns are passed over. A row whose final content is empty
        // still counts, because split keeps the empty last field.
        if (cols.size() != 5) continue;
        cases.push_back({cols[0], cols[1], split(cols[2], ';'), split(cols[3], ';'), cols[4]});
    }
    return cases;
}

// The number BasicFile::open takes for a Python mode. Unknown text gives -1, which open refuses,
// so the test stops at its ASSERT.
std::int32_t modeNumber(const std::string& m) {
    if (m == "rb") return 1;
    if (m == "r+b") return 4;
    if (m == "w+b") return 5;
    return -1;
}

// Found by GoogleTest through the namespace of PythonCase; failures then show the case's name and
// mode instead of raw bytes.
void PrintTo(const PythonCase& c, std::ostream* os) { *os << c.name << " (" << c.mode << ")"; }

class BasicFileAgainstPython : public testing::TestWithParam<PythonCase> {};

TEST_P(BasicFileAgainstPython, SameResultsAndContent) {
    const PythonCase& c = GetParam();
    // Guards the indexing of results in the loop below.
    ASSERT_EQ(c.ops.size(), c.results.size());
    TestDir dir;
    const std::string path = dir / "f";
    writeFile(path, readFile(std::string(VEXARO_TEST_DATA_DIR) + "/basicfile_fixture.bin"));
    BasicFile f;
    ASSERT_TRUE(f.open(path, modeNumber(c.mode)));
    for (std::size_t i = 0; i < c.ops.size(); ++i) {
        // A letter, then its arguments: "S -3 1" seeks by -3 from origin 1, "R 10" reads ten
        // bytes, "W 410a" writes two.
        const auto args = split(c.ops[i], ' ');
        std::string got;
        if (args[0] == "L") {
            got = toHex(f.readLine());
        } else if (args[0] == "R") {
            std::string out;
            EXPECT_TRUE(f.read(out, std::stoull(args[1])));
            got = toHex(out);
        } else if (args[0] == "T") {
            got = std::to_string(f.tell());
        } else if (args[0] == "E") {
            got = f.eof() ? "1" : "0";
        } else if (args[0] == "S") {
            got = f.seek(std::stoll(args[1]), std::stoi(args[2])) ? "ok" : "fail";
        } else if (args[0] == "W") {
            got = f.write(fromHex(args[1])) ? "ok" : "fail";
        }
        EXPECT_EQ(got, c.results[i]) << "operation " << i << " (" << c.ops[i] << ")";
    }
    // Closed before the content is compared, so that buffered writes have reached the file.
    EXPECT_TRUE(f.close());
    EXPECT_EQ(toHex(readFile(path)), c.finalHex);
}

INSTANTIATE_TEST_SUITE_P(Table, BasicFileAgainstPython, testing::ValuesIn(loadCases()),
                         [](const testing::TestParamInfo<PythonCase>& info) {
                             std::string n = info.param.name;
                             // GoogleTest refuses a '-' in a test name.
                             for (char& ch : n)
                                 if (ch == '-') ch = '_';
                             return n;
                         });

// loadCases returns an empty list when the table cannot be opened, which would leave the
// comparison above without cases; this test fails instead.
TEST(BasicFile, TableIsThere) { EXPECT_GE(loadCases().size(), 50u); }

// What each operation answers where it cannot work, and the code it records.
TEST(BasicFile, RefusalsAndTheirCodes) {
    TestDir dir;
    const std::string path = dir / "ten";
    writeFile(path, "0123456789");

    BasicFile f;
    // Mode 0 is accepted but opens nothing: the object stays closed and records no error.
    EXPECT_TRUE(f.open(path, 0));
    EXPECT_EQ(f.mode(), 0);
    EXPECT_EQ(f.lastError(), 0);

    struct Case {
        const char* what;
        std::int32_t mode;  // -1: leave closed
        std::function<bool(BasicFile&)> op;
        std::int32_t code;
    };
    // Each operation is phrased to be true if it had worked, so tell is compared with zero and
    // readLine with the empty string. The last column is the code lastError must then give.
    const std::vector<Case> cases = {
        {"tell closed", -1, [](BasicFile& b) { return b.tell() >= 0; }, 1},
        {"seek closed", -1, [](BasicFile& b) { return b.seek(0, 0); }, 1},
        {"read closed", -1, [](BasicFile& b) { std::string s; return b.read(s, 1); }, 6},
        {"readLine closed", -1, [](BasicFile& b) { return !b.readLine().empty(); }, 6},
        {"write closed", -1, [](BasicFile& b) { return b.write("x"); }, 8},
        {"flush closed", -1, [](BasicFile& b) { return b.flush(); }, 8},
        {"open twice", 1, [&](BasicFile& b) { return b.open(path, 1); }, 2},
        {"mode 7", -1, [&](BasicFile& b) { return b.open(path, 7); }, 3},
        {"mode -1", -1, [&](BasicFile& b) { return b.open(path, -1); }, 3},
        {"missing file", -1, [&](BasicFile& b) { return b.open(dir / "missing", 1); }, 4},
        {"missing directory", -1, [&](BasicFile& b) { return b.open(dir / "no/such", 2); }, 4},
        {"a directory", -1, [&](BasicFile& b) { return b.open(dir.path(), 1); }, 4},
        {"origin 3", 1, [](BasicFile& b) { return b.seek(0, 3); }, 5},
        {"read from ab", 3, [](BasicFile& b) { std::string s; return b.read(s, 1); }, 6},
        {"readLine from wb", 2, [](BasicFile& b) { return !b.readLine().empty(); }, 6},
        {"write to rb", 1, [](BasicFile& b) { return b.write("x"); }, 8},
        {"flush rb", 1, [](BasicFile& b) { return b.flush(); }, 8},
        {"seek before start", 1, [](BasicFile& b) { return b.seek(-1, 0); }, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Written afresh for each case, because opening in mode 2 empties the file.
        writeFile(path, "0123456789");
        BasicFile b;
        if (c.mode >= 0) {
            ASSERT_TRUE(b.open(path, c.mode));
        }
        EXPECT_FALSE(c.op(b));
        EXPECT_EQ(b.lastError(), c.code);
        // The object stays usable: a closed one opens, an open one still reads or writes.
        if (c.mode < 0) {
            // Mode 4 reads and writes without truncating, so the ten digits stay.
            EXPECT_TRUE(b.open(path, 4));
        }
    }
    EXPECT_EQ(readFile(path), "0123456789");
}

TEST(BasicFile, EofOfModesThatDoNotRead) {
    TestDir dir;
    // The order counts: mode 2 creates the file, mode 3 then appends to it.
    for (std::int32_t mode : {2, 3}) {
        BasicFile f;
        ASSERT_TRUE(f.open(dir / "w", mode));
        EXPECT_TRUE(f.eof());
    }
    BasicFile closed;
    EXPECT_TRUE(closed.eof());
}

// A reference for line splitting: LF ends a line, every CR goes.
std::vector<std::string> referenceLines(const std::string& data) {
    std::vector<std::string> lines;
    std::string cur;
    for (char c : data) {
        if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else if (c != '\r') {
            cur += c;
        }
    }
    // An unterminated tail is a line, but a final LF starts no further one: "a\nb" gives two
    // lines, "a\n" one.
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

// Lines longer than any buffer, CR LF pairs split at block ends, lone CRs at
// block ends: lines and positions come out as the reference says.
TEST(BasicFile, LinesAcrossBlockBoundaries) {
    struct Case {
        const char* what;
        std::string data;
    };
    std::vector<Case> cases;
    for (std::size_t block : {1024u, 4096u, 65536u}) {
        // With a block of 1024, the CR of the first copy is byte 1023, the last of its block, and
        // the LF is byte 1024, the first of the next.
        std::string crlfAtEdge(block - 1, 'a');
        crlfAtEdge += "\r\nb\r\n";
        cases.push_back({"CR LF split at a block end", crlfAtEdge + crlfAtEdge});
        // The CR ends the block and no LF follows, so it is dropped and the line goes on: 1023
        // times 'c', then 'd'.
        std::string crAtEdge(block - 1, 'c');
        crAtEdge += "\rd\n";
        cases.push_back({"lone CR at a block end", crAtEdge});
        // The second LF opens the next block and must yield an empty line before "tail".
        std::string lfAtEdge(block - 1, 'e');
        lfAtEdge += "\n\n";
        cases.push_back({"LF as the last byte of a block", lfAtEdge + "tail"});
    }
    cases.push_back({"a line of 300000 bytes", std::string(300000, 'x') + "\n" + std::string(10, 'y')});
    std::string many;
    for (int i = 0; i < 20000; ++i) many += "line " + std::to_string(i) + (i % 3 ? "\n" : "\r\n");
    cases.push_back({"many short lines", many});

    TestDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(dir / "big", c.data);
        BasicFile f;
        ASSERT_TRUE(f.open(dir / "big", 1));
        std::vector<std::string> got;
        std::int64_t lastTell = 0;
        while (!f.eof()) {
            got.push_back(f.readLine());
            const std::int64_t t = f.tell();
            // Even an empty line must move the position past its LF. A reader that stood still
            // would otherwise keep this loop running for good.
            ASSERT_GT(t, lastTell);
            lastTell = t;
        }
        EXPECT_EQ(f.readLine(), "");
        EXPECT_EQ(f.lastError(), 0);
        // Positions count raw bytes, including the CRs that readLine removes.
        EXPECT_EQ(lastTell, static_cast<std::int64_t>(c.data.size()));
        EXPECT_EQ(got, referenceLines(c.data));
    }
}

TEST(BasicFile, BulkReadsAcrossTheBufferMatchTheContent) {
    TestDir dir;
    std::string data;
    // The product stays below 2^32 for all 400000 values. Any 2048 bytes in a row hold each byte
    // value eight times, so NUL, CR and LF occur and must come through read unchanged.
    for (std::uint32_t i = 0; i < 400000; ++i) data += static_cast<char>((i * 7919u) >> 3);
    writeFile(dir / "bulk", data);
    BasicFile f;
    ASSERT_TRUE(f.open(dir / "bulk", 1));
    std::string all;
    std::string part;
    // The result replaces whatever the string held before, longer or shorter.
    int round = 0;
    // The first six reads take 271029 bytes. The last asks for 1048576 and gets the remaining
    // 128971, which still counts as success.
    for (std::uint64_t n : {1u, 1023u, 70000u, 5u, 200000u, 0u, 1u << 20}) {
        part.assign(round++ % 2 ? 300000 : 3, '#');
        ASSERT_TRUE(f.read(part, n));
        EXPECT_EQ(static_cast<std::int64_t>(all.size() + part.size()), f.tell());
        all += part;
    }
    EXPECT_EQ(all, data);
    EXPECT_TRUE(f.eof());
    part = "stale";
    EXPECT_TRUE(f.read(part, 10));
    EXPECT_EQ(part, "");
    // Origin 1 counts from the current position: from 400000 back to 399997, so only three bytes
    // are left to read.
    ASSERT_TRUE(f.seek(-3, 1));
    part.assign(100000, '#');
    EXPECT_TRUE(f.read(part, 100000));
    EXPECT_EQ(part, data.substr(data.size() - 3));
}

// Writes in append modes land at the end wherever the position stands; a
// write-only append stream reports the end as its position, so callers can
// take tell() as the size.
TEST(BasicFile, AppendModes) {
    TestDir dir;
    const std::string path = dir / "log";
    writeFile(path, "0123456789");
    {
        BasicFile f;
        ASSERT_TRUE(f.open(path, 3));
        EXPECT_EQ(f.tell(), 10);
        ASSERT_TRUE(f.writeLine("ab"));
        EXPECT_EQ(f.tell(), 13);
        EXPECT_TRUE(f.close());
    }
    {
        BasicFile f;
        // Unlike mode 3, mode 6 starts at 0 for reading. The write after four bytes still lands at
        // 13 and leaves the position at the new end, 14.
        ASSERT_TRUE(f.open(path, 6));
        EXPECT_EQ(f.tell(), 0);
        EXPECT_EQ(f.read(4), "0123");
        ASSERT_TRUE(f.write("Z"));
        EXPECT_EQ(f.tell(), 14);
        EXPECT_TRUE(f.eof());
        ASSERT_TRUE(f.seek(0, 0));
        EXPECT_EQ(f.readLine(), "0123456789ab");
        EXPECT_EQ(f.readLine(), "Z");
        EXPECT_TRUE(f.close());
    }
    EXPECT_EQ(readFile(path), "0123456789ab\nZ");
}

TEST(BasicFile, BigWritesAndSmallWritesKeepTheirOrder) {
    TestDir dir;
    const std::string path = dir / "out";
    std::string expect;
    BasicFile f;
    ASSERT_TRUE(f.open(path, 2));
    // Sizes below, at and above 65536 alternate, so small chunks wait in front of large ones.
    // Neighbouring chunks get different letters, which makes a swapped order visible.
    for (std::size_t n : {3u, 70000u, 1u, 65535u, 65536u, 10u, 200000u}) {
        std::string chunk(n, static_cast<char>('a' + n % 26));
        ASSERT_TRUE(f.write(chunk));
        expect += chunk;
        EXPECT_EQ(f.tell(), static_cast<std::int64_t>(expect.size()));
    }
    ASSERT_TRUE(f.writeLine("end"));
    expect += "end\n";
    ASSERT_TRUE(f.close());
    EXPECT_EQ(readFile(path), expect);
    // Closing resets the mode but keeps the name.
    EXPECT_EQ(f.mode(), 0);
    EXPECT_EQ(f.name(), path);
}

// Output the system cannot take is reported by flush and close, not lost silently.
TEST(BasicFile, FlushAndCloseReportFailure) {
    {
        BasicFile f;
        // This device fails writes with ENOSPC. A few bytes still fit the buffer, so write
        // succeeds and the failure comes out at flush.
        ASSERT_TRUE(f.open("/dev/full", 2));
        EXPECT_TRUE(f.write("some bytes"));
        EXPECT_FALSE(f.flush());
        EXPECT_EQ(f.lastError(), 8);
        EXPECT_EQ(f.systemError(), ENOSPC);
    }
    {
        BasicFile f;
        ASSERT_TRUE(f.open("/dev/full", 2));
        EXPECT_TRUE(f.writeLine("a line"));
        // The object ends up closed although close failed, so a second close has nothing left to
        // report.
        EXPECT_FALSE(f.close());
        EXPECT_EQ(f.lastError(), 8);
        EXPECT_EQ(f.systemError(), ENOSPC);
        EXPECT_EQ(f.mode(), 0);
        EXPECT_TRUE(f.close());
    }
    {
        BasicFile f;
        ASSERT_TRUE(f.open("/dev/full", 2));
        // Too much to wait in the buffer: write itself meets the failure and records 9, where
        // flush and close record 8.
        EXPECT_FALSE(f.write(std::string(200000, 'x')));
        EXPECT_EQ(f.lastError(), 9);
    }
}

TEST(BasicFile, SyncDeliversTheData) {
    TestDir dir;
    BasicFile f;
    ASSERT_TRUE(f.open(dir / "s", 2));
    ASSERT_TRUE(f.write("durable"));
    EXPECT_TRUE(f.sync());
    // Read back while the file is still open, so close cannot be what delivered the bytes.
    EXPECT_EQ(readFile(dir / "s"), "durable");
}

TEST(BasicFile, ReopensUnderAnotherName) {
    TestDir dir;
    writeFile(dir / "a", "first\n");
    writeFile(dir / "b", "second\n");
    BasicFile f;
    ASSERT_TRUE(f.open(dir / "a", 1));
    EXPECT_EQ(f.readLine(), "first");
    EXPECT_TRUE(f.close());
    ASSERT_TRUE(f.open(dir / "b", 1));
    EXPECT_EQ(f.name(), dir / "b");
    // Nothing buffered from the first file may show up here.
    EXPECT_EQ(f.readLine(), "second");
}

}  // namespace
