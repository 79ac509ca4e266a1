// readdir: listing, content checks, ".error" names, the files it leaves
// alone, and the data-type table. Directories are relative to a fresh working
// directory, so no word of the temporary path can change a type (without a
// configured data directory the whole directory counts).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <list>
#include <string>
#include <vector>

#include "JobsFixture.h"
#include "common/FileUtils.h"
#include "jobs/DataType.h"
#include "jobs/ReadDir.h"
#include "logger/handle/LoggerUnit.h"
#include "support/TestDir.h"

using namespace Vexaro;
using VexaroTest::NetMessage;
using VexaroTest::writeFile;

namespace {

// Second field of the NetMessage values that the tests expect, next to the message number and its
// "|"-separated parameters.
constexpr int ERR = LoggerUnit::ERROR;
// Number of the statement that list() builds by hand; jobs given as text to define() name readdir
// by its word instead.
constexpr std::int32_t READDIR = 18;

// Packs the content into a single gzip member in memory, so the cases can hold packed files
// without fixtures on disk.
std::string gzip(const std::string& content) {
    // The bound is computed for zlib's own short wrapper; the 32 extra bytes leave room for the
    // longer gzip header and trailer, so that one deflate call with Z_FINISH can complete.
    uLongf size = compressBound(static_cast<uLong>(content.size())) + 32;
    std::string out(size, '\0');
    z_stream z{};
    // 15 is the largest window; adding 16 makes zlib write a gzip header and a CRC trailer instead
    // of its zlib wrapper. The crc.gz case depends on that trailer.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // The cast satisfies zlib's non-const input pointer; deflate reads this buffer and doesn't
    // write to it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    z.avail_in = static_cast<uInt>(content.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // Cuts the buffer to the bytes really written. Left at full size, the zero bytes after the
    // stream would become part of the test file and shift the trailer that one test damages from
    // the end.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Names of the direct entries of dir, with subfolders, links and pipes among them. They are sorted
// because directory_iterator promises no order and the tests compare whole vectors.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The regular files only.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        // is_regular_file() follows links, so a link to a regular file would be counted here as
        // well.
        if (e.is_regular_file()) names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Fixture for two ways into the code: list() calls readdir directly with a state the test can
// inspect, while define() and runJob() from the base run it as part of a job. Both work on
// relative paths below the directory entered in SetUp.
class ReadDirTest : public VexaroTest::JobsTest {
  protected:
    void SetUp() override {
        // Has to come before the folder is created, since "lists" is relative and would otherwise
        // land in whatever directory the test program was started from.
        enterTestDir();
        std::filesystem::create_directories("lists");
    }
    // Runs one readdir statement against the caller's state and returns its result. The first
    // letter of an argument gives its kind: "qlists/" is the literal text lists/, "s3" reads
    // state.stringVars[3], and kinds such as "i0" or "b0" are refused where a string is needed.
    // The name "Job-1" is the prefix seen in the log lines.
    std::int32_t list(JobRunState& state, std::vector<std::string> args) {
        const std::vector<JobStatement> prog = program({});
        return readdir(state, "Job-1", JobStatement(READDIR, std::move(args)), prog);
    }
    std::vector<NetMessage> errorsNumbered(int id) const { return messagesNumbered(id); }
};

// Puts sound and damaged files side by side in one directory and lists it once. Sound ones must
// reach state.files; each damaged one must raise ERROR 80 and be renamed. The same table writes
// the files and builds both expectations, so a new case needs a change only there, in the
// directory names and in the file count of the log line.
TEST_F(ReadDirTest, ContentDecidesBetweenTheListAndAnErrorName) {
    std::string crcBroken = gzip("clean text\n");
    // A gzip trailer is four CRC bytes followed by four length bytes, so size - 6 is the third CRC
    // byte. The XOR with a nonzero value is certain to change it, while the packed data still
    // unpacks.
    crcBroken[crcBroken.size() - 6] ^= 0x55;  // inside the CRC of the trailer
    // Long enough that half of the packed form ends inside the compressed data, well past the
    // header; cut.gz then fails for its missing end.
    const std::string whole = gzip(std::string(100000, 'x'));
    struct Case {
        const char* name;
        std::string content;
        bool listed;
        const char* code;  // of ERROR 80, when it is logged
    };
    // Tab, CR, LF, 0x7f and bytes from 0x80 up pass, other control bytes give 60.27, and a broken
    // gzip stream gives 60.10. nul.dat passes its length of 7, or the string would end at the NUL.
    // late.dat has its one bad byte after 300000 good ones, so checking just the start would miss
    // it. packed.dat must be recognised as gzip without the extension, because its raw header
    // holds control bytes.
    const std::vector<Case> cases = {
        {"clean.dat", "a\tb\r\nc d\n", true, nullptr},
        {"empty.dat", "", true, nullptr},
        {"high.dat", "caf\xc3\xa9\x7f\xff\n", true, nullptr},
        {"ctrl.dat", "line\nwith\x01 byte\n", false, "60.27"},
        {"nul.dat", std::string("abc\0def", 7), false, "60.27"},
        {"late.dat", std::string(300000, 'a') + "\x1b", false, "60.27"},
        {"packed.gz", gzip("one\ttwo\r\nthree\n"), true, nullptr},
        {"packed.dat", gzip("by its content\n"), true, nullptr},
        {"ctrl.gz", gzip("bad\x02line\n"), false, "60.27"},
        {"cut.gz", whole.substr(0, whole.size() / 2), false, "60.10"},
        {"crc.gz", crcBroken, false, "60.10"},
        {"noext", "\x03", false, "60.27"},
        {"self.error", "\x04", false, "60.27"},
    };
    // ctrl.dat and ctrl.gz meet at one name: the second takes ctrl-1.error;
    // self.error already bears its name and stays.
    std::filesystem::create_directories("lists/sar");
    for (const Case& c : cases) writeFile("lists/sar/" + std::string(c.name), c.content);

    JobRunState state;
    // Without their kind letters the arguments are the directory lists/sar/ and the pattern *,
    // which is how state.directory and state.pattern hold them below.
    EXPECT_EQ(list(state, {"qlists/sar/", "q*"}), 0);

    std::list<std::string> expectedFiles;
    std::vector<NetMessage> expected80;
    for (const Case& c : cases) {
        if (c.listed) expectedFiles.push_back("lists/sar/" + std::string(c.name));
        if (c.code != nullptr)
            expected80.push_back({80, ERR, std::string("FileException|") + c.code + "|lists/sar/" + c.name});
    }
    // state.files is compared as it stands, so readdir has to deliver these files in name order.
    expectedFiles.sort();
    // The errors are sorted on both sides, which leaves the order in which damaged files are
    // reported open.
    std::sort(expected80.begin(), expected80.end(),
              [](const NetMessage& a, const NetMessage& b) { return a.params < b.params; });
    EXPECT_EQ(state.files, expectedFiles);
    auto got80 = errorsNumbered(80);
    std::sort(got80.begin(), got80.end(),
              [](const NetMessage& a, const NetMessage& b) { return a.params < b.params; });
    EXPECT_EQ(got80, expected80);
    // Thirteen files went in and thirteen names remain: renaming loses none. An extension is
    // replaced (cut.gz becomes cut.error), and a name without one gets it appended (noext.error).
    EXPECT_EQ(namesIn("lists/sar"),
              (std::vector<std::string>{"clean.dat", "crc.error", "ctrl-1.error", "ctrl.error", "cut.error",
                                        "empty.dat", "high.dat", "late.error", "noext.error", "nul.error",
                                        "packed.dat", "packed.gz", "self.error"}));
    EXPECT_TRUE(logged(1, "hasInvalidChars: Input file 'lists/sar/nul.dat' is corrupt"));
    EXPECT_TRUE(logged(1, "Renaming lists/sar/nul.dat to lists/sar/nul.error as it has invalid chars"));
    EXPECT_TRUE(logged(3, "hasInvalidChars: Trying to verify 'lists/sar/clean.dat'"));
    EXPECT_TRUE(logged(3, "hasInvalidChars: Opened 'lists/sar/clean.dat'"));
    // The type follows from the word sar in the directory and not from what the files contain.
    EXPECT_EQ(state.dataType, 4);
    EXPECT_EQ(state.directory, "lists/sar/");
    EXPECT_EQ(state.pattern, "*");
    EXPECT_TRUE(logged(5, "Job-1: Got 5 file(s) of type 4. (lists/sar/, *)"));
}

// The new name is the first free one in the order dup.error, dup-1.error, dup-2.error. With the
// first two taken, dup.dat becomes dup-2.error, and the existing dup-3.error is never reached.
TEST_F(ReadDirTest, ErrorNamesNeverReplaceAFile) {
    std::filesystem::create_directories("lists/v1.2");
    writeFile("lists/v1.2/data", "\x01");  // a dot in the directory stays where it is
    writeFile("lists/v1.2/dup.dat", "\x01");
    writeFile("lists/v1.2/dup.error", "kept 0");
    writeFile("lists/v1.2/dup-1.error", "kept 1");
    writeFile("lists/v1.2/dup-3.error", "kept 3");
    JobRunState state;
    // The pattern asks for an "a", so data and dup.dat match but the .error files don't. With a
    // plain * the three kept files, whose content is clean, would be listed and state.files would
    // not be empty.
    EXPECT_EQ(list(state, {"qlists/v1.2/", "q*a*"}), 0);
    EXPECT_TRUE(state.files.empty());
    // The extension is looked for in the file name alone: cutting the whole path at its last dot
    // would turn lists/v1.2/data into lists/v1.error.
    EXPECT_EQ(namesIn("lists/v1.2"), (std::vector<std::string>{"data.error", "dup-1.error", "dup-2.error",
                                                               "dup-3.error", "dup.error"}));
    EXPECT_EQ(VexaroTest::readFile("lists/v1.2/dup.error"), "kept 0");
    EXPECT_EQ(VexaroTest::readFile("lists/v1.2/dup-1.error"), "kept 1");
    // The content proves which file took the free name: this is the bad byte from dup.dat.
    EXPECT_EQ(VexaroTest::readFile("lists/v1.2/dup-2.error"), "\x01");
}

// All six entries match *.dat, but just real.dat is a regular file itself. The links, the folder
// and the pipe must stay out of state.files and keep their names.
TEST_F(ReadDirTest, OnlyRegularFilesAreReadAndNothingElseIsTouched) {
    std::filesystem::create_directories("lists/sar/sub.dat");
    writeFile("outside.txt", "private\n");
    writeFile("outside.bad", "\x01");
    // A link target is resolved from the folder that holds the link, so two steps up from
    // lists/sar lead back to the working directory.
    ASSERT_EQ(::symlink("../../outside.txt", "lists/sar/link.dat"), 0);
    ASSERT_EQ(::symlink("../../outside.bad", "lists/sar/badlink.dat"), 0);
    ASSERT_EQ(::symlink("nowhere", "lists/sar/dangling.dat"), 0);
    // Opening a pipe for reading blocks until a writer appears, so a readdir that opened it before
    // checking its kind would hang this test.
    ASSERT_EQ(::mkfifo("lists/sar/pipe.dat", 0600), 0);
    writeFile("lists/sar/real.dat", "ok\n");

    JobRunState state;
    EXPECT_EQ(list(state, {"qlists/sar", "q*.dat"}), 0);  // no trailing separator: one is added
    EXPECT_EQ(state.files, (std::list<std::string>{"lists/sar/real.dat"}));
    EXPECT_EQ(state.directory, "lists/sar/");
    EXPECT_EQ(namesIn("lists/sar"), (std::vector<std::string>{"badlink.dat", "dangling.dat", "link.dat",
                                                              "pipe.dat", "real.dat", "sub.dat"}));
    // badlink.dat points to a file with a bad byte; the absence of ERROR 80 shows that its content
    // was not checked through the link.
    EXPECT_TRUE(messagesNumbered(80).empty());
    EXPECT_EQ(VexaroTest::readFile("outside.bad"), "\x01");
    // state.listing keeps what matched the pattern, including the five skipped entries, while
    // state.files holds the one that passed.
    EXPECT_EQ(state.listing.size(), 6u);
    EXPECT_TRUE(logged(2, "readdir: Skipping \"lists/sar/pipe.dat\": not a regular file."));
}

TEST_F(ReadDirTest, AnUnreadableFileCountsAsDamaged) {
    // Root ignores the permission bits, so chmod 0 would not make the file unreadable and the test
    // would fail for no reason.
    if (::geteuid() == 0) GTEST_SKIP() << "every file is readable to root";
    std::filesystem::create_directories("lists/sar");
    writeFile("lists/sar/locked.dat", "fine\n");
    // Renaming needs write permission on the folder and not on the file, which is why locked.dat
    // can still become locked.error.
    ASSERT_EQ(::chmod("lists/sar/locked.dat", 0), 0);
    JobRunState state;
    EXPECT_EQ(list(state, {"qlists/sar/", "q*"}), 0);
    EXPECT_TRUE(state.files.empty());
    // Must be an ASSERT: the next line indexes element 0, which an EXPECT would reach even with no
    // message.
    ASSERT_EQ(messagesNumbered(80).size(), 1u);
    // Just the start of the code is checked, which leaves the exact number for a failed open free.
    EXPECT_TRUE(messagesNumbered(80)[0].params.starts_with("FileException|60."));
    EXPECT_EQ(namesIn("lists/sar"), (std::vector<std::string>{"locked.error"}));
}

// Separates two outcomes: wrong arguments give -1 and one error, while a missing directory or a
// pattern without matches gives 0 and no message.
TEST_F(ReadDirTest, ArgumentErrorsAndEmptyListings) {
    struct Case {
        std::vector<std::string> args;
        std::int32_t result;
        std::vector<NetMessage> errors;
    };
    // ERROR 63 carries the number of arguments given and then the 2 that are needed, so three
    // arguments read "3|2". ERROR 64 carries the position of the refused argument and the kind
    // expected there.
    const Case cases[] = {
        {{"qlists/"}, -1, {{63, ERR, "Job|readdir|1|2"}}},
        {{"qlists/", ""}, -1, {{63, ERR, "Job|readdir|2|2"}}},
        {{"qlists/", "q*", "q*"}, -1, {{63, ERR, "Job|readdir|3|2"}}},
        {{"i0", "q*"}, -1, {{64, ERR, "Job|readdir|1|string"}}},
        {{"s4", "q*"}, -1, {{64, ERR, "Job|readdir|1|string"}}},
        {{"qlists/", "b0"}, -1, {{64, ERR, "Job|readdir|2|string"}}},
        {{"qlists/missing/", "q*"}, 0, {}},
        {{"s3", "q*.nothing"}, 0, {}},
    };
    std::filesystem::create_directories("lists/idle");
    writeFile("lists/idle/a.dat", "x");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.args.size() << " " << c.args[0]);
        capture().clear();
        JobRunState state;
        state.stringVars[3] = "lists/idle/";
        // Old results are planted so that the checks can tell "cleared" from "never set": the file
        // list must be emptied even when the arguments are refused.
        state.files = {"stale"};
        // No listing in this table chooses 13, so finding it afterwards means that the type was
        // left alone.
        state.dataType = 13;
        EXPECT_EQ(list(state, c.args), c.result);
        EXPECT_EQ(messages(), c.errors);
        EXPECT_TRUE(state.files.empty());
        // An argument error keeps the old type; a listing chooses one.
        EXPECT_EQ(state.dataType, c.result == 0 ? (c.args[0] == "s3" ? 5 : 0) : 13);
    }
}

