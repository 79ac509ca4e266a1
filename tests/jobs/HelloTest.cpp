// The hello greeting: its four forms by version, the host description, the
// remembered server, and the announcer's road to a new server name.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "ConversationFixture.h"
#include "common/InventoryOps.h"
#include "common/JobInstance.h"
#include "common/ThreadInstance.h"
#include "common/SystemInfo.h"
#include "cron/StubJob.h"
#include "jobs/Hello.h"
#include "logger/handle/LoggerUnit.h"
#include "platform/Registry.h"
#include "support/Peers.h"

using namespace Vexaro;
using VexaroTest::Dir;
using VexaroTest::Kind;
using VexaroTest::NetMessage;
using VexaroTest::Script;

namespace {

constexpr int ERR = LoggerUnit::ERROR;
constexpr int WARN = LoggerUnit::WARNING;

// A JSON text (the published grammar, objects, arrays, strings and literals)
// from its first byte to its last.
class JsonChecker {
  public:
    // Holds a reference to the text, so the string must outlive the checker.
    explicit JsonChecker(const std::string& text) : s_(text) {}
    // Leftover text counts as an error: after one value and its trailing blanks the cursor must
    // stand at the end, so "{} x" fails.
    bool wellFormed() {
        blanks();
        if (!value()) return false;
        blanks();
        return i_ == s_.size();
    }

