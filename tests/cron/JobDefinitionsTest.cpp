// The job definitions: the language as the parser reads it, the messages it
// logs, loading the definitions file, the store and the statements' process
// slot.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CronLog.h"
#include "common/FileBase.h"
#include "common/FileGZ.h"
#include "common/ProcessInstance.h"
#include "config/ConfReader.h"
#include "cron/Cron.h"
#include "cron/CronJob.h"
#include "cron/JobStatement.h"
#include "support/TestDir.h"

using namespace Vexaro;

namespace {

// A definition in one line: each statement as its code and its arguments in
// brackets, "0[SendData] 18[s0 s3]".
std::string describe(const CronJob& job) {
    // Arguments are printed as stored: a variable as its type letter and index, such as s0 or i3,
    // and a literal as q followed by its text. An empty literal shows as a bare q.
    std::string out;
    for (const JobStatement& s : job.statements) {
        if (!out.empty()) out += " ";
        out += std::to_string(s.code) + "[";
        for (std::size_t i = 0; i < s.arguments.size(); ++i) out += (i == 0 ? "" : " ") + s.arguments[i];
        out += "]";
    }
    return out;
}

class JobDefinitionsTest : public ::testing::Test {
  public:
    VexaroTest::TestDir dir;
    VexaroTest::RecordingCentre log;
    SmartPointer<ConfReader> config = SmartPointer<ConfReader>::make(log.centre);
    // This scheduler gets no table of functions, as these tests parse and store definitions but
    // run no job.
    std::unique_ptr<Cron> cron = std::make_unique<Cron>(log.centre, config);

    // The fixture's members, the scheduler among them, are built before this runs. Clearing the
    // log last drops what their construction may have written.
    void SetUp() override {
        dir.isolateEnvironment();
        Cron::jobDefinitions.clear();
        log.messenger->clear();
    }
    // The store is static, so definitions left here would be seen by the next test of this
    // program.
    void TearDown() override { Cron::jobDefinitions.clear(); }

    // The stored definition of that name in one line, "-" when there is none.
    static std::string stored(const std::string& name) {
        // "-" keeps a missing definition apart from one without statements, which describe() turns
        // into an empty text.
        const CronJob* job = Cron::findJobDefinition(name);
        return job == nullptr ? "-" : describe(*job);
    }

    // A main.conf whose key "jobs" names the file.
    void configure(const std::string& definitionsFile) {
        // Loads the configuration and no definitions; the test calls loadJobDefinitions() itself.
        // Lines logged while the text was read are dropped, so the log starts with that call.
        config->loadText("jobs(FileName)=\"" + definitionsFile + "\"{}\n", "main.conf");
        log.messenger->clear();
    }