// Checks each pair twice, by calling choose directly and by way of readdir. The directories are
// not created, so this also shows that a listing which finds nothing still sets the type.
TEST_F(ReadDirTest, TypesComeFromWordsInTheDirectoryAndPatternInOrder) {
    struct Case {
        const char* directory;
        const char* pattern;
        std::int32_t type;
    };
    // Case is ignored. For progmeter the pattern decides (process 1, module 2, perfmon 16) and
    // anything else ends at 0, even with sar further down. recorder gives 3 for ielog and
    // otherwise 13. sar becomes 5 when the pattern says idle, and seatprobe becomes 6 when old is
    // present too.
    const Case cases[] = {
        {"lists/progmeter/", "process*.txt", 1},
        {"lists/ProgMeter/", "*MODULE*", 2},
        {"lists/progmeter/", "perfmon*", 16},
        {"lists/progmeter/", "*.txt", 0},  // never falls through
        {"lists/progmeter/sar/", "*.txt", 0},
        {"lists/recorder/", "ielog*", 3},
        {"lists/recorder/", "*.log", 13},
        {"lists/SAR/", "*.dat", 4},
        {"lists/sar/", "idle*", 5},
        {"lists/necessary/", "*", 4},  // a word inside a longer one counts
        {"lists/idle/", "*", 5},
        {"lists/seatprobe/old/", "*", 6},
        {"lists/seatprobe/", "*", 7},
        {"lists/SeatProbe/sar/", "*", 4},  // sar is tried first
        {"lists/inventory/", "*", 8},
        {"lists/volumesurvey/", "*", 9},
        {"lists/diskroom/", "*", 10},
        {"lists/lmjournal/", "*", 11},
        {"lists/lmquery/", "*", 12},
        {"lists/freeze/", "*", 14},
        {"lists/useledger/", "*", 15},
        {"lists/keyserverreader/", "*", 17},
        {"lists/grantreport/", "*", 18},
        {"lists/grantbalancer/", "*", 19},
        {"lists/ivorysifter/", "*", 19},
        {"lists/beatkeeper/", "*", 19},
        {"lists/other/", "*", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory);
        EXPECT_EQ(DataType::choose(c.directory, c.pattern), c.type);
        JobRunState state;
        EXPECT_EQ(list(state, {std::string("q") + c.directory, std::string("q") + c.pattern}), 0);
        EXPECT_EQ(state.dataType, c.type);
    }
}