  private:
    // The first character decides the branch. Numbers have no branch, so {"a":1} is rejected; the
    // description sends its values, the version included, as strings.
    bool value() {
        if (i_ >= s_.size()) return false;
        switch (s_[i_]) {
            case '{':
                return object();
            case '[':
                return array();
            case '"':
                return string();
            default:
                return literal("true") || literal("false") || literal("null");
        }
    }
    // After a comma the loop demands another key, so {"a":true,} fails in string(), which meets
    // the closing brace. The early return accepts an empty object.
    bool object() {
        ++i_;
        blanks();
        if (peek('}')) return true;
        for (;;) {
            blanks();
            if (!string()) return false;
            blanks();
            if (!peek(':')) return false;
            blanks();
            if (!value()) return false;
            blanks();
            if (peek('}')) return true;
            if (!peek(',')) return false;
        }
    }
    // Same loop as object() without keys: ["a",] fails because value() finds no value at the
    // bracket.
    bool array() {
        ++i_;
        blanks();
        if (peek(']')) return true;
        for (;;) {
            blanks();
            if (!value()) return false;
            blanks();
            if (peek(']')) return true;
            if (!peek(',')) return false;
        }
    }
    bool string() {
        if (!peek('"')) return false;
        while (i_ < s_.size()) {
            // The cast keeps bytes from 0x80 up positive. With a signed char, 0xAB would be
            // negative and fail the control byte test below.
            const auto c = static_cast<unsigned char>(s_[i_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            // An ordinary byte is done here; what follows handles the character after a backslash.
            if (c != '\\') continue;
            if (i_ >= s_.size()) return false;
            const char e = s_[i_++];
            if (e == 'u') {
                for (int k = 0; k < 4; ++k) {
                    if (i_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_++]))) return false;
                }
            } else if (std::string("\"\\/bfnrt").find(e) == std::string::npos) {
                return false;
            }
        }
        // The text ended before the closing quote.
        return false;
    }
    // The cursor moves only on a match, which lets value() try the three words in turn from the
    // same place. value() has already ruled out a cursor at the end of the text.
    bool literal(const char* word) {
        const std::string w(word);
        if (s_.compare(i_, w.size(), w) != 0) return false;
        i_ += w.size();
        return true;
    }
    // Despite the name it consumes the character when it matches. On a mismatch the cursor stays,
    // so callers can test for a closing bracket first and a comma next.
    bool peek(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    void blanks() {
        while (i_ < s_.size() && std::string(" \t\r\n").find(s_[i_]) != std::string::npos) ++i_;
    }
    const std::string& s_;
    std::size_t i_ = 0;
};

// An environment variable for the length of a scope.
class ScopedEnv {
  public:
    // The last argument lets setenv replace a value that already exists. The destructor removes
    // the variable altogether.
    ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { ::unsetenv(name_); }
    // A copy would unset the variable when it went out of scope, while the first object still
    // counted on it.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    // Only the pointer is kept, so the name must live as long as the object; the tests pass string
    // literals.
    const char* name_;
};

TEST(HelloVersionTest, TheLeadingNumberOfTheVersionText) {
    struct Case {
        const char* text;
        double number;
        Hello::Form form;
    };
    // The rows place the borders at 5.0, 5.2 and 5.5. The text is read as a decimal number and not
    // part by part, so "5.10" is 5.1 and falls below 5.2. An exponent counts ("5e1" is 50), but
    // "inf", "nan" and "0x10" give 0, and so does text that does not start with a number.
    const Case cases[] = {
        {"4.9", 4.9, Hello::Form::Bare},        {"5.0", 5.0, Hello::Form::Second},
        {"5.1", 5.1, Hello::Form::Second},      {"5.19", 5.19, Hello::Form::Second},
        {"5.10", 5.1, Hello::Form::Second},     {"5.2", 5.2, Hello::Form::Colon},
        {"5.4", 5.4, Hello::Form::Colon},       {"5.49", 5.49, Hello::Form::Colon},
        {"5.5", 5.5, Hello::Form::Json},        {"6.5.0.0", 6.5, Hello::Form::Json},
        {"  5.5 beta", 5.5, Hello::Form::Json}, {"+5.2", 5.2, Hello::Form::Colon},
        {"-6", -6, Hello::Form::Bare},          {"5e1", 50, Hello::Form::Json},
        {".55e1", 5.5, Hello::Form::Json},      {"6.", 6, Hello::Form::Json},
        {"UNKNOWN", 0, Hello::Form::Bare},      {"", 0, Hello::Form::Bare},
        {"inf", 0, Hello::Form::Bare},          {"nan", 0, Hello::Form::Bare},
        {"0x10", 0, Hello::Form::Bare},         {".", 0, Hello::Form::Bare},
        {"v6.5", 0, Hello::Form::Bare},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_DOUBLE_EQ(Hello::versionNumber(c.text), c.number);
        EXPECT_EQ(Hello::formFor(Hello::versionNumber(c.text)), c.form);
    }
}

TEST(HelloJsonTest, OnlyQuotesBackslashesAndControlBytesAreEscaped) {
    EXPECT_EQ(Hello::jsonString("plain"), "\"plain\"");
    EXPECT_EQ(Hello::jsonString("a\"b\\c"), "\"a\\\"b\\\\c\"");
    // The length of 4 is given because the text ends in a zero byte, which the plain constructor
    // would take as the terminator and drop.
    EXPECT_EQ(Hello::jsonString(std::string("\x01\n\x1F\0", 4)), "\"\\u0001\\u000a\\u001f\\u0000\"");
    // Bytes above 0x7F, the byte 0x7F itself and the slash pass through unchanged; only the
    // surrounding quotes are added.
    EXPECT_EQ(Hello::jsonString("\xAB"
                                "hello\xBB /\x7F"),
              "\"\xAB"
              "hello\xBB /\x7F\"");
}

class HelloTest : public VexaroTest::ConversationTest {
  protected:
    // The patches entry has to be set before writeConfig for it to reach the file. A test that
    // wants other directories must change moreDirectories and write the configuration again.
    void SetUp() override {
        moreDirectories = "patches(DirName)=\"" + (dir / "patches/") + "\"{}";
        writeConfig("127.0.0.1", server.port());
        // The description's sources, made predictable where the host allows it.
        std::string domain;
        InventoryOps::getSystemInfo(domain, host, arch, os);
        std::vector<std::string> addresses;
        // The first address is the one expected in the JSON form; without a local address ip stays
        // empty.
        if (InventoryOps::getLocalIpAddresses(addresses) && !addresses.empty()) ip = addresses.front();
    }

