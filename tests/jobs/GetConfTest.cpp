// getconf: configuration values into each kind of job variable, and its errors.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "JobsFixture.h"
#include "jobs/GetConf.h"
#include "logger/handle/LoggerUnit.h"

using namespace Vexaro;
using VexaroTest::NetMessage;

namespace {

// Runs getconf against a small configuration and checks what lands in the job variables and which
// messages come out. The first two tests call the function directly through get and read the
// target back with valueOf, which picks the variable list by the slot's letter. The success table
// shares one JobRunState across its rows, while the failure table builds a new one for each row.
// The last test sends the statement through a whole job run to show that a failed lookup does not
// end it.
constexpr int ERR = LoggerUnit::ERROR;
constexpr std::int32_t GETCONF = 17;

const char* const kConf = R"(
job()=""{
  text(String)="  Hello World  "{}
  dir(DirName)="/var//data"{}
  count(Integer)=42{}
  ratio(Real)=2.5{}
  flag(Bool)=TRUE{}
  bad(Bool)=maybe{}
  key(String)="job.count"{}
}
)";

// A variable's value as text, by its slot code.
std::string valueOf(const JobRunState& state, const std::string& slot) {
    // The digits after the letter are the index, so "s2" gives 2. std::stoi throws when no digit
    // follows, and at() below throws when the list is too short.
    const auto index = static_cast<std::size_t>(std::stoi(slot.substr(1)));
    std::ostringstream out;
    switch (slot[0]) {
        case 's':
            out << state.stringVars.at(index);
            break;
        case 'i':
            out << state.intVars.at(index);
            break;
        case 'f':
            out << state.realVars.at(index);
            break;
        // Any letter other than s, i or f is read as a bool slot, so a mistyped slot in a table
        // ends up here.
        default:
            out << (state.boolVars.at(index) ? "true" : "false");
            break;
    }
    return out.str();
}

class GetConfTest : public VexaroTest::JobsTest {
  protected:
    void SetUp() override { useConfig(kConf); }

    std::int32_t get(JobRunState& state, std::vector<std::string> args) {
        const std::vector<JobStatement> prog = program({});
        return getconf(state, "Job-1", JobStatement(GETCONF, std::move(args)), prog);
    }
};

TEST_F(GetConfTest, ValuesIntoEachKindOfVariable) {
    struct Case {
        const char* target;
        const char* key;
        const char* value;
    };
    // Order matters: the last row takes its key from s2, which the second row filled with
    // "job.count". A key with a leading q is a literal, so "qjob.text" looks up job.text.
    const Case cases[] = {
        {"s0", "qjob.text", "Hello World"},  // trimmed, case kept
        {"s2", "qjob.key", "job.count"},
        {"s3", "qjob.dir", "/var/data/"},  // datadir: a directory name with its separator
        {"i3", "qjob.count", "42"},
        {"f2", "qjob.ratio", "2.5"},
        {"b3", "qjob.flag", "true"},
        {"i1", "s2", "42"},  // the key from a string variable
    };
    JobRunState state;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(get(state, {c.target, c.key}), 0);
        EXPECT_EQ(valueOf(state, c.target), c.value);
        EXPECT_EQ(state.targetIndex, std::stoi(std::string(c.target).substr(1)));
    }
    // The last row's key after s2 was resolved, so the field holds the text of the key and not the
    // slot name.
    EXPECT_EQ(state.directory, "job.count");
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(logged(5, "Job-1: Running function getconf."));
}

TEST_F(GetConfTest, FailuresLeaveTheVariableAsItWas) {
    struct Case {
        std::vector<std::string> args;
        NetMessage error;
        const char* slot;  // the variable that must keep its value
    };
    // Message 63 carries the number of arguments given and expected, 64 the argument's position
    // and the kind expected there. With the lists filled below, s4, i4, b4 and f3 are one past the
    // end.
    const Case cases[] = {
        {{"s1", "qjob.dir"}, {14, ERR, "job.dir"}, "s1"},  // a DirName is no String
        {{"b0", "qjob.bad"}, {14, ERR, "job.bad"}, "b0"},
        {{"i0", "qjob.missing"}, {14, ERR, "job.missing"}, "i0"},
        {{"f0", "qjob.text"}, {14, ERR, "job.text"}, "f0"},
        {{"qx", "qjob.count"}, {65, ERR, "Job|getconf|1"}, "i0"},
        {{"i0"}, {63, ERR, "Job|getconf|1|2"}, "i0"},
        {{"i0", "qjob.count", "qextra"}, {63, ERR, "Job|getconf|3|2"}, "i0"},
        {{"", "qjob.count"}, {63, ERR, "Job|getconf|2|2"}, "i0"},
        {{"i0", "i1"}, {64, ERR, "Job|getconf|2|string"}, "i0"},
        {{"i0", "s4"}, {64, ERR, "Job|getconf|2|string"}, "i0"},
        {{"s4", "qjob.text"}, {64, ERR, "Job|getconf|1|string"}, "s0"},
        {{"i4", "qjob.count"}, {64, ERR, "Job|getconf|1|integer"}, "i0"},
        {{"f3", "qjob.ratio"}, {64, ERR, "Job|getconf|1|float"}, "f0"},
        {{"b4", "qjob.flag"}, {64, ERR, "Job|getconf|1|bool"}, "b0"},
        {{"b01x", "qjob.flag"}, {64, ERR, "Job|getconf|1|bool"}, "b0"},
        {{"x1", "qjob.count"}, {64, ERR, "Job|getconf|1|variable"}, "i0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.error);
        capture().clear();
        JobRunState state;
        // Values that differ from zero, empty and false, so a failed call that resets its target
        // would show in the comparison.
        state.stringVars = {"a", "b", "c", "d/"};
        state.intVars = {7, 8, 9, 10};
        state.realVars = {1.5, 2.5, 3.5};
        state.boolVars = {true, true, true, true};
        const std::string before = valueOf(state, c.slot);
        EXPECT_EQ(get(state, c.args), -1);
        EXPECT_EQ(messages(), std::vector<NetMessage>{c.error});
        EXPECT_EQ(valueOf(state, c.slot), before);
    }
}

TEST_F(GetConfTest, RunsAsAStatementWithoutStoppingTheRun) {
    define(R"(Main {
        getconf sumlevel = "job.missing"
        getconf datadir = "job.dir"
        getconf str1 = "job.text"
        if bool1 "Never"
    })");
    // The first statement fails on a missing key, yet the job returns 0 and the two getconf
    // statements after it add no message.
    EXPECT_EQ(runJob("Main"), 0);
    EXPECT_EQ(messages(), (std::vector<NetMessage>{{14, ERR, "job.missing"}}));
}

}  // namespace