TEST_F(ReadDirTest, AFolderInThePatternNamesTheFilesItListed) {
    // Beside each listed file lies a clean one of the same name that nobody asked for.
    std::filesystem::create_directories("lists/sar/old");
    writeFile("lists/sar/a.hpf", "neighbour\n");
    writeFile("lists/sar/bad.hpf", "clean neighbour\n");
    writeFile("lists/sar/old/a.hpf", "listed\n");
    writeFile("lists/sar/old/bad.hpf", "\x01\n");
    // Both separators must lead to the same folder, and the listed names carry "/" in either case.
    for (const char* pattern : {"old/*.hpf", "old\\*.hpf"}) {
        SCOPED_TRACE(pattern);
        capture().clear();
        JobRunState state;
        EXPECT_EQ(list(state, {"qlists/sar/", std::string("q") + pattern}), 0);
        EXPECT_EQ(state.files, (std::list<std::string>{"lists/sar/old/a.hpf"}));
        EXPECT_EQ(errorsNumbered(80),
                  (std::vector<NetMessage>{{80, ERR, "FileException|60.27|lists/sar/old/bad.hpf"}}));
        EXPECT_EQ(namesIn("lists/sar/old"), (std::vector<std::string>{"a.hpf", "bad.error"}));
        // Restores the name that the listing changed, so the second separator starts from the same
        // files.
        std::filesystem::rename("lists/sar/old/bad.error", "lists/sar/old/bad.hpf");
    }
    // The bad.hpf in the parent folder kept its name: the rename hit the file inside old, not the
    // one that shares its name.
    EXPECT_EQ(namesIn("lists/sar"), (std::vector<std::string>{"a.hpf", "bad.hpf", "old"}));
    EXPECT_EQ(VexaroTest::readFile("lists/sar/bad.hpf"), "clean neighbour\n");

    // ".." is taken as it stands, as the listing takes it.
    JobRunState up;
    EXPECT_EQ(list(up, {"qlists/sar/old/", "q../*.hpf"}), 0);
    // Sorted first, so this check doesn't depend on the order of the listing.
    up.files.sort();
    EXPECT_EQ(up.files, (std::list<std::string>{"lists/sar/old/../a.hpf", "lists/sar/old/../bad.hpf"}));
    EXPECT_EQ(namesIn("lists/sar/old"), (std::vector<std::string>{"a.hpf", "bad.hpf"}));

    // So is an absolute folder: joined to the directory.
    const std::string absolute = dir / "elsewhere/";
    // The absolute path is appended as text and so forms a nested tree below lists/inventory.
    // Joining with std::filesystem::path would drop the left side instead, because an absolute
    // right operand replaces it.
    std::filesystem::create_directories("lists/inventory" + absolute);
    writeFile("lists/inventory" + absolute + "z.xml", "<z/>\n");
    JobRunState joined;
    EXPECT_EQ(list(joined, {"qlists/inventory/", "q" + absolute + "*.xml"}), 0);
    // The expected name keeps the doubled slash where the directory's end meets the start of the
    // absolute folder.
    EXPECT_EQ(joined.files, (std::list<std::string>{"lists/inventory/" + absolute + "z.xml"}));

    // deletefiles deletes what was listed, not its neighbour.
    capture().clear();
    // The pattern matches old/a.hpf alone, so bad.hpf in the same folder must survive the deletion
    // as well.
    define(R"(Tidy {
        readdir "lists/sar/", "old/a.*"
        deletefiles
    })");
    EXPECT_EQ(runJob("Tidy"), 0);
    EXPECT_EQ(namesIn("lists/sar/old"), (std::vector<std::string>{"bad.hpf"}));
    EXPECT_EQ(VexaroTest::readFile("lists/sar/a.hpf"), "neighbour\n");
    EXPECT_TRUE(messages().empty());
}

