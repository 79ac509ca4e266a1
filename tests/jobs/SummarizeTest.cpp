// The summarize statement: renames, the summarizer's exit codes and what
// becomes of each data file, against scripted processes on the simulated
// clock and, for what only a real child shows, the stand-in sibling.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FakeProcess.h"
#include "common/FileUtils.h"
#include "common/JobInstance.h"
#include "common/ThreadInstance.h"
#include "cron/JobStatement.h"
#include "jobs/JobRunState.h"
#include "jobs/Summarizer.h"
#include "logger/handle/LoggerUnit.h"
#include "network/NetworkFixture.h"
#include "platform/Clock.h"
#include "platform/ThreadMessages.h"
#include "support/Peers.h"

using namespace Vexaro;
using namespace VexaroTest;

namespace {

constexpr int ERR = LoggerUnit::ERROR;
constexpr std::int32_t SUMMARIZE = 19;

class SummarizeTest : public NetworkTest {
  protected:
    SummarizeTest() {
        FileUtils::createDirectories(dir / "bin/");
        FileUtils::createDirectories(dir / "data/");
        // The configuration is written first and the capture emptied after it, so that the exact
        // comparisons of messages in the tests see only what the run itself produced.
        useBin(true);
        capture().clear();
    }
    // The factory of the scripted fixture holds a pointer to that fixture, so it has to be dropped
    // here, before the test object is destroyed. The program path goes too, because it lies in
    // this test's own directory.
    void TearDown() override {
        Summarizer::setProcessFactory({});
        Summarizer::forgetProgramPath();
        // A destroy request a test left must not reach the next one.
        while (Platform::peekThreadMessage(Platform::PeekMode::Remove)) {
        }
        NetworkTest::TearDown();
    }

    // Passing false installs an empty configuration, which takes the bin entry away. That is how a
    // test provokes the failure to read "Vexaro.directories.bin".
    void useBin(bool with) {
        configure(with ? "Vexaro()=\"\"{ directories()=\"\"{ bin(DirName)=\"" + dir.path() + "/bin\"{} } }"
                       : "");
    }
    std::string program() const { return dir / "bin/vexaro_tallyroll.exe"; }
    std::string data(const std::string& name) const { return dir / "data/" + name; }
    static bool present(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

    // summarize with these arguments over the files; the run's list afterwards
    // must be what it was.
    std::int32_t run(const std::vector<std::string>& args, const std::list<std::string>& files,
                     std::int32_t sumlevel = 0) {
        JobRunState state;
        state.files = files;
        state.intVars[3] = sumlevel;
        // The word "Job" of this first statement is the one that heads the expected texts of
        // messages 63 and 64, as in "Job|summarize|0|1". The debug lines begin with the "Job-1"
        // passed below instead.
        const std::vector<JobStatement> prog = {JobStatement(0, {"Job"}), JobStatement(SUMMARIZE, args)};
        const std::int32_t result = summarizeFiles(state, "Job-1", prog[1], prog);
        EXPECT_EQ(state.files, files);
        return result;
    }

    // Matches the level exactly rather than as a threshold and keeps the order of logging, so a
    // test can compare a whole level as one list and notice a surplus line.
    std::vector<std::string> debugAt(int level) const {
        std::vector<std::string> out;
        for (const auto& [l, text] : debugLines()) {
            if (l == level) out.push_back(text);
        }
        return out;
    }
    // The level 1 line that closes the handling of a file that was not summarized; where a cause
    // is logged at level 1, it comes before this one.
    static std::string failed(const std::string& path) {
        return "Failed to summarize file \"" + path + "\".";
    }
};

// Scripted summarizers: every start is recorded, and runs as `script` says.
class FakeSummarizeTest : public SummarizeTest {
  protected:
    struct Start {
        std::string program;
        std::vector<std::string> arguments;
    };

    FakeSummarizeTest() {
        // The summarizer is looked for on disk before it is started. An empty file satisfies that
        // check, since the factory below supplies the process and nothing executes the file.
        writeFile(program(), "");
        Summarizer::setProcessFactory(
            [this](const std::string& program, const std::vector<std::string>& args) {
                // Job threads can call the factory at the same time, and they all append to the
                // same vector.
                std::lock_guard<std::mutex> lock(guard);
                starts.push_back({program, args});
                auto p = std::make_unique<FakeProcess>(script, false);
                if (failExecute != 0) p->failExecute(failExecute);
                // The hook, the script and the failure code are read when a process is created, so
                // a test must set them before the run whose processes they are to affect.
                p->onStatus = onStatus;
                return p;
            });
    }