    // A failed ASSERT leaves only this helper, not the calling test, which would go on with the
    // former version.
    static void setVersion(const std::string& version) {
        ASSERT_EQ(SystemInfo::setString("InstallVersion", version), 0);
    }
    Cron::Job addJob(const std::string& name) {
        auto job = Cron::Job::make<VexaroTest::StubJob>();
        job->setName(name);
        job->setPeriod(TimeSpan(3600));
        job->reset();
        EXPECT_EQ(cron->addJob(job, Cron::ADD_ACTIVE), Cron::JOB_ADDED);
        return job;
    }
    // One conversation seen from the server: the request word, the description if the form has
    // one, the answer, and then the client must close. Without payload a description that is sent
    // anyway breaks the script.
    static Script greeting(const std::string& request, const std::string& answer, bool payload) {
        Script s;
        s.expectWord(request);
        if (payload) s.expectAnyString();
        s.sendWord(answer).expectClose();
        return s;
    }
    // Runs the thread function on the test's own thread, so it has finished when this returns. The
    // cast to a signed type lets a failure compare equal to -1.
    static std::int32_t hello() { return static_cast<std::int32_t>(Hello::executeHelloServer(nullptr)); }

    // Installs the stand-in sibling as the announcer with a plan.
    void installAnnouncer(const std::string& plan) {
        const std::string path = bin + "vexaro_HubAnnounce.exe";
        // The program is copied once and reused, while the plan below is written anew at each
        // call, so a test can change the announcer's behaviour between runs.
        if (!std::filesystem::exists(path)) {
            std::filesystem::copy_file(VEXARO_STANDIN, path);
            std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        }
        // The record line comes first in the plan, ahead of whatever the caller adds;
        // announcerRuns counts the lines it leaves.
        VexaroTest::writeFile(path + ".plan", "record " + (dir / "announcer.runs") + "\n" + plan);
    }
    // Each run leaves one line, so the newlines are the runs. The table of failed connections
    // deletes the file before each row to count from zero.
    int announcerRuns() const {
        const std::string runs = VexaroTest::readFile(dir / "announcer.runs");
        return static_cast<int>(std::count(runs.begin(), runs.end(), '\n'));
    }
    // A plan line that writes main.conf anew with another server name.
    std::string rewriteConfig(const std::string& serverName, int port, const std::string& network) const {
        return "data " + mainConf() + " " + configText(serverName, port, network) + "\n";
    }

    std::string host;
    std::string arch;
    std::string os;
    std::string ip;
};

TEST_F(HelloTest, EachVersionGreetsInItsForm) {
    struct Case {
        std::string version;
        std::string request;
        std::string answer;
        bool payload;
    };
    // 5.2 and 5.5 use the same request word and differ only in the text that follows it. "5.10"
    // greets like 5.1.
    const Case cases[] = {
        {"4.9", "HEL_WLD_REQ__", "HEL_WLD_ACK__", false},
        {"5.0", "HEL_WLD2_REQ_", "HEL_WLD2_ACK_", false},
        {"5.1", "HEL_WLD2_REQ_", "HEL_WLD2_ACK_", false},
        {"5.2", "HEL_WLD3_REQ_", "HEL_WLD3_ACK_", true},
        {"5.4", "HEL_WLD3_REQ_", "HEL_WLD3_ACK_", true},
        {"5.5", "HEL_WLD3_REQ_", "HEL_WLD3_ACK_", true},
        {"6.5.0.0", "HEL_WLD3_REQ_", "HEL_WLD3_ACK_", true},
        {"5.10", "HEL_WLD2_REQ_", "HEL_WLD2_ACK_", false},
        {"UNKNOWN", "HEL_WLD_REQ__", "HEL_WLD_ACK__", false},
    };
    // All scripts are queued before the first call, in the order of the table, so conversation i
    // belongs to row i.
    for (const Case& c : cases) server.addScript(greeting(c.request, c.answer, c.payload));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.version);
        setVersion(c.version);
        EXPECT_EQ(hello(), 0);
        // The client may return before the server has finished its side, so the record is read
        // only after i + 1 conversations have ended.
        ASSERT_TRUE(server.waitEnded(i + 1));
        const VexaroTest::Record rec = server.record(i);
        EXPECT_TRUE(rec.passed()) << rec.describe();
        const std::vector<std::string> strings = rec.values(Dir::In, Kind::String);
        ASSERT_EQ(strings.size(), c.payload ? 1u : 0u);
        if (c.payload) {
            const bool json = Hello::formFor(Hello::versionNumber(c.version)) == Hello::Form::Json;
            // The opening brace tells the JSON form from the colon form, since both travel under
            // the same request word.
            EXPECT_EQ(strings[0].front() == '{', json) << strings[0];
            if (json) {
                EXPECT_TRUE(JsonChecker(strings[0]).wellFormed()) << strings[0];
                // The number in the log prefix counts the greeting's runs from 1, and each row
                // makes one run, hence i + 1.
                EXPECT_TRUE(logged(3, "executeHelloServer-" + std::to_string(i + 1) + ": Sending \"" +
                                          strings[0] + "\" to the server."));
            }
        }
    }
    EXPECT_TRUE(jobMessages().empty());
}