TEST_F(ReadDirTest, AFolderOfThePatternThatIsALinkIsNotFollowedAndTheSkipSaysSo) {
    // The job's directory may be a link; a folder of the pattern below it may
    // not, at any level: its files are neither listed nor renamed, each
    // skipped with a line that names the linked folder.
    std::filesystem::create_directories("lists/sar/old");
    std::filesystem::create_directories("lists/sar/deep");
    std::filesystem::create_directories("keep/old/deep");
    std::filesystem::create_directories("links");
    ASSERT_EQ(::symlink("../lists/sar", "links/sar"), 0);
    // Link targets count from the link's own folder, so the link one level deeper, in deep, needs
    // one more step up to reach the same keep/old.
    ASSERT_EQ(::symlink("../../keep/old", "lists/sar/away"), 0);
    ASSERT_EQ(::symlink("../../../keep/old", "lists/sar/deep/away"), 0);
    writeFile("lists/sar/old/a.hpf", "listed\n");
    // Each folder behind the links gets a clean file, which would be listed if the link were
    // followed, and a bad one, which would be renamed.
    for (const char* folder : {"keep/old/", "keep/old/deep/"}) {
        writeFile(std::string(folder) + "j4.hpf", "kept\n");
        writeFile(std::string(folder) + "bad.hpf", "\x01\n");
    }
    struct Case {
        const char* directory;
        const char* pattern;
        std::list<std::string> files;
        const char* link;  // the linked folder the skips name, if any
    };
    // The second case reaches its files through a linked job directory and is allowed. In the last
    // one the link sits above a real folder, and the skip has to name the link lists/sar/away and
    // not the folder deep below it.
    const Case cases[] = {
        {"lists/sar/", "old/*.hpf", {"lists/sar/old/a.hpf"}, nullptr},
        {"links/sar/", "old/*.hpf", {"links/sar/old/a.hpf"}, nullptr},
        {"lists/sar/", "away/*.hpf", {}, "lists/sar/away"},
        {"links/sar/", "away/*.hpf", {}, "links/sar/away"},
        {"lists/sar/", "deep/away/*.hpf", {}, "lists/sar/deep/away"},
        {"lists/sar/", "away/deep/*.hpf", {}, "lists/sar/away"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.directory) + c.pattern);
        capture().clear();
        JobRunState state;
        EXPECT_EQ(list(state, {std::string("q") + c.directory, std::string("q") + c.pattern}), 0);
        EXPECT_EQ(state.files, c.files);
        std::vector<std::string> skips;
        for (const auto& [level, line] : debugLines()) {
            if (line.starts_with("readdir: Skipping")) skips.push_back(std::to_string(level) + " " + line);
        }
        std::vector<std::string> expected;
        if (c.link != nullptr) {
            const std::string listed = c.directory + FileUtils::patternFolder(c.pattern);
            for (const char* name : {"bad.hpf", "j4.hpf"}) {
                expected.push_back("2 readdir: Skipping \"" + listed + name + "\": its folder \"" + c.link +
                                   "\" is a link.");
            }
        }
        // An exact comparison: one line for each skipped file, in name order, at level 2, and none
        // where no link is involved.
        EXPECT_EQ(skips, expected);
        EXPECT_TRUE(messagesNumbered(80).empty());
    }
    // The bad files behind the links still bear their names, so nothing was renamed through a
    // link.
    EXPECT_EQ(namesIn("keep/old"), (std::vector<std::string>{"bad.hpf", "deep", "j4.hpf"}));
    EXPECT_EQ(namesIn("keep/old/deep"), (std::vector<std::string>{"bad.hpf", "j4.hpf"}));
}