    std::mutex guard;
    std::vector<Start> starts;
    // Each entry holds a running time in milliseconds and the exit code that follows it: {3000, 0}
    // runs three seconds and succeeds, {0, 5} ends at once with 5.
    std::vector<FakeProcess::Run> script = {{0, 0}};
    int failExecute = 0;
    std::function<void()> onStatus;

    // The clock must stay declared before the scope that installs it. Members are destroyed in
    // reverse order, so the scope ends while the clock it refers to still exists.
    Platform::SimulatedClock clock{1'700'000'000'000};
    Platform::ScopedClock useClock{clock};
};

TEST_F(FakeSummarizeTest, ArgumentsAndTheIntervalTheyGive) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::int32_t sumlevel;
        std::int32_t result;
        std::vector<NetMessage> messages;
        const char* interval;  // passed to the summarizer; null: renamed or nothing ran
    };
    // The first six rows are refused before any file is touched. The others show the conversion:
    // "q  -12x" skips the blanks, reads -12 and stops at the x, and as an unsigned 32-bit number
    // that is 4294967296 - 12 = 4294967284. "q99999999999" is held at 2147483647, and "qabc" gives
    // 0, which means a plain rename. i3 is a valid variable while i4 is already out of range.
    const Case cases[] = {
        {"no argument", {}, 0, -1, {{63, ERR, "Job|summarize|0|1"}}, nullptr},
        {"two arguments", {"q5", "q6"}, 0, -1, {{63, ERR, "Job|summarize|2|1"}}, nullptr},
        {"an empty argument", {""}, 0, -1, {{63, ERR, "Job|summarize|1|1"}}, nullptr},
        {"a string variable", {"s0"}, 0, -1, {{64, ERR, "Job|summarize|1|int"}}, nullptr},
        {"an integer variable out of range", {"i4"}, 0, -1, {{64, ERR, "Job|summarize|1|int"}}, nullptr},
        {"an integer variable without index", {"i"}, 0, -1, {{64, ERR, "Job|summarize|1|int"}}, nullptr},
        {"sumlevel holding -1", {"i3"}, -1, 0, {}, "4294967295"},
        {"sumlevel holding 0", {"i3"}, 0, 0, {}, nullptr},
        {"a literal with blanks, sign and tail", {"q  -12x"}, 0, 0, {}, "4294967284"},
        {"a literal with a plus", {"q+7"}, 0, 0, {}, "7"},
        {"a literal beyond 32 bits", {"q99999999999"}, 0, 0, {}, "2147483647"},
        {"a literal without digits", {"qabc"}, 0, 0, {}, nullptr},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        capture().clear();
        starts.clear();
        const std::string source = data("f" + std::to_string(n) + ".dat");
        // The counter moves on only here, so the source and the send file of a case share a number
        // and no case meets the files of an earlier one.
        const std::string send = data("f" + std::to_string(n++) + ".send");
        writeFile(source, "content\n");
        EXPECT_EQ(run(k.args, {source}, k.sumlevel), k.result);
        EXPECT_EQ(messages(), k.messages);
        if (k.result != 0) {
            EXPECT_TRUE(starts.empty());
            EXPECT_TRUE(present(source));
            EXPECT_FALSE(present(send));
        } else if (k.interval == nullptr) {
            // With interval 0 the content must turn up under the send name without any process
            // having been started.
            EXPECT_TRUE(starts.empty());
            EXPECT_EQ(readFile(send), "content\n");
            EXPECT_FALSE(present(source));
        } else {
            ASSERT_EQ(starts.size(), 1u);
            EXPECT_EQ(starts[0].program, program());
            EXPECT_EQ(starts[0].arguments, (std::vector<std::string>{source, send, k.interval, "--picky"}));
            // Exit code 0 is enough for the source to be removed; the statement does that itself,
            // not the summarizer.
            EXPECT_FALSE(present(source));
        }
    }
}