TEST_F(HelloTest, TheDescriptionByteForByteInBothForms) {
    const ScopedEnv hostName("vexaro_hostname", "testhost");
    // The expected texts below insert these values as they are. A quote or backslash would be
    // escaped in the JSON, and a colon is the separator of the other form.
    ASSERT_EQ(arch.find_first_of("\"\\:"), std::string::npos);
    ASSERT_EQ(os.find_first_of("\"\\:"), std::string::npos);
    addJob("Daily");
    addJob(Cron::HELLO_JOB);
    // The name before each equals sign joins the job list. Daily is also a scheduled job, which
    // checks that a name found in both places is listed once.
    VexaroTest::writeFile(temp + "proc-guard_meter.status", "Zeta=1\nDaily=2\n");
    // Created in reverse order so that the expected p1, p2 shows the list is sorted. The plain
    // file beside them must not appear.
    std::filesystem::create_directories(dir / "patches/p2");
    std::filesystem::create_directories(dir / "patches/p1");
    VexaroTest::writeFile(dir / "patches/notes.txt", "a file, not a patch");

    server.addScript(greeting("HEL_WLD3_REQ_", "HEL_WLD3_ACK_", true));
    server.addScript(greeting("HEL_WLD3_REQ_", "HEL_WLD3_ACK_", true));
    setVersion("5.5");
    ASSERT_EQ(hello(), 0);
    setVersion("5.2");
    ASSERT_EQ(hello(), 0);
    ASSERT_TRUE(server.waitEnded(2));

    // Sorted by byte value: D comes before Z, and the 0xAB that opens the last name comes after
    // all ASCII letters.
    const std::string jobs =
        "\"Daily\",\"Zeta\",\"\xAB"
        "hello\xBB\"";
    EXPECT_EQ(server.record(0).values(Dir::In, Kind::String),
              std::vector<std::string>{"{\"hostname\":\"testhost\",\"ip\":\"" + ip + "\",\"os\":\"" + os +
                                       "\",\"arch\":\"" + arch + "\",\"version\":\"5.5\",\"jobs\":[" + jobs +
                                       "],\"patches\":[\"p1\",\"p2\"]}"});
    // The colon form carries neither the address nor the patches, and its job names follow the
    // version as further fields.
    EXPECT_EQ(server.record(1).values(Dir::In, Kind::String),
              std::vector<std::string>{"testhost:" + arch + ":" + os +
                                       ":5.2:Daily:Zeta:\xAB"
                                       "hello\xBB"});
}