TEST_F(ReadDirTest, AnEmptyDirectoryListsNothingWhateverThePatternHolds) {
    // A getconf whose key is missing leaves datadir empty; the working
    // directory (this test's) holds files the patterns match.
    useConfig(R"(flags()=""{ on(Bool)=true{} })");
    std::filesystem::create_directories("sub");
    // Both folders hold bait: if an empty directory fell back to the working directory, the clean
    // file would be deleted and the bad one renamed.
    for (const char* name : {"clean.dat", "bad.dat", "sub/clean.dat", "sub/bad.dat"}) {
        writeFile(name, std::string(name).ends_with("bad.dat") ? "\x01\n" : "fine\n");
    }
    const std::string absolute = dir / "sub/";
    // The absolute pattern matters most here: put behind an empty directory, it would be a valid
    // path to real files.
    for (const std::string& pattern : std::vector<std::string>{"*.dat", "sub/*.dat", "./sub/*", absolute + "*.dat", "*"}) {
        SCOPED_TRACE(pattern);
        define("Empty {\n getconf datadir, \"Vexaro.directories.missing\"\n readdir datadir, \"" + pattern +
               "\"\n deletefiles\n}\n");
        capture().clear();
        EXPECT_EQ(runJob("Empty"), 0);
        // Two errors in the order of the statements, 14 from getconf and 95 from readdir. The job
        // goes on all the same, as the line from deletefiles below shows.
        EXPECT_EQ(messages(), (std::vector<NetMessage>{{14, ERR, "Vexaro.directories.missing"},
                                                       {95, ERR, "Empty|readdir"}}));
        // filesIn and not namesIn, because the working directory also contains the folders lists
        // and sub.
        EXPECT_EQ(filesIn("."), (std::vector<std::string>{"bad.dat", "clean.dat"}));
        EXPECT_EQ(filesIn("sub"), (std::vector<std::string>{"bad.dat", "clean.dat"}));
        // The number after the job name grows with each run, so it is read from the counter and
        // not written out for each pass.
        EXPECT_TRUE(logged(5, "Empty-" + std::to_string(jobRunCounter.load()) + ": 0 file(s) to delete."));
        // The next pass defines a job of the same name with another pattern, so this definition
        // has to go first.
        Cron::jobDefinitions.clear();
    }
    // The statement on its own: nothing listed, the run goes on (result 0).
    capture().clear();
    // stringVars[3] is not set in this state, so "s3" stands for the empty directory.
    JobRunState state;
    state.files = {"stale"};
    EXPECT_EQ(list(state, {"s3", "q*.dat"}), 0);
    EXPECT_TRUE(state.files.empty());
    EXPECT_TRUE(state.listing.empty());
    EXPECT_EQ(messages(), (std::vector<NetMessage>{{95, ERR, "Job|readdir"}}));
}