// Only the last extension is exchanged, so "x.tar.gz" becomes "x.tar.send". A name without an
// extension gets ".send" appended, and so does one that ends in a dot, which is why "dot." turns
// into "dot..send".
TEST_F(FakeSummarizeTest, DestinationNamesAndTheRunLines) {
    struct Case {
        std::string listed;
        std::string destination;
    };
    FileUtils::createDirectories(dir / "data.v2/");
    const Case cases[] = {
        {data("h1.dat"), data("h1.send")},
        {data("x.tar.gz"), data("x.tar.send")},
        {data("noext"), data("noext.send")},
        // The extension is that of the file's own name, never a directory's.
        {dir / "data.v2/noext", dir / "data.v2/noext.send"},
        {data("dot."), data("dot..send")},
    };
    std::list<std::string> files;
    for (const Case& k : cases) {
        EXPECT_EQ(Summarizer::destinationOf(k.listed), k.destination);
        // Each file contains its own path, so the check after the run proves which source arrived
        // at which destination, not merely that some file is there.
        writeFile(k.listed, k.listed);
        files.push_back(k.listed);
    }
    EXPECT_EQ(run({"q0"}, files), 0);
    for (const Case& k : cases) {
        EXPECT_FALSE(present(k.listed)) << k.listed;
        EXPECT_EQ(readFile(k.destination), k.listed);
    }
    EXPECT_TRUE(starts.empty());
    EXPECT_TRUE(messages().empty());
    const std::vector<std::string> level5 = debugAt(5);
    // Guards the indexing below. Just the lines for the first file are compared; those of the
    // other four follow them.
    ASSERT_GE(level5.size(), 4u);
    EXPECT_EQ(level5[0], "Job-1: Running function summarize.");
    EXPECT_EQ(level5[1], "Job-1: 5 file(s) to summarize.");
    EXPECT_EQ(level5[2], "summarize: Source  \"" + data("h1.dat") + "\", interval 0, destination \"" +
                             data("h1.send") + "\".");
    EXPECT_EQ(level5[3],
              "summarize: With interval 0, we only perform a simple rename from source to destination.");

    capture().clear();
    // An empty list is a success: the two opening lines are logged and nothing else happens.
    EXPECT_EQ(run({"q5"}, {}), 0);
    EXPECT_EQ(debugAt(5), (std::vector<std::string>{"Job-1: Running function summarize.",
                                                    "Job-1: 0 file(s) to summarize."}));
}

// Three files take three ways through a rename: the first finds its destination taken, the second
// is its own destination, and the third does not exist. Neither failure stops the list or changes
// the result of 0.
TEST_F(FakeSummarizeTest, RenameOnlyKeepsAnExistingSendFileAndCountsAListedOneAsDone) {
    const std::string unsent = data("h2.dat");
    writeFile(unsent, "new\n");
    writeFile(data("h2.send"), "old, not yet sent\n");
    const std::string listedSend = data("h3.send");
    writeFile(listedSend, "already prepared\n");
    const std::string gone = data("gone.dat");
    EXPECT_EQ(run({"q0"}, {unsent, listedSend, gone}), 0);

    EXPECT_EQ(readFile(unsent), "new\n");
    EXPECT_EQ(readFile(data("h2.send")), "old, not yet sent\n");
    EXPECT_EQ(readFile(listedSend), "already prepared\n");
    EXPECT_TRUE(starts.empty());
    // No summarizer ran, so no summarizer failure is reported.
    EXPECT_TRUE(messages().empty());
    // Two lines for each of the two failures and none for the listed send file, which counts as
    // already done.
    EXPECT_EQ(debugAt(1), (std::vector<std::string>{
                              "summarize: Could not rename file \"" + unsent + "\" to \"" + data("h2.send") +
                                  "\" because it exists.",
                              failed(unsent),
                              "summarize: Failed to rename \"" + gone + "\" to \"" + data("gone.send") +
                                  "\". Reason unknown.",
                              failed(gone),
                          }));

    // With a summarizer interval a listed ".send" is not summarized onto itself either.
    capture().clear();
    EXPECT_EQ(run({"q5"}, {listedSend}), 0);
    EXPECT_TRUE(starts.empty());
    EXPECT_EQ(readFile(listedSend), "already prepared\n");
    EXPECT_TRUE(debugAt(1).empty());
}