TEST_F(HelloTest, EmptyListsAndNoPatchesDirectory) {
    const ScopedEnv hostName("vexaro_hostname", "bare");
    moreDirectories.clear();  // no patches directory configured
    // SetUp has already written a configuration with the patches entry, so it must be written
    // again for the change to count.
    writeConfig("127.0.0.1", server.port());
    server.addScript(greeting("HEL_WLD3_REQ_", "HEL_WLD3_ACK_", true));
    server.addScript(greeting("HEL_WLD3_REQ_", "HEL_WLD3_ACK_", true));
    setVersion("6.5.0.0");
    ASSERT_EQ(hello(), 0);
    setVersion("5.3");
    ASSERT_EQ(hello(), 0);
    ASSERT_TRUE(server.waitEnded(2));
    const std::string json = server.record(0).values(Dir::In, Kind::String).at(0);
    EXPECT_TRUE(json.ends_with(",\"version\":\"6.5.0.0\",\"jobs\":[],\"patches\":[]}")) << json;
    // With no jobs the text ends at the version, without a trailing colon.
    EXPECT_EQ(server.record(1).values(Dir::In, Kind::String).at(0), "bare:" + arch + ":" + os + ":5.3");
    // One message per greeting: the colon form reports the missing directory too, although its
    // text has no patches. Both greetings still succeed.
    EXPECT_EQ(jobMessages(), (std::vector<NetMessage>{{14, ERR, "Vexaro.directories.patches"},
                                                      {14, ERR, "Vexaro.directories.patches"}}));
}

TEST_F(HelloTest, HostileValuesStillGiveWellFormedJson) {
    // A quote, a backslash, two control bytes and a closing brace: the first four must be escaped,
    // while the brace may stay as it is inside a string.
    const ScopedEnv hostName("vexaro_hostname", std::string("a\"b\\c\x01\x1F}"));
    // The names end at the equals sign, so the three jobs are a q with a quote and a backslash, a
    // text with a tab and a carriage return, and "],{", which would break the array if it stood
    // outside quotes.
    VexaroTest::writeFile(temp + "proc-guard_x.status", "q\"\\=1\ntab\there\r=2\n],{=3\n");
    std::filesystem::create_directories(dir / "patches/we\"ird\\patch");
    server.addScript(greeting("HEL_WLD3_REQ_", "HEL_WLD3_ACK_", true));
    setVersion("5.5");
    ASSERT_EQ(hello(), 0);
    ASSERT_TRUE(server.waitEnded(1));
    const std::string json = server.record(0).values(Dir::In, Kind::String).at(0);
    EXPECT_TRUE(JsonChecker(json).wellFormed()) << json;
    EXPECT_TRUE(json.starts_with("{\"hostname\":\"a\\\"b\\\\c\\u0001\\u001f}\",")) << json;
    // "],{" comes first because the bracket, 0x5D, sorts before the lowercase letters.
    EXPECT_NE(json.find("\"jobs\":[\"],{\",\"q\\\"\\\\\",\"tab\\u0009here\\u000d\"]"), std::string::npos)
        << json;
    EXPECT_NE(json.find("\"patches\":[\"we\\\"ird\\\\patch\"]"), std::string::npos) << json;
}

TEST_F(HelloTest, SuccessRemembersTheServerAndMarksTheHelloJob) {
    // The handle is kept so the job's mark can be read after the greeting.
    const Cron::Job job = addJob(Cron::HELLO_JOB);
    setVersion("4.0");
    server.addScript(greeting("HEL_WLD_REQ__", "HEL_WLD_ACK__", false));
    ASSERT_EQ(hello(), 0);
    // The job is marked and not removed by the greeting itself, so it can still be queried here.
    EXPECT_TRUE(job->isMarkedForRemoval());
    std::string remembered;
    EXPECT_EQ(SystemInfo::getString("server-name", remembered), 0);
    EXPECT_EQ(remembered, "127.0.0.1");
    std::string installer;
    // A second copy of the name is stored under another root for the installer, beside the one
    // SystemInfo returned above.
    EXPECT_EQ(
        Platform::Registry::readString("HKEY_CLASSES_ROOT", "Vexaro_Installation", "VEXAROSERVER", installer),
        Platform::Registry::Status::Ok);
    EXPECT_EQ(installer, "127.0.0.1");
    // The installer's copy went to its own root without moving this thread's.
    EXPECT_EQ(SystemInfo::rootKey(), "HKEY_LOCAL_MACHINE");
    EXPECT_TRUE(
        logged(1, "executeHelloServer-1: Connected to the server. Will remember the name of the server."));
    EXPECT_TRUE(logged(2, "executeHelloServer-1: Said hello to the server."));
    EXPECT_TRUE(logged(1, "executeHelloServer-1: Marking \"Hello World\" job for deletion."));
}