    // Level and text must both match, unlike the lookup in the job configuration tests, which
    // ignores the level.
    bool hasDebug(int level, const std::string& text) {
        for (const auto& [l, t] : log.messenger->debugLines()) {
            if (l == level && t == text) return true;
        }
        return false;
    }
};

// One text for the parser with its expected outcome. The store must hold the listed definitions
// and no others.
struct ParseCase {
    const char* what;
    std::string text;
    // False when the parser gave up early. Words it could skip leave the result true, even though
    // they were reported.
    bool result;
    // Name and description of every definition the text leaves in the store.
    std::vector<std::pair<std::string, std::string>> definitions;
    std::vector<std::string> messages;
};

// Three kinds of refusal show in the messages. A name not followed by "{" (E14) and a bad argument
// (E16) end the parse, and the definition being read is not stored, while those before it stay. An
// unknown word where a function is expected (E15) is skipped and parsing goes on.
TEST_F(JobDefinitionsTest, ParsesTheLanguageAndReportsWhatItRefuses) {
    // Skipping goes word by word: in "foo str1" the parser drops foo, then meets str1 where it
    // expects a function, so the line gives two messages. Line ends matter after a function,
    // because they close its arguments: in "J { ping }" the brace is read as an argument of ping
    // and refused. If the text ends after "{", the definition is stored with what it has so far;
    // if it ends after the name, nothing is stored.
    const std::vector<ParseCase> cases = {
        {"a definition",
         "SendData\n{\nreaddir str1, datadir\n}\n",
         true,
         {{"SendData", "0[SendData] 18[s0 s3]"}},
         {}},
        {"literals and fillers",
         "J {\nif bool1 then \"Fallback\"\ngetconf str2 = \"protocol.network.server-name\"\n}",
         true,
         {{"J", "0[J] 22[b0 qFallback] 17[s1 qprotocol.network.server-name]"}},
         {}},
        {"commas separate arguments wherever they stand",
         "J {\nsummarize str1 ,datadir,,sumlevel , \"x\",int1\n}",
         true,
         {{"J", "0[J] 19[s0 s3 i3 qx i0]"}},
         {}},
        {"a word glued to a comma is still checked", "J {\nreaddir str1,dir\n}", false, {}, {"E16 defs dir"}},
        {"an empty literal and one holding blanks and a line end",
         "J {\nrun \"\" \"a b\nc\"\n}",
         true,
         {{"J", "0[J] 26[q qa b\nc]"}},
         {}},
        {"comments everywhere",
         "# head\nJ # after the name\n{ # after the brace\nping # after it\n# alone\n}\n",
         true,
         {{"J", "0[J] 14[]"}},
         {}},
        {"line ends are free between statements",
         "\n\nJ\n\n{\n\n\nping\n\n}\n\n",
         true,
         {{"J", "0[J] 14[]"}},
         {}},
        {"several definitions",
         "A {\nping\n}\nB {\nhelloserver\nsendfiles str1\n}",
         true,
         {{"A", "0[A] 14[]"}, {"B", "0[B] 16[] 20[s0]"}},
         {}},
        {"a \"//\" line is a word: it names the definition",
         "// note\nJ\n{\nping\n}\n",
         false,
         {},
         {"E14 defs"}},
        {"a name without \"{\" ends the parse, the definitions before stay",
         "A {\nping\n}\nB\nping\n}\nC {\nping\n}",
         false,
         {{"A", "0[A] 14[]"}},
         {"E14 defs"}},
        {"unknown and wrongly-cased function words are skipped word by word",
         "J {\nPing\nfoo str1\nping\n}",
         true,
         {{"J", "0[J] 14[]"}},
         {"E15 defs Ping", "E15 defs foo", "E15 defs str1"}},
        {"a literal in function position", "J {\n\"ping\"\n}", true, {{"J", "0[J]"}}, {"E15 defs \"ping\""}},
        {"a number is no argument",
         "A {\nping\n}\nJ {\nping 5\n}",
         false,
         {{"A", "0[A] 14[]"}},
         {"E16 defs 5"}},
        {"a single-quoted text is no argument", "J {\ngetconf str1 'key'\n}", false, {}, {"E16 defs 'key'"}},
        {"a closing brace on the statement's line is no argument", "J { ping }", false, {}, {"E16 defs }"}},
        {"a variable word with another case is no argument",
         "J {\nreaddir Str1\n}",
         false,
         {},
         {"E16 defs Str1"}},
        {"a byte above 0x7F splits a word", "J {\nreaddir da\xE9tadir\n}", false, {}, {"E16 defs da"}},
        {"the same name twice keeps the first",
         "A {\nping\n}\nA {\nhelloserver\n}",
         true,
         {{"A", "0[A] 14[]"}},
         {}},
        {"an empty text", "", true, {}, {}},
        {"only comments and line ends", "# nothing\n\n# here\n", true, {}, {}},
        {"the end right after a name stores nothing", "A {\nping\n}\nB", true, {{"A", "0[A] 14[]"}}, {}},
        {"the end right after the brace stores the header", "A {", true, {{"A", "0[A]"}}, {}},
        {"the end after a statement's line", "A {\nping\n", true, {{"A", "0[A] 14[]"}}, {}},
        {"the end inside a statement keeps its arguments",
         "A {\nping\nreaddir str1",
         true,
         {{"A", "0[A] 14[] 18[s0]"}},
         {}},
        {"CR LF line ends", "A\r\n{\r\nreaddir str1, datadir\r\n}\r\n", true, {{"A", "0[A] 18[s0 s3]"}}, {}},
        {"an unclosed double quote runs to the end",
         "A {\ngetconf str1 \"abc\n}\n",
         true,
         {{"A", "0[A] 17[s0 q\"abc\n}\n]"}},
         {}},
        {"a lone double quote at the end", "A {\ngetconf str1 \"", true, {{"A", "0[A] 17[s0 q]"}}, {}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The first definition of a name wins, so an "A" or "J" left from the case before would
        // hide the one under test.
        Cron::jobDefinitions.clear();
        log.messenger->clear();
        EXPECT_EQ(cron->parseJobDefinitions(c.text, "defs"), c.result);
        // The size together with the comparisons below proves the exact content: each expected
        // definition is there, and there is no further one.
        EXPECT_EQ(Cron::jobDefinitions.size(), c.definitions.size());
        for (const auto& [name, description] : c.definitions) EXPECT_EQ(stored(name), description) << name;
        EXPECT_EQ(log.messenger->messages(), c.messages);
        EXPECT_TRUE(hasDebug(3, "Cron: Now parsing job definitions..."));
        // The closing line is logged just for a parse that succeeds, so its presence must equal
        // the result; the opening line is there in both cases.
        EXPECT_EQ(hasDebug(3, "Cron: Finished parsing job definitions."), c.result);
    }
}

// Level 3 carries the steps of a definition, level 5 the single functions and level 2 the notice
// that the text ended inside a definition. The second "A" is logged as added like the first,
// although the store keeps the first one, so this line alone does not show what is stored.
TEST_F(JobDefinitionsTest, LogsEachDefinitionAndEachFunctionAsItGoes) {
    EXPECT_TRUE(cron->parseJobDefinitions("A {\nping\n}\nA {\nhelloserver\n}\nB {\nreaddir str1", "defs"));
    const std::vector<std::pair<int, std::string>> expected = {
        {3, "Cron: Now parsing job definitions..."},
        {3, "Cron: Got job definition \"A\"."},
        {5, "Cron: Got function \"ping\"."},
        {3, "Cron: Added job definition \"A\"."},
        {3, "Cron: Got job definition \"A\"."},
        {5, "Cron: Got function \"helloserver\"."},
        {3, "Cron: Added job definition \"A\"."},
        {3, "Cron: Got job definition \"B\"."},
        {5, "Cron: Got function \"readdir\"."},
        {2, "Cron: Job definition \"B\" ends with the file, without \"}\"."},
        {3, "Cron: Added job definition \"B\"."},
        {3, "Cron: Finished parsing job definitions."},
    };
    // The whole log is compared, so an additional line or a changed order fails as well.
    EXPECT_EQ(log.messenger->debugLines(), expected);
}

// One definition uses the complete vocabulary and is compared as one text. The codes are not
// continuous: no word here has 9, 11 or 30, for instance. They are also the keys by which a
// resident program is found, so renumbering one affects more than the parser.
TEST_F(JobDefinitionsTest, EveryFunctionWordAndEveryVariableWordHasItsCode) {
    const std::vector<std::pair<const char*, int>> functions = {
        {"monopolize", 1},
        {"progmeter", 2},
        {"hostperf", 3},
        {"seatprobe", 4},
        {"assetsweep", 5},
        {"volumesurvey", 6},
        {"diskroom", 7},
        {"lmjournal", 8},
        {"testprogram", 10},
        {"polldist", 12},
        {"pulldist", 13},
        {"ping", 14},
        {"offlinesynch", 15},
        {"helloserver", 16},
        {"getconf", 17},
        {"readdir", 18},
        {"summarize", 19},
        {"sendfiles", 20},
        {"deletefiles", 21},
        {"if", 22},
        {"getassweep_runnable", 23},
        {"getdiskroom_runnable", 24},
        {"getvolumesurvey_runnable", 25},
        {"run", 26},
        {"stallwatch", 27},
        {"weblogreader", 28},
        {"lmquery", 29},
        {"archiver", 31},
        {"refusalwatch", 32},
        {"keyserverreader", 33},
        {"appstarter", 34},
        {"grantreport", 35},
        {"grantbalancer", 36},
        {"lmsetup", 40},
        {"grantfixer", 41},
        {"grantgatherer", 44},
        {"scheduler", 49},
    };
    // The letter is the type and the number its index within that type. Named variables share the
    // numbering: datadir is s3 after str1 to str3, sumlevel is i3 after int1 to int3, and
    // assweep_runnable is b3.
    const std::vector<std::pair<const char*, const char*>> variables = {
        {"str1", "s0"},   {"str2", "s1"},  {"str3", "s2"},     {"datadir", "s3"}, {"int1", "i0"},
        {"int2", "i1"},   {"int3", "i2"},  {"sumlevel", "i3"}, {"float1", "f0"},  {"float2", "f1"},
        {"float3", "f2"}, {"bool1", "b0"}, {"bool2", "b1"},    {"bool3", "b2"},   {"assweep_runnable", "b3"},
    };
    std::string text = "All {\n";
    std::string expected = "0[All]";
    for (const auto& [word, code] : functions) {
        // A line for each function without arguments, which is why each one is expected with empty
        // brackets.
        text += std::string(word) + "\n";
        expected += " " + std::to_string(code) + "[]";
    }
    // "if" comes a second time, now with all the variable words on its line, so one statement
    // checks the fifteen argument codes.
    text += "if";
    expected += " 22[";
    for (const auto& [word, code] : variables) {
        text += std::string(" ") + word;
        // Writes a blank between codes but none after the opening bracket, giving "22[s0 s1 s2"
        // and so on, the form describe() produces.
        expected += std::string(expected.back() == '[' ? "" : " ") + code;
    }
    text += "\n}\n";
    expected += "]";
    ASSERT_TRUE(cron->parseJobDefinitions(text, "defs"));
    EXPECT_EQ(stored("All"), expected);
    EXPECT_TRUE(log.messenger->messages().empty());
}

// The first load reads the file under the key "jobs"; the second shows what a reload does with a
// known name and with a new one.
TEST_F(JobDefinitionsTest, LoadsTheFileTheKeyJobsNames) {
    const std::string file = dir / "jobs.conf";
    VexaroTest::writeFile(file, "SendData {\nreaddir str1\n}\n");
    configure(file);
    cron->loadJobDefinitions();
    EXPECT_EQ(stored("SendData"), "0[SendData] 18[s0]");
    EXPECT_TRUE(log.messenger->messages().empty());
    EXPECT_TRUE(hasDebug(3, "Cron: Now configuring job definitions..."));
    EXPECT_TRUE(hasDebug(3, "Cron: Finished configuring job definitions."));

    // The store only grows: a reload keeps the first definition of a name
    // and adds new names.
    const CronJob* first = Cron::findJobDefinition("SendData");
    VexaroTest::writeFile(file, "SendData {\nping\n}\nOther {\nping\n}\n");
    cron->loadJobDefinitions();
    EXPECT_EQ(Cron::findJobDefinition("SendData"), first);
    EXPECT_EQ(stored("SendData"), "0[SendData] 18[s0]");
    EXPECT_EQ(stored("Other"), "0[Other] 14[]");
}

TEST_F(JobDefinitionsTest, LoadsAGzipFileAndAFileLargerThanOneBuffer) {
    std::string big;
    // The 4000 definitions come to 194890 bytes, well over the 131072 asserted below, so a reader
    // working with a buffer of that size needs more than one pass.
    for (int i = 0; i < 4000; ++i)
        big += "Job" + std::to_string(i) + " {\nreaddir str1, datadir\nsendfiles str1\n}\n";
    ASSERT_GT(big.size(), 128u * 1024);
    // Stands at the very end, so it is stored only if the file was read to its last line.
    big += "Last {\nping\n}\n";

    const std::string plain = dir / "jobs.conf";
    VexaroTest::writeFile(plain, big);
    const std::string packed = dir / "jobs.gz";
    {
        // The block ends the writer before the file is read back. The content is the same as in
        // the plain file, so both passes share their expectations.
        FileGZ gz(packed);
        gz.open(FileBase::ACCESS_WRITE | FileBase::ACCESS_CREATE);
        ASSERT_TRUE(gz.writeString(big));
        gz.close();
    }
    for (const std::string& file : {plain, packed}) {
        SCOPED_TRACE(file);
        // Without this the gzip pass would find the definitions of the plain pass and succeed
        // without reading anything.
        Cron::jobDefinitions.clear();
        configure(file);
        cron->loadJobDefinitions();
        EXPECT_EQ(Cron::jobDefinitions.size(), 4001u);
        EXPECT_EQ(stored("Job3999"), "0[Job3999] 18[s0 s3] 20[s0]");
        EXPECT_EQ(stored("Last"), "0[Last] 14[]");
        EXPECT_TRUE(log.messenger->messages().empty());
        // Nothing was cut off by a short read.
        for (const auto& [level, text] : log.messenger->debugLines()) EXPECT_NE(level, 2) << text;
    }
}

TEST_F(JobDefinitionsTest, ReportsAMissingKeyAnUnreadableFileAndAFailedParse) {
    // No key "jobs".
    config->loadText("other(String)=x{}\n", "main.conf");
    log.messenger->clear();
    cron->loadJobDefinitions();
    // No name follows the code and the blank in this message. A key of the wrong type gives the
    // same text, so the log does not tell the two cases apart.
    EXPECT_EQ(log.messenger->messages(), std::vector<std::string>{"W11 "});

    // A key of another type.
    config->loadText("jobs(String)=\"" + (dir / "jobs.conf") + "\"{}\n", "main.conf");
    log.messenger->clear();
    cron->loadJobDefinitions();
    EXPECT_EQ(log.messenger->messages(), std::vector<std::string>{"W11 "});

    // A file that is not there.
    const std::string missing = dir / "missing.conf";
    configure(missing);
    cron->loadJobDefinitions();
    const auto messages = log.messenger->messages();
    // Fatal, because the next check reads messages[0].
    ASSERT_EQ(messages.size(), 1u);
    // The file exception's code text, category and code, then the cause in words.
    EXPECT_EQ(messages[0], "E13 " + missing + " 60.2 (No such file or directory)");
    // The load stopped at the file, so the parser was not called at all.
    EXPECT_FALSE(hasDebug(3, "Cron: Now parsing job definitions..."));

    // A file whose parse fails.
    const std::string broken = dir / "broken.conf";
    VexaroTest::writeFile(broken, "A {\nping\n}\nB {\nping 5\n}\n");
    configure(broken);
    cron->loadJobDefinitions();
    // Two messages from two places: the parser reports the bad word with the file's path, then the
    // loader adds its own for the failed parse. Parsing a text directly gives just the first.
    EXPECT_EQ(log.messenger->messages(), (std::vector<std::string>{"E16 " + broken + " 5", "C17"}));
    // A failed load is not rolled back. "A" was complete before the error in "B" and stays in the
    // store.
    EXPECT_EQ(stored("A"), "0[A] 14[]");
    EXPECT_FALSE(hasDebug(3, "Cron: Finished configuring job definitions."));

    // Without a reader at all.
    Cron bare(log.centre);
    // Cleared after the second scheduler was built, so that just its load is looked at. It has no
    // reader to ask for the key and reports the same as for a missing key.
    log.messenger->clear();
    bare.loadJobDefinitions();
    EXPECT_EQ(log.messenger->messages(), std::vector<std::string>{"W11 "});
}

// A file over main.conf's bound (64 MiB) is refused whole, a gzip one by its
// inflated bytes; the definitions in use stay.
TEST_F(JobDefinitionsTest, AFileOverTheBoundIsRefusedAndTheDefinitionsInUseStay) {
    // The reader's own limit is used to build the plain file, while the expected text below spells
    // out 64 MiB, so a change of the limit will show up here.
    const std::uint64_t bound = ConfReader::MAX_FILE_SIZE;
    const std::string inUse = dir / "jobs.conf";
    VexaroTest::writeFile(inUse, "Keep {\nping\n}\n");
    configure(inUse);
    cron->loadJobDefinitions();
    ASSERT_EQ(stored("Keep"), "0[Keep] 14[]");

    // One gzip member of 1 MiB whose text begins with a definition.
    const std::string head = "New {\nping\n}\n";
    const std::string memberFile = dir / "member.gz";
    {
        FileGZ gz(memberFile);
        gz.open(FileBase::ACCESS_WRITE | FileBase::ACCESS_CREATE);
        // The head is 13 bytes and blanks fill it up to exactly 1 MiB. Blanks pack so well that
        // the whole member stays below 8 KiB, which the check on its size confirms.
        ASSERT_TRUE(gz.writeString(head + std::string(1024 * 1024 - head.size(), ' ')));
        gz.close();
    }
    const std::string member = VexaroTest::readFile(memberFile);
    ASSERT_LT(member.size(), 8u * 1024);

    // 400 members inflate to 400 MiB from a few hundred KB; the last one is
    // cut short, so a reader that inflated them all would fail on the damage
    // (a read error) instead of refusing the size.
    std::string inflating;
    // Gzip members written one after another form a valid gzip file that inflates to the texts in
    // sequence.
    for (int i = 0; i < 400; ++i) inflating += member;
    // Cuts off the second half of the last member. The limit is passed after about 64 of the 400
    // members, long before the damage.
    inflating.resize(inflating.size() - member.size() / 2);
    const std::string packed = dir / "inflating.gz";
    VexaroTest::writeFile(packed, inflating);

    // A plain file one byte over the bound (sparse: nothing to write).
    const std::string plain = dir / "big.conf";
    VexaroTest::writeFile(plain, head);
    // Extending a file this way fills it with zero bytes. The definition written at its start
    // remains in place.
    std::filesystem::resize_file(plain, bound + 1);

    const std::string refusal = "60.10 (File is larger than 64 MiB)";
    for (const std::string& file : {plain, packed}) {
        SCOPED_TRACE(file);
        configure(file);
        cron->loadJobDefinitions();
        EXPECT_EQ(log.messenger->messages(), std::vector<std::string>{"E13 " + file + " " + refusal});
        EXPECT_FALSE(hasDebug(3, "Cron: Now parsing job definitions..."));
        // "New" stands at the start of both files. It would be in the store if the text had been
        // parsed piece by piece before the size was known.
        EXPECT_EQ(stored("New"), "-");
        EXPECT_EQ(stored("Keep"), "0[Keep] 14[]");
        // Just "Keep" is left, so a refused file neither adds to the store nor empties it.
        EXPECT_EQ(Cron::jobDefinitions.size(), 1u);
    }
}

// Three threads look up names while the file is loaded. A name may be missing or complete, but a
// definition must not become visible before its last statement is in.
TEST_F(JobDefinitionsTest, LookupsDuringALoadFindWholeDefinitions) {
    std::string text;
    constexpr int kCount = 2000;
    for (int i = 0; i < kCount; ++i)
        text += "D" + std::to_string(i) + " {\nreaddir str1\nsendfiles str1\n}\n";
    const std::string file = dir / "jobs.conf";
    VexaroTest::writeFile(file, text);
    configure(file);

    std::atomic<bool> done{false};
    // Counted by the readers and checked after they have ended, so no expectation runs on their
    // threads.
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&, t] {
            // The threads start at different names and move on by 7. As 7 and 2000 have no common
            // divisor, a thread that runs long enough comes past each of the 2000 names.
            int i = t;
            while (!done.load()) {
                const std::string name = "D" + std::to_string(i);
                // A null result is no error, as the load may not have reached that name yet.
                if (const CronJob* job = Cron::findJobDefinition(name)) {
                    // A whole definition has the header, readdir and sendfiles, so three
                    // statements with code 20 last. The size is tested before index 2 is used.
                    if (job->name != name || job->statements.size() != 3 || job->statements[2].code != 20)
                        ++bad;
                }
                i = (i + 7) % kCount;
            }
        });
    }
    cron->loadJobDefinitions();
    // Set after the load has returned, so the readers run through the whole of it. They must be
    // joined before the variables they refer to go out of scope.
    done = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(Cron::jobDefinitions.size(), static_cast<std::size_t>(kCount));
}