// What each exit code does to the data file. Rows of the codes a real child
// can give run with the stand-in below; these are beyond a Linux exit status.
TEST_F(FakeSummarizeTest, ExitCodesBeyondALinuxStatusAreUnknown) {
    // The message shows the code as signed and the debug line as unsigned. 0x80000005 therefore
    // appears as -2147483643 in the first and as 2147483653 in the second, while 1007 looks the
    // same in both.
    for (const std::uint32_t code : {0x80000005u, 1007u}) {
        SCOPED_TRACE(code);
        capture().clear();
        script = {{0, code}};
        const std::string source = data("h.dat");
        writeFile(source, "x\n");
        EXPECT_EQ(run({"q5"}, {source}), 0);
        EXPECT_EQ(readFile(source), "x\n");
        // An unknown code says nothing about the data, so the file keeps its name and can be
        // summarized by a later run.
        EXPECT_FALSE(present(source + ".corrupt"));
        EXPECT_EQ(messages(),
                  (std::vector<NetMessage>{{31, ERR,
                                            "vexaro_tallyroll.exe|unknown (exit code=" +
                                                std::to_string(static_cast<std::int32_t>(code)) + ")"}}));
        EXPECT_EQ(debugAt(1),
                  (std::vector<std::string>{
                      "summarize: Unknown error in process \"vexaro_tallyroll.exe\". (Error code " +
                          std::to_string(code) + ")",
                      failed(source)}));
    }
}

// Exit code 5 marks the data as corrupt. The new name is the first free one in the order
// ".corrupt", "-1.corrupt", "-2.corrupt"; with the first two taken, the third is used and both
// older files keep their content.
TEST_F(FakeSummarizeTest, ACorruptFileNeverReplacesAnother) {
    script = {{0, 5}};
    const std::string source = data("h1.dat");
    writeFile(source, "cut short\n");
    writeFile(source + ".corrupt", "an earlier one\n");
    writeFile(source + "-1.corrupt", "and another\n");
    EXPECT_EQ(run({"q5"}, {source}), 0);
    EXPECT_FALSE(present(source));
    EXPECT_EQ(readFile(source + ".corrupt"), "an earlier one\n");
    EXPECT_EQ(readFile(source + "-1.corrupt"), "and another\n");
    EXPECT_EQ(readFile(source + "-2.corrupt"), "cut short\n");
    EXPECT_TRUE(logged(1, "Renaming file to \"" + source + "-2.corrupt\"."));
}

TEST_F(FakeSummarizeTest, ADestroyRequestStopsTheListBetweenFiles) {
    // Each summarizer runs three seconds; the request comes while the third runs.
    script = {{3000, 0}};
    bool posted = false;
    // The hook runs whenever the status is asked for, which can happen many times during one
    // process. The flag keeps it to a single posted request, sent to the thread that is working
    // through the list.
    onStatus = [&] {
        if (starts.size() == 3 && !posted) {
            posted = Platform::postThreadMessage(Platform::currentThreadId(), Platform::WM_DESTROY);
        }
    };
    std::list<std::string> files;
    for (int i = 1; i <= 5; ++i) {
        files.push_back(data("f" + std::to_string(i) + ".dat"));
        writeFile(files.back(), "x\n");
    }
    EXPECT_EQ(run({"q5"}, files), 0);
    ASSERT_TRUE(posted);
    EXPECT_EQ(starts.size(), 3u);
    int i = 0;
    // Files 1 to 3 must be gone and 4 and 5 still there: the counter is raised first and then
    // compared with 3.
    for (const std::string& f : files) {
        // The third is finished: its summarizer is waited for to its end.
        EXPECT_EQ(present(f), ++i > 3) << f;
    }
    // Left queued for the interpreter.
    const auto message = Platform::peekThreadMessage(Platform::PeekMode::Keep);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->message, Platform::WM_DESTROY);
}