TEST_F(HelloTest, AWrongAnswerFailsAfterTheServerWasRemembered) {
    setVersion("5.0");
    // The request fits version 5.0, but the answer is the one that belongs to the oldest form, so
    // the connection succeeds and the greeting fails.
    server.addScript(Script().expectWord("HEL_WLD2_REQ_").sendWord("HEL_WLD_ACK__").expectClose());
    EXPECT_EQ(hello(), -1);
    EXPECT_EQ(jobMessages(), (std::vector<NetMessage>{{51, ERR, ""}}));
    std::string remembered;
    // The name is stored once the connection stands, before the answer is judged, so it is there
    // although the call returned -1.
    EXPECT_EQ(SystemInfo::getString("server-name", remembered), 0);
    EXPECT_EQ(remembered, "127.0.0.1");
    bool traced = false;
    // Matches the prefix and a phrase within the line, leaving the rest of its text open.
    for (const auto& [level, text] : debugLines()) {
        traced = traced || (level == 1 && text.starts_with("executeHelloServer-1: ") &&
                            text.find("Wrong type received.") != std::string::npos);
    }
    EXPECT_TRUE(traced);
}

TEST_F(HelloTest, TheStopSignalEndsItBeforeAnything) {
    jobStopFlag.store(true);
    // Empties the capture so that the two checks for silence below cover the greeting alone.
    capture().clear();
    // A stop is not a failure: the result is 0, and no conversation has begun.
    EXPECT_EQ(hello(), 0);
    EXPECT_EQ(server.begun(), 0u);
    EXPECT_TRUE(debugLines().empty());
    EXPECT_TRUE(messages().empty());
}