// There are two static stores: clear() empties jobStorage and leaves jobDefinitions, which is also
// why the fixture has to clear the definitions itself.
TEST_F(JobDefinitionsTest, ClearEmptiesOnlyTheJobStorage) {
    ASSERT_TRUE(cron->parseJobDefinitions("A {\nping\n}", "defs"));
    CronJob kept;
    kept.name = "kept";
    Cron::jobStorage.insert(kept);
    log.messenger->clear();
    cron->clear();
    EXPECT_EQ(Cron::jobStorage.size(), 0u);
    EXPECT_EQ(stored("A"), "0[A] 14[]");
    EXPECT_TRUE(hasDebug(1, "Clearing JobStorage."));
}

// A process object that is never started: the slot only moves it around.
std::unique_ptr<ProcessInstance> process() {
    return std::make_unique<ProcessInstance>("/bin/true", "", false, false);
}

// Follows the slot through put, take, copy, assignment and move. Ownership passes with a move or a
// take, and a copy does not share it.
TEST(JobStatementTest, TheProcessSlotHasOneOwner) {
    JobStatement statement(2, {"qProgMeter"});
    EXPECT_FALSE(statement.holdsProcess());
    EXPECT_EQ(statement.takeProcess(), nullptr);

    auto first = process();
    // Kept for comparing addresses only. The object is freed when the second process displaces it,
    // so this pointer must not be followed after that.
    ProcessInstance* firstAddress = first.get();
    statement.putProcess(std::move(first));
    EXPECT_TRUE(statement.holdsProcess());

    // Copies start empty; the original keeps its process.
    const JobStatement copy(statement);
    EXPECT_FALSE(copy.holdsProcess());
    EXPECT_EQ(copy.arguments, statement.arguments);
    JobStatement assigned;
    // The target holds a process of its own before the assignment. That it holds none afterwards
    // shows that assigning drops it as well as not copying the other one.
    assigned.putProcess(process());
    assigned = statement;
    EXPECT_FALSE(assigned.holdsProcess());
    EXPECT_EQ(assigned.code, 2);
    // Neither the copy nor the assignment took the process away from its source.
    EXPECT_TRUE(statement.holdsProcess());

    // A move hands the process on.
    JobStatement moved(std::move(statement));
    // The opposite of a copy, and what lets a list of statements grow without losing a process,
    // provided that it moves its elements.
    EXPECT_TRUE(moved.holdsProcess());

    // Putting another displaces (and frees) the first; taking empties the slot.
    auto second = process();
    ProcessInstance* secondAddress = second.get();
    moved.putProcess(std::move(second));
    auto taken = moved.takeProcess();
    EXPECT_EQ(taken.get(), secondAddress);
    // The second object was created while the first was still alive in the slot, so their
    // addresses differ for certain and this comparison is reliable.
    EXPECT_NE(taken.get(), firstAddress);
    EXPECT_FALSE(moved.holdsProcess());

    // Putting nothing frees what the slot held.
    moved.putProcess(process());
    moved.putProcess(nullptr);
    EXPECT_FALSE(moved.holdsProcess());
}