TEST_F(FakeSummarizeTest, StartFailuresLeaveTheFiles) {
    struct Case {
        const char* what;
        bool withBin;
        int failExecute;
        std::vector<NetMessage> messages;
        std::string debug;  // level 1 or 4 line before the failure line
    };
    const Case cases[] = {
        {"no bin directory",
         false,
         0,
         {{14, ERR, "Vexaro.directories.bin"}},
         "summarize: Cannot start process \"vexaro_tallyroll.exe\" because configuration entry "
         "\"Vexaro.directories.bin\" could not be read."},
        {"a failure that is not the process's",
         true,
         2,
         {{15, ERR, "Process exit code = 0. Functions 218"}},
         "summarize: Failed to execute tallyroll. UNKNOWN ERROR"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        capture().clear();
        // A path remembered from an earlier lookup would hide the missing configuration entry, so
        // each case starts without one.
        Summarizer::forgetProgramPath();
        useBin(k.withBin);
        failExecute = k.failExecute;
        const std::string source = data("h.dat");
        writeFile(source, "x\n");
        // The same file is listed twice. That works because a failed start leaves it in place, and
        // it shows that the second attempt reports its failure just like the first.
        EXPECT_EQ(run({"q5"}, {source, source}), 0);
        EXPECT_EQ(readFile(source), "x\n");
        // Every file tries again: a missing entry is looked up anew.
        std::vector<NetMessage> twice = k.messages;
        twice.insert(twice.end(), k.messages.begin(), k.messages.end());
        EXPECT_EQ(messages(), twice);
        int found = 0;
        for (const auto& [level, text] : debugLines()) found += text == k.debug ? 1 : 0;
        EXPECT_EQ(found, 2);
        EXPECT_EQ(debugAt(1).back(), failed(source));
    }
}

TEST_F(FakeSummarizeTest, PathsOfAnyLengthReachTheSummarizerWhole) {
    std::string deep = dir / "data/";
    while (deep.size() < 1500) deep += std::string(100, 'd') + "/";
    // The path has at least 1500 characters, but each added directory name has only 100, so the
    // file system accepts it and any shortening would have to come from the code under test.
    FileUtils::createDirectories(deep);
    const std::string source = deep + "f.dat";
    writeFile(source, "x\n");
    EXPECT_EQ(run({"q5"}, {source}), 0);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].arguments[0], source);
    EXPECT_EQ(starts[0].arguments[1], deep + "f.send");
    EXPECT_FALSE(present(source));
}

// Nothing has looked up the program path before the threads start, so their first lookups can
// coincide. They call summarize directly, without a run state.
TEST_F(FakeSummarizeTest, RunsThatLookUpTheSummarizerAtOnceAllFindIt) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        const std::string source = data("t" + std::to_string(t) + ".dat");
        writeFile(source, "x\n");
        // The path is copied into the lambda because the loop variable is gone before the thread
        // has necessarily used it.
        threads.emplace_back(
            [source] { EXPECT_TRUE(summarize(source, Summarizer::destinationOf(source), 5)); });
    }
    // After the joins no thread can append any more, so the recorded starts are read without the
    // lock.
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(starts.size(), 4u);
    for (const Start& s : starts) EXPECT_EQ(s.program, program());
    EXPECT_TRUE(messages().empty());
}