// Only the part below the configured data directory may choose the type. Each installation path is
// combined with several spellings of that path and with each collector, so that a word above the
// data directory, such as the sar in caesar, would show up as a wrong type.
TEST_F(ReadDirTest, TypesComeFromTheDirectoryBelowTheDataDirectory) {
    // Installations whose own paths hold type words, each collector's directory below them.
    struct Collector {
        const char* folder;
        const char* file;
        const char* pattern;
        std::int32_t type;
        // The folder is a link to this folder beside it: its own name gives the type.
        const char* linkTo = nullptr;
    };
    // In the last two rows the name of the link must win over its target: SARL gives 4 although it
    // leads to real, and InventoryL gives 8 although it leads to SAR, which alone would give 4.
    const Collector collectors[] = {
        {"SAR/", "a.hpf", "*.hpf", 4},
        {"SAR/", "idle1.hpf", "idle*.hpf", 5},
        {"Inventory/", "a.xml", "*.xml", 8},
        {"SeatProbe/", "a.txt", "*.txt", 7},
        {"SeatProbe/old/", "a.txt", "*.txt", 6},
        {"ProgMeter/", "process1.txt", "process*.txt", 1},
        {"ProgMeter/", "module1.txt", "module*.txt", 2},
        {"ProgMeter/", "perfmon1.txt", "perfmon*.txt", 16},
        {"lmjournal/", "a.log", "*.log", 11},
        {"SARL/", "j6.hpf", "*.hpf", 4, "real"},
        {"InventoryL/", "a.xml", "*.xml", 8, "SAR"},
    };
    struct Install {
        const char* path;
        std::int32_t outside;  // the type of a directory beside the data directory
    };
    // The second value applies the word table to the whole path: caesar and nasarray contain sar
    // and give 4, old means nothing without seatprobe, and progmeter ends at 0 without a matching
    // pattern.
    const Install installs[] = {
        {"home/caesar/vexaro/", 4}, {"srv/idle/vexaro/", 5},  {"old/vexaro/", 0},
        {"inventory/vexaro/", 8},   {"progmeter/vexaro/", 0}, {"mnt/nasarray/", 4},
    };
    // The configuration and the job may each name the installation as written
    // here (relative to the working directory), by its absolute path, or
    // through a link (in a folder whose name holds a type word itself).
    enum class Spelling { Relative, Absolute, Linked };
    const std::pair<Spelling, Spelling> spellings[] = {
        // data directory, job's directory
        {Spelling::Relative, Spelling::Relative}, {Spelling::Absolute, Spelling::Absolute},
        {Spelling::Linked, Spelling::Linked},     {Spelling::Linked, Spelling::Absolute},
        {Spelling::Linked, Spelling::Relative},   {Spelling::Relative, Spelling::Absolute},
        {Spelling::Absolute, Spelling::Relative}, {Spelling::Absolute, Spelling::Linked},
    };
    std::filesystem::create_directories("caesar");
    for (std::size_t i = 0; i < std::size(installs); ++i) {
        const Install& install = installs[i];
        const std::string link = "caesar/" + std::to_string(i) + "/";
        // The target is absolute, so the link works from inside caesar. The trailing slash is cut
        // because symlink() cannot create a name that ends in one. The target may still be absent
        // here; the next line creates it.
        ASSERT_EQ(::symlink((dir / install.path).c_str(), link.substr(0, link.size() - 1).c_str()), 0);
        std::filesystem::create_directories(std::string(install.path) + "elsewhere");
        // Gives the same installation in the wanted spelling. For the third one, Relative is
        // old/vexaro/, Absolute puts the test directory before that, and Linked is the test
        // directory followed by caesar/2/.
        const auto root = [&](Spelling spelling) -> std::string {
            if (spelling == Spelling::Relative) return install.path;
            return dir / (spelling == Spelling::Absolute ? std::string(install.path) : link);
        };
        for (const auto& [dataSpelling, jobSpelling] : spellings) {
            const std::string data = root(dataSpelling) + "data/";
            const std::string jobData = root(jobSpelling) + "data/";
            useConfig("Vexaro()=\"\"{ directories()=\"\"{ data(DirName)=\"" + data + "\"{} } }");
            for (const Collector& c : collectors) {
                SCOPED_TRACE(data + " " + jobData + c.folder + c.pattern);
                if (c.linkTo != nullptr) {
                    // The target must exist before the link is used, since create_directories
                    // further down fails on a link that leads nowhere.
                    std::filesystem::create_directories(jobData + c.linkTo);
                    const std::string link = std::string(install.path) + "data/" + c.folder;
                    // The link outlives the pass and is met again under the next spelling, so it
                    // is created once. The slash is cut here too, because with it the path would
                    // resolve to the target and not to the link.
                    if (!std::filesystem::is_symlink(link.substr(0, link.size() - 1))) {
                        ASSERT_EQ(::symlink(c.linkTo, link.substr(0, link.size() - 1).c_str()), 0);
                    }
                }
                std::filesystem::create_directories(jobData + c.folder);
                writeFile(jobData + c.folder + c.file, "data\n");
                JobRunState state;
                EXPECT_EQ(list(state, {"q" + jobData + c.folder, std::string("q") + c.pattern}), 0);
                // Listed names keep the job's own spelling of the directory, even where the
                // configuration spells it differently.
                EXPECT_EQ(state.files, (std::list<std::string>{jobData + c.folder + c.file}));
                EXPECT_EQ(state.dataType, c.type);
                // Clears the folder for the next row: idle1.hpf also matches *.hpf and would
                // otherwise appear in the SAR listing of the next spelling.
                std::filesystem::remove(jobData + c.folder + c.file);
            }
            // Beside the data directory the whole directory counts, as it always did.
            JobRunState beside;
            EXPECT_EQ(list(beside, {"q" + std::string(install.path) + "elsewhere/", "q*"}), 0);
            EXPECT_EQ(beside.dataType, install.outside) << install.path;
        }
    }
    // The data directory itself, spellings of it, and directories that only look as if under it.
    EXPECT_EQ(DataType::choose("home/caesar/data/", "*", "home/caesar/./data/"), DataType::NONE);
    // A "." step, a doubled slash or a missing final slash must not hide that one directory lies
    // below the other.
    EXPECT_EQ(DataType::choose("home/caesar/data/Inventory/", "*", "home/caesar/./data/"), 8);
    EXPECT_EQ(DataType::choose("home/caesar//data/Inventory/", "*", "home/caesar/data"), 8);
    // database begins with the text data but is another folder, so the comparison has to go by
    // whole path components. The full path then counts, and sar in caesar is tried before
    // inventory: 4, not 8.
    EXPECT_EQ(DataType::choose("home/caesar/database/Inventory/", "*", "home/caesar/data/"), 4);
    EXPECT_EQ(DataType::choose("home/caesar/data/../sar/", "*", "home/caesar/data/"), 4);
    EXPECT_EQ(DataType::choose("home/caesar/data/Inventory/", "*", ""), 4);
}

