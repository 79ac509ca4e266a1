#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/SmartPointer.h"
#include "config/ConfReader.h"
#include "cron/Cron.h"
#include "cron/JobStatement.h"
#include "jobs/JobControl.h"
#include "jobs/JobInterpreter.h"
#include "jobs/JobRunState.h"
#include "jobs/StatementTable.h"
#include "network/NetworkFixture.h"
#include "network/ProtocolHandler.h"

namespace VexaroTest {

// A protocol logger that keeps every record, a scheduler whose definitions the
// test writes in the job language, and an optional configuration. Leaves the
// process-wide job state as it found it.
class JobsTest : public NetworkTest {
  protected:
    JobsTest() {
        cron = Vexaro::SmartPointer<Vexaro::Cron>::make(centre);
        Vexaro::ProtocolHandler::setHandles(cron, {}, {});
    }
    void TearDown() override {
        if (previousDir_[0] != '\0') {
            EXPECT_EQ(::chdir(previousDir_), 0);
        }
        Vexaro::Cron::jobDefinitions.clear();
        Vexaro::StatementTable::clear();
        Vexaro::resetStopSignal();
        Vexaro::jobRunCounter.store(0);
        NetworkTest::TearDown();
    }

    // Registers a configuration text beside the scheduler.
    void useConfig(const std::string& text) {
        reader = Vexaro::SmartPointer<Vexaro::ConfReader>::make(centre);
        reader->loadText(text, "main.conf");
        Vexaro::ProtocolHandler::setHandles(cron, reader, {});
    }
    // A configuration that names a server on 127.0.0.1 at port (5 s idle limit unless given).
    void useServer(int port, const std::string& more = std::string(), int idleSeconds = 5) {
        useConfig(
            "protocol()=\"\"{ network()=\"\"{ server-name(String)=\"127.0.0.1\"{} server-port(NetworkPort)=" +
            std::to_string(port) + "{} connection()=\"\"{ idle-timeout(Integer)=" +
            std::to_string(idleSeconds) + "{} } } }\n" + more);
    }
    // Makes the test directory the working directory until the end of the
    // test, so that data directories can be named relative to it: a type word
    // anywhere in the temporary path would change their data type.
    void enterTestDir() {
        ASSERT_EQ(::getcwd(previousDir_, sizeof previousDir_), previousDir_);
        ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    }
    // Adds definitions written in the job language.
    void define(const std::string& text) { ASSERT_TRUE(cron->parseJobDefinitions(text, "jobs")); }
    // Runs a definition by name on this thread; the result as a signed number.
    static std::int32_t runJob(const std::string& name) {
        std::string copy = name;
        return static_cast<std::int32_t>(Vexaro::executeJobByName(&copy));
    }
    static std::int32_t runProgram(const std::vector<Vexaro::JobStatement>& program) {
        return static_cast<std::int32_t>(
            Vexaro::executeJob(const_cast<std::vector<Vexaro::JobStatement>*>(&program)));
    }
    // A program of one job: the header, then the statements.
    static std::vector<Vexaro::JobStatement> program(std::vector<Vexaro::JobStatement> statements,
                                                     const std::string& name = "Job") {
        std::vector<Vexaro::JobStatement> out;
        out.emplace_back(0, std::vector<std::string>{name});
        for (auto& s : statements) out.push_back(std::move(s));
        return out;
    }

    // Debug lines of a level, in order.
    std::vector<std::string> debugAt(int level) const {
        std::vector<std::string> out;
        for (const auto& [l, text] : debugLines()) {
            if (l == level) out.push_back(text);
        }
        return out;
    }
    // The numbered messages of one number.
    std::vector<NetMessage> messagesNumbered(int id) const {
        std::vector<NetMessage> out;
        for (const NetMessage& m : messages()) {
            if (m.id == id) out.push_back(m);
        }
        return out;
    }

    Vexaro::SmartPointer<Vexaro::Cron> cron;

  private:
    char previousDir_[4096] = {};
};

}  // namespace VexaroTest