// Four threads race for one process. None getting it would mean it was lost, two getting it would
// mean two owners freeing the same object. The race is repeated 50 times, since a single round
// could pass by luck of timing.
TEST(JobStatementTest, OneOfManyTakersGetsTheProcess) {
    for (int round = 0; round < 50; ++round) {
        // Const, like the statements a launcher reaches through the definition it is given;
        // putting and taking must work on it all the same.
        const JobStatement statement(3, {});
        statement.putProcess(process());
        std::atomic<int> winners{0};
        std::vector<std::thread> takers;
        for (int t = 0; t < 4; ++t) {
            takers.emplace_back([&] {
                if (statement.takeProcess() != nullptr) ++winners;
            });
        }
        // Joined within the round, because the threads refer to the statement and the counter,
        // which end with it.
        for (auto& t : takers) t.join();
        EXPECT_EQ(winners.load(), 1);
    }
}

// Copying a definition copies its name and statements but leaves the processes with the original,
// so a copy can be kept without a second owner. Definitions are ordered by name alone.
TEST(CronJobTest, CopiesDropTheProcessesAndOrderByName) {
    CronJob job;
    job.name = "B";
    job.statements.emplace_back(0, std::vector<std::string>{"B"});
    job.statements.emplace_back(2, std::vector<std::string>{});
    job.statements.back().putProcess(process());
    const CronJob copy(job);
    EXPECT_EQ(copy.name, "B");
    EXPECT_EQ(describe(copy), "0[B] 2[]");
    EXPECT_FALSE(copy.statements[1].holdsProcess());
    EXPECT_TRUE(job.statements[1].holdsProcess());

    CronJob a, lower;
    a.name = "A";
    lower.name = "a";
    EXPECT_TRUE(a < job);
    EXPECT_TRUE(job < lower);  // byte order: upper case first
    // The copy has the same name and is not less, although just one of the two holds a process.
    // Equal names count as the same entry in an ordered container.
    EXPECT_FALSE(job < copy);
}

}  // namespace