// Numbers just outside the types, 0 and 20 for the word and -1 for the name, give an empty string
// instead of reading past a table.
TEST_F(ReadDirTest, TypeWordsAndNames) {
    EXPECT_EQ(DataType::typeWord(0), "");
    EXPECT_EQ(DataType::typeWord(20), "");
    EXPECT_EQ(DataType::displayName(-1), "");
    EXPECT_EQ(DataType::typeWord(1), "FL_TY_W2K_PRC");
    EXPECT_EQ(DataType::typeWord(19), "FL_TY_STANDAR");
    // Types may share a word, as 11 with 12 and 7 with 15, so a word can't be turned back into its
    // type; their display names below do tell them apart.
    EXPECT_EQ(DataType::typeWord(11), DataType::typeWord(12));
    EXPECT_EQ(DataType::typeWord(7), DataType::typeWord(15));
    EXPECT_EQ(DataType::displayName(12), "LmQuery");
    EXPECT_EQ(DataType::displayName(15), "UseLedger");
    for (std::int32_t t = DataType::FIRST; t <= DataType::LAST; ++t) {
        // Each word is 13 characters long, as in FL_TY_W2K_PRC; a new type has to keep to that
        // width.
        EXPECT_EQ(DataType::typeWord(t).size(), 13u) << t;
        EXPECT_FALSE(DataType::displayName(t).empty()) << t;
    }
}