// The stand-in sibling as the summarizer.
class RealSummarizeTest : public SummarizeTest {
  protected:
    RealSummarizeTest() { EXPECT_EQ(::symlink(VEXARO_STANDIN, program().c_str()), 0); }
    // The children's pids come from the record that a plan with a "record" line makes them write.
    // A test whose plan has no such line leaves no file, and then there is nothing to kill.
    void TearDown() override {
        // A failed test must not leave a summarizer running.
        std::istringstream in(present(runs()) ? readFile(runs()) : "");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("pid=", 0) != 0) continue;
            const long pid = std::stol(line.substr(4));
            if (!processGone(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
        SummarizeTest::TearDown();
    }
    void plan(const std::string& text) const { writeFile(program() + ".plan", text); }
    std::string runs() const { return dir / "runs"; }
};

TEST_F(RealSummarizeTest, EachExitCodeGivesItsFileOutcome) {
    enum Outcome { Summarized, Kept, Corrupt };
    struct Case {
        int code;
        Outcome outcome;
        // Null for code 0, which reports nothing, and for codes without a known meaning, which are
        // reported as unknown together with their number.
        const char* reason;  // of ERROR 31
        std::string debug;   // after the process prefix; %S source, %D destination
    };
    const Case cases[] = {
        {0, Summarized, nullptr, ""},
        {1, Corrupt, "Illegal date format in data file", "Illegal date format in data file."},
        {2, Kept, "Wrong number of arguments", "Illegal number of arguments."},
        {3, Kept, "File error", "Unable to open input file \"%S\"."},
        {4, Kept, "File error", "Unable to open output file \"%D\"."},
        {5, Corrupt, "File error", "Unexpected end of file in file \"%S\"."},
        {6, Corrupt, "File error", "The file \"%S\" is corrupted."},
        {7, Kept, "File error", "Could not rename file \"%S\" to \"%D\" because it exists."},
        {9, Kept, nullptr, "summarize: Unknown error in process \"vexaro_tallyroll.exe\". (Error code 9)"},
        {255, Kept, nullptr,
         "summarize: Unknown error in process \"vexaro_tallyroll.exe\". (Error code 255)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        capture().clear();
        const std::string name = "h" + std::to_string(k.code);
        const std::string source = data(name + ".dat");
        const std::string send = data(name + ".send");
        writeFile(source, "data of " + name + "\n");
        // Code 7 stands for a destination that already exists, so only this case gets one
        // beforehand; its content must survive.
        if (k.code == 7) writeFile(send, "an earlier summary\n");
        // A good run writes the summary; the others leave what was there.
        plan(k.code == 0 ? "copy 1 2\n" : "exit " + std::to_string(k.code) + "\n");
        EXPECT_EQ(run({"q60"}, {source}), 0);

        // Replaces the first occurrence of each two-character mark, which suffices because no text
        // in the table uses a mark twice.
        auto expand = [&](std::string text) {
            for (const auto& [mark, value] :
                 {std::pair<std::string, std::string>{"%S", source}, {"%D", send}}) {
                const auto at = text.find(mark);
                if (at != std::string::npos) text.replace(at, 2, value);
            }
            return text;
        };
        switch (k.outcome) {
            case Summarized:
                EXPECT_FALSE(present(source));
                EXPECT_EQ(readFile(send), "data of " + name + "\n");
                EXPECT_TRUE(messages().empty());
                EXPECT_TRUE(debugAt(1).empty());
                EXPECT_TRUE(logged(4, "summarize: Process \"vexaro_tallyroll.exe\" completed it's task."));
                EXPECT_TRUE(logged(5, "summarize: Removed file \"" + source + "\"."));
                // Continues the loop over the cases, not the switch: the checks below it are for
                // failures only.
                continue;
            case Kept:
                EXPECT_EQ(readFile(source), "data of " + name + "\n");
                EXPECT_FALSE(present(source + ".corrupt"));
                EXPECT_EQ(present(send), k.code == 7);
                if (k.code == 7) {
                    EXPECT_EQ(readFile(send), "an earlier summary\n");
                }
                break;
            case Corrupt:
                EXPECT_FALSE(present(source));
                EXPECT_EQ(readFile(source + ".corrupt"), "data of " + name + "\n");
                EXPECT_FALSE(present(send));
                break;
        }
        std::vector<std::string> level1;
        if (k.reason != nullptr) {
            EXPECT_EQ(messages(),
                      (std::vector<NetMessage>{{31, ERR, std::string("vexaro_tallyroll.exe|") + k.reason}}));
            level1.push_back("summarize: Process \"vexaro_tallyroll.exe\": " + expand(k.debug));
        } else {
            EXPECT_EQ(
                messages(),
                (std::vector<NetMessage>{
                    {31, ERR, "vexaro_tallyroll.exe|unknown (exit code=" + std::to_string(k.code) + ")"}}));
            // For unknown codes the table already holds the complete line, so neither prefix nor
            // expansion is added.
            level1.push_back(k.debug);
        }
        // The order matters for the comparison below: the cause, then the renaming of a corrupt
        // file, then the closing failure line.
        if (k.outcome == Corrupt) level1.push_back("Renaming file to \"" + source + ".corrupt\".");
        level1.push_back(failed(source));
        EXPECT_EQ(debugAt(1), level1);
    }
}

TEST_F(RealSummarizeTest, AQuoteOrABlankInAFileNameNeverSplitsTheArguments) {
    plan("record " + runs() + "\ncopy 1 2\n");
    const std::string source = data("it's \"a\" --picky x.dat");
    const std::string send = data("it's \"a\" --picky x.send");
    writeFile(source, "quoted\n");
    EXPECT_EQ(run({"q60"}, {source}), 0);
    EXPECT_FALSE(present(source));
    EXPECT_EQ(readFile(send), "quoted\n");
    const std::string record = readFile(runs());
    // Cuts off what the record holds before the first argument, such as the pid, which differs
    // from run to run.
    const std::string args = record.substr(record.find("\targ="));
    EXPECT_EQ(args, "\targ=" + program() + "\targ=" + source + "\targ=" + send + "\targ=60\targ=--picky\n");
    // The logged command line puts plain quotes round the paths and does not escape those inside
    // them. It is text for the reader; the record above shows that the child received each path as
    // one argument.
    EXPECT_TRUE(logged(5, "summarize: Starting process \"vexaro_tallyroll.exe \"" + source + "\" \"" + send +
                              "\" 60 --picky \"."));
    EXPECT_TRUE(logged(4, "summarize: Started process \"vexaro_tallyroll.exe\""));
    EXPECT_TRUE(logged(4, "summarize: Process \"vexaro_tallyroll.exe\" ended."));
}

// The first file fails at the lookup, with message 32. For the second the lookup is not reported
// again, and the attempt to start the absent program fails with message 15.
TEST_F(RealSummarizeTest, AMissingSummarizerIsReportedOnceThenFailsToStart) {
    ASSERT_EQ(::unlink(program().c_str()), 0);
    const std::string a = data("a.dat");
    const std::string b = data("b.dat");
    writeFile(a, "a\n");
    writeFile(b, "b\n");
    EXPECT_EQ(run({"q5"}, {a, b}), 0);
    EXPECT_EQ(readFile(a), "a\n");
    EXPECT_EQ(readFile(b), "b\n");
    EXPECT_EQ(messages(), (std::vector<NetMessage>{{32, ERR, program()},
                                                   {15, ERR, "Process exit code = 0. Functions 207"}}));
    EXPECT_TRUE(logged(4, "summarize: Cannot start process \"vexaro_tallyroll.exe\" because the file \"" +
                              program() + "\" does not exist."));
    const std::vector<std::string> level1 = debugAt(1);
    ASSERT_EQ(level1.size(), 3u);
    EXPECT_EQ(level1[0], failed(a));
    // Only the prefix of the start failure is fixed here; its text is attached to the output if
    // the check fails.
    EXPECT_EQ(level1[1].rfind("summarize: ", 0), 0u) << level1[1];
    EXPECT_EQ(level1[2], failed(b));
}

// Entry point for a job thread. It receives only a pointer, so the string must outlive the thread,
// and it turns success into 0 in the way of an exit code.
std::uint32_t summarizeOne(void* path) {
    const std::string& source = *static_cast<const std::string*>(path);
    return summarize(source, Summarizer::destinationOf(source), 60) ? 0 : 1;
}

// A job thread that is ended while its summarizer runs takes the summarizer
// with it; the data file stays for the next run.
TEST_F(RealSummarizeTest, AnEndedJobThreadStopsItsSummarizer) {
    const std::string ready = dir / "ready";
    plan("record " + runs() + "\nready " + ready + "\nstay\n");
    const std::string source = data("h.dat");
    writeFile(source, "x\n");
    // The cast is needed only to pass the path as void*; the entry point reads it as const again.
    // The string is declared before the thread object and so is destroyed after it.
    ThreadInstance thread(summarizeOne, const_cast<std::string*>(&source));
    thread.execute();
    // The plan records the start before it signals ready, so once the ready file exists the pid
    // can be read and the summarizer is known to be running when the thread is ended.
    ASSERT_TRUE(eventually([&] { return present(ready); }));
    const std::string record = readFile(runs());
    ASSERT_EQ(record.rfind("pid=", 0), 0u);
    const long pid = std::stol(record.substr(4));
    thread.kill(false, 0xFFFFFFFF, 300);
    EXPECT_EQ(thread.status(), JobInstance::JI_KILLED);
    EXPECT_TRUE(eventually([&] { return !processExists(pid); }));
    EXPECT_EQ(readFile(source), "x\n");
}

}  // namespace