// Failed connections: when no other server can be learnt, and the announcer's failures.
TEST_F(HelloTest, AFailedConnectionWithoutAnotherServerName) {
    const int nobody = closedPort();
    struct Case {
        const char* what;
        std::string remembered;  // empty: none
        std::string configured;
        std::string network;
        bool withBin;
        std::string plan;  // empty: no announcer installed
        std::vector<NetMessage> messages;
        int runs;
        std::string line;  // a debug line of the run, after its run name
        bool executable = true;
    };
    const std::string notify = "server-notification(Bool)=true{}";
    const std::string program = bin + "vexaro_HubAnnounce.exe";
    // Message 55 appears where the remembered name equals the configured one, also when both are
    // empty, and the announcer is then not started. It does run in the rows "announcer fails" and
    // "same name again", where runs is 1; a clean exit that leaves the name unchanged still ends
    // in message 51.
    const Case cases[] = {
        {"remembered is configured",
         "127.0.0.1",
         "127.0.0.1",
         notify,
         true,
         "exit 0\n",
         {{51, ERR, ""}, {55, WARN, ""}},
         0,
         "Failed to connect."},
        {"nothing at all",
         "",
         "",
         notify,
         true,
         "exit 0\n",
         {{51, ERR, ""}, {55, WARN, ""}},
         0,
         "Failed to connect."},
        {"no notification", "", "127.0.0.1", "", true, "exit 0\n", {{51, ERR, ""}}, 0, "Failed to connect."},
        {"notification off",
         "",
         "127.0.0.1",
         "server-notification(Bool)=false{}",
         true,
         "exit 0\n",
         {{51, ERR, ""}},
         0,
         "Failed to connect."},
        {"no bin directory",
         "",
         "127.0.0.1",
         notify,
         false,
         "exit 0\n",
         {{14, ERR, "Vexaro.directories.bin"}, {51, ERR, ""}},
         0,
         "Attempting to start \"vexaro_hubannounce.exe\"..."},
        {"no announcer",
         "",
         "127.0.0.1",
         notify,
         true,
         "",
         {{32, ERR, program}, {51, ERR, ""}},
         0,
         "Cannot start process \"vexaro_hubannounce.exe\" because the file \"" + program +
             "\" does not exist."},
        {"announcer fails",
         "",
         "127.0.0.1",
         notify,
         true,
         "exit 7\n",
         {{31, ERR, "vexaro_hubannounce.exe|7"}, {51, ERR, ""}},
         1,
         "Started process \"vexaro_hubannounce.exe\"."},
        {"same name again",
         "",
         "127.0.0.1",
         notify,
         true,
         "exit 0\n",
         {{51, ERR, ""}},
         1,
         "No new server name."},
        {"announcer cannot start",
         "",
         "127.0.0.1",
         notify,
         true,
         "exit 0\n",
         {{15, ERR, "Process exit code = none. Functions 439"}, {51, ERR, ""}},
         0,
         "Attempting to start \"vexaro_hubannounce.exe\"...",
         false},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the program and its run record from the row before; otherwise "no announcer"
        // would find a copy and the runs would add up.
        std::filesystem::remove(bin + "vexaro_HubAnnounce.exe");
        std::filesystem::remove(dir / "announcer.runs");
        if (!c.plan.empty()) installAnnouncer(c.plan);
        // Takes the execute right away after the install, so the file exists but cannot be
        // started. That separates this row from the one without a file.
        if (!c.executable) std::filesystem::permissions(program, std::filesystem::perms::owner_read);
        if (!c.remembered.empty()) {
            ASSERT_EQ(SystemInfo::setString("server-name", c.remembered), 0);
        }
        writeConfig(c.configured, nobody, c.network);
        if (!c.withBin) {
            // A configuration with the protocol block alone, which leaves the bin directory
            // undefined. It replaces the file just written and has to be loaded explicitly.
            VexaroTest::writeFile(mainConf(), "protocol()=\"\"{ network()=\"\"{ server-name(String)=\"" +
                                                  c.configured + "\"{} server-port(NetworkPort)=" +
                                                  std::to_string(nobody) + "{} " + c.network + " } }");
            reader->load(mainConf());
        }
        capture().clear();
        EXPECT_EQ(hello(), -1);
        EXPECT_EQ(jobMessages(), c.messages);
        EXPECT_EQ(announcerRuns(), c.runs);
        // The run number goes on from row to row. Each row adds one, because none of them gets as
        // far as a retry.
        const std::string line = "executeHelloServer-" + std::to_string(++run) + ": " + c.line;
        bool found = false;
        for (const auto& [level, text] : debugLines()) found = found || text == line;
        EXPECT_TRUE(found) << line;
        // An empty name counts as none, so the next row does not inherit this one.
        SystemInfo::setString("server-name", "");
    }
}

TEST_F(HelloTest, TheAnnouncerLeadsToANewServer) {
    setVersion("4.0");
    const std::string network = "server-notification(Bool)=true{}";
    // Exit codes 0 and 13 both count as a normal end of the announcer, unlike the 7 in the table
    // of failures.
    for (const int code : {0, 13}) {
        SCOPED_TRACE(code);
        server.addScript(greeting("HEL_WLD_REQ__", "HEL_WLD_ACK__", false));
        // The configured name leads nowhere (only 127.0.0.1 listens); the announcer names the server.
        writeConfig("127.0.0.2", server.port(), network);
        // The plan rewrites the configuration with the address that listens and then exits, so the
        // name has changed by the time it is read again.
        installAnnouncer(rewriteConfig("127.0.0.1", server.port(), network) + "exit " + std::to_string(code) +
                         "\n");
        capture().clear();
        EXPECT_EQ(hello(), 0);
        EXPECT_TRUE(jobMessages().empty());
    }
    ASSERT_TRUE(server.waitEnded(2));
    EXPECT_TRUE(server.record(0).passed());
    EXPECT_EQ(hooks->calls(), (std::vector<int>{0, 0}));
    // A retry takes a run number of its own: the first pass uses 1 and 2, so the second pass
    // begins at 3.
    EXPECT_TRUE(logged(1, "executeHelloServer-3: Got a new server name \"127.0.0.1\". Will try that one..."));
    EXPECT_TRUE(logged(1, "executeHelloServer-3: Process \"vexaro_hubannounce.exe\" ended."));
    std::string remembered;
    EXPECT_EQ(SystemInfo::getString("server-name", remembered), 0);
    EXPECT_EQ(remembered, "127.0.0.1");
}