// Follows a file list through two deletions in one run, then checks that the next run starts with
// an empty list.
TEST_F(ReadDirTest, ReadThenDeleteAsStatements) {
    std::filesystem::create_directories("lists/inventory");
    writeFile("lists/inventory/a.xml", "<a/>\n");
    writeFile("lists/inventory/b.xml", "<b/>\n");
    writeFile("lists/inventory/c.xml", "<c/>\n");
    // On POSIX, removing a file depends on the permissions of its folder and not on its own, so
    // the refusal expected for this read-only file comes from deletefiles itself.
    ASSERT_EQ(::chmod("lists/inventory/b.xml", 0444), 0);
    define(R"(Inventory {
        readdir "lists/inventory/", "*.xml"
        deletefiles
        deletefiles
    })");
    EXPECT_EQ(runJob("Inventory"), 0);
    EXPECT_EQ(namesIn("lists/inventory"), (std::vector<std::string>{"b.xml"}));
    // The first deletefiles removes a and c and reports b. The list is not emptied by it, so the
    // second one tries the three names again and reports each: a and c are gone, b is still
    // read-only. The job's result stays 0 throughout.
    EXPECT_EQ(messages(),
              (std::vector<NetMessage>{{67, ERR, "Inventory|deletefiles|lists/inventory/b.xml"},
                                       {67, ERR, "Inventory|deletefiles|lists/inventory/a.xml"},
                                       {67, ERR, "Inventory|deletefiles|lists/inventory/b.xml"},
                                       {67, ERR, "Inventory|deletefiles|lists/inventory/c.xml"}}));
    EXPECT_TRUE(logged(5, "Inventory-1: 3 file(s) to delete."));
    EXPECT_TRUE(logged(5, "Inventory-1: Deleted file \"lists/inventory/a.xml\"."));
    EXPECT_TRUE(logged(5, "Inventory-1: Running function deletefiles."));

    define(R"(Nothing {
        deletefiles
    })");
    capture().clear();
    EXPECT_EQ(runJob("Nothing"), 0);
    // The run number goes on to 2 under the new job name, and without a readdir there is nothing
    // to delete, which is not an error.
    EXPECT_TRUE(logged(5, "Nothing-2: 0 file(s) to delete."));
    EXPECT_TRUE(messages().empty());
}

}  // namespace