TEST_F(HelloTest, AnAnnouncerThatKeepsChangingNamesIsGivenUpOn) {
    const std::string network = "server-notification(Bool)=true{}";
    const int nobody = closedPort();
    writeConfig("127.0.0.2", nobody, network);
    installAnnouncer("exit 0\n");
    // Every configuration brings a name not tried before, none of which answers.
    std::atomic<int> next{3};
    // The hook puts the next address into the file each time, so the announcer's plan needs
    // nothing but its exit.
    hooks->onConfigure = [&] {
        VexaroTest::writeFile(mainConf(), configText("127.0.0." + std::to_string(next++), nobody, network));
    };
    EXPECT_EQ(hello(), -1);
    EXPECT_EQ(announcerRuns(), Hello::MAX_RETRIES + 1);
    EXPECT_EQ(hooks->calls().size(), static_cast<std::size_t>(Hello::MAX_RETRIES + 1));
    // Four connections failed, but the error is reported once for the whole chain.
    EXPECT_EQ(jobMessages(), (std::vector<NetMessage>{{51, ERR, ""}}));
    EXPECT_TRUE(
        logged(1,
               "executeHelloServer-4: Got a new server name \"127.0.0.6\", but the name has changed 3 "
               "times in a row. Giving up."));
}

TEST_F(HelloTest, AStopSignalDuringTheAnnouncerEndsTheRetryAtOnce) {
    const std::string network = "server-notification(Bool)=true{}";
    writeConfig("127.0.0.2", closedPort(), network);
    // The new address does listen, so a retry would reach the server; the count of 0 below shows
    // that none was made.
    installAnnouncer(rewriteConfig("127.0.0.1", server.port(), network));
    // Raises the flag when the configuration is read again, which is after the announcer has ended
    // and before the retry.
    hooks->onConfigure = [] { jobStopFlag.store(true); };
    EXPECT_EQ(hello(), 0);
    EXPECT_EQ(server.begun(), 0u);
}

// A job thread that is ended while it waits for the announcer (a job time-out,
// the scheduler's stop) takes the announcer with it: it must not run on beside
// the next run's copy.
TEST_F(HelloTest, AnEndedJobThreadStopsTheAnnouncer) {
    const std::string network = "server-notification(Bool)=true{}";
    writeConfig("127.0.0.2", closedPort(), network);
    const std::string ready = dir / "announcer.ready";
    // The plan creates the ready file and then stays, so the greeting keeps waiting until its
    // thread is ended.
    installAnnouncer("ready " + ready + "\nstay\n");
    // The greeting needs a thread of its own here, since calling hello() would block the test for
    // as long as the announcer stays.
    ThreadInstance thread(Hello::executeHelloServer, nullptr);
    thread.execute();
    // Ending the thread before the announcer is up would prove nothing, so the test waits for its
    // ready file first.
    ASSERT_TRUE(VexaroTest::eventually([&] { return std::filesystem::exists(ready); }));
    const std::string record = VexaroTest::readFile(dir / "announcer.runs");
    ASSERT_EQ(record.rfind("pid=", 0), 0u) << record;
    // Skips the four characters of "pid=", and std::stol stops at the first character that is not
    // a digit.
    const long pid = std::stol(record.substr(4));
    thread.kill(false, 0xFFFFFFFF, 300);
    EXPECT_EQ(thread.status(), JobInstance::JI_KILLED);
    const bool gone = VexaroTest::eventually([&] { return VexaroTest::processGone(pid); });
    EXPECT_TRUE(gone);
    // Ends the process by force when the check has failed, so that a failing test leaves no
    // announcer running.
    if (!gone) ::kill(static_cast<pid_t>(pid), SIGKILL);
    EXPECT_EQ(announcerRuns(), 1);
    EXPECT_TRUE(hooks->calls().empty()) << "no configuration is read after an announcer that was stopped";
}

}  // namespace
