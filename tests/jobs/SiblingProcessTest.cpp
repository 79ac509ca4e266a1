// The controller and the launchers with real children: the stand-in sibling
// installed under the programs' names. Few on purpose: the scripted tests
// cover the logic; these show that real stops, starts and failures behave.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/FileUtils.h"
#include "common/ProcessInstance.h"
#include "common/ThreadInstance.h"
#include "jobs/JobControl.h"
#include "jobs/Launchers.h"
#include "jobs/LicencePollers.h"
#include "jobs/ProcessController.h"
#include "jobs/TestProgram.h"
#include "jobs/WebLogReader.h"
#include "network/NetworkFixture.h"
#include "platform/Clock.h"
#include "support/Peers.h"
#include "support/SpawnedChild.h"

using namespace Vexaro;
using namespace VexaroTest;

namespace {

class SiblingProcessTest : public NetworkTest {
  protected:
    SiblingProcessTest() {
        resetStopSignal();
        FileUtils::createDirectories(dir / "bin/");
        FileUtils::createDirectories(dir / "temp/");
        FileUtils::createDirectories(dir / "survey/");
        FileUtils::createDirectories(dir / "sweep/");
        const std::string d = dir.path();
        configure("Vexaro()=\"\"{ directories()=\"\"{ bin(DirName)=\"" + d + "/bin\"{} temp(DirName)=\"" + d +
                  "/temp\"{} } } volumesurvey()=\"\"{ working-dir(DirName)=\"" + d +
                  "/survey\"{} } assetsweep()=\"\"{ working-dir(DirName)=\"" + d + "/sweep\"{} }");
    }
    void TearDown() override {
        // A failed test must not leave its children running.
        for (long pid : pids()) {
            if (!processGone(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
        resetStopSignal();
        ProcessController::forgetTempDirectory();
        NetworkTest::TearDown();
    }

    // The stand-in under a program's name in `where`, with its plan beside it.
    std::string install(const std::string& where, const std::string& name, const std::string& plan) const {
        FileUtils::createDirectories(where + "/");
        const std::string path = where + "/" + name;
        EXPECT_EQ(::symlink(VEXARO_STANDIN, path.c_str()), 0);
        writeFile(path + ".plan", plan);
        return path;
    }
    std::string runs() const { return dir / "runs"; }
    std::string ready() const { return dir / "ready"; }
    // The common head of a plan: note the start, honour or ignore SIGTERM.
    std::string head(const std::string& sigterm = "sigterm honour 0") const {
        return "record " + runs() + "\n" + sigterm + "\n";
    }
    std::string readyLine() const { return "ready " + ready() + "\n"; }

    // The pids of the recorded starts.
    std::vector<long> pids() const {
        std::vector<long> out;
        std::istringstream in(readFile(runs()));
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("pid=", 0) == 0) out.push_back(std::stol(line.substr(4)));
        }
        return out;
    }
    bool isReady() const { return ::access(ready().c_str(), F_OK) == 0; }
    // Every recorded child has ended and been reaped.
    bool allReaped() const {
        for (long pid : pids()) {
            if (processExists(pid)) return false;
        }
        return true;
    }
    bool debugContains(const std::string& text) const {
        for (const auto& [l, line] : debugLines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

// A real process object that tells, as it goes, the exit code it ended with.
class Watched : public ProcessInstance {
  public:
    Watched(const std::string& program, std::shared_ptr<std::uint32_t> code)
        : ProcessInstance(program.c_str(), "", true, false), code_(std::move(code)) {}
    ~Watched() override {
        std::uint32_t c = 0;
        if (exitCode(c) == JI_EXIT_CODE) *code_ = c;
    }

  private:
    std::shared_ptr<std::uint32_t> code_;
};

TEST_F(SiblingProcessTest, AChildThatHonoursTheStopEndsAsStoppedWithoutAMark) {
    install(dir / "bin", "vexaro_AssetSweep.exe", head() + readyLine() + "stay\n");
    std::atomic<std::int32_t> result{99};
    std::thread job([&] { result = executeAssetSweep(nullptr); });
    ASSERT_TRUE(eventually([&] { return isReady(); }));
    signalStop();
    job.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(debugContains(": Killed process AssetSweep. Exit code = 1"));
    EXPECT_FALSE(FileUtils::fileExists(dir / "sweep/notify"));
    ASSERT_EQ(pids().size(), 1u);
    EXPECT_TRUE(eventually([&] { return allReaped(); }));
}

// Costs the ten seconds of grace a real stop gives.
TEST_F(SiblingProcessTest, AChildThatIgnoresThePoliteStopIsKilled) {
    const std::string program =
        install(dir / "bin", "vexaro_Sib.exe", head("sigterm ignore 0") + readyLine() + "stay\n");
    auto code = std::make_shared<std::uint32_t>(0);
    auto process = std::make_unique<Watched>(program, code);
    process->execute();
    std::atomic<std::int32_t> word{CONTROL_IDLE};
    std::atomic<std::int32_t> result{99};
    std::thread job([&, p = std::move(process)]() mutable {
        result = processController(std::move(p), &word, {}, std::vector<std::int32_t>{0}, "Sib");
    });
    // The controller takes the word as it starts (CONTROL_SUPERVISED): a stop
    // written before that would be overwritten, and the child supervised on.
    const bool watched = eventually([&] { return isReady() && word.load() == CONTROL_SUPERVISED; });
    word = CONTROL_STOP;
    job.join();
    ASSERT_TRUE(watched);
    EXPECT_EQ(result.load(), ProcessController::STOPPED);
    EXPECT_EQ(*code, 4294967295u);
    EXPECT_TRUE(debugContains(": Killed process Sib. Exit code = 1"));
    EXPECT_TRUE(eventually([&] { return allReaped(); }));
}

TEST_F(SiblingProcessTest, AProgramThatCannotBeRunFailsItsStart) {
    writeFile(dir / "bin/vexaro_HostPerf.exe", "not a program");
    ASSERT_EQ(::chmod((dir / "bin/vexaro_HostPerf.exe").c_str(), 0644), 0);
    EXPECT_EQ(executeHostPerf(nullptr), -1);
    const std::vector<NetMessage> expected = {
        {15, LoggerUnit::ERROR, "Process exit code = 0. Functions 870"}};
    EXPECT_EQ(messages(), expected);
}

// The program file goes away while its process runs: the restart after its
// exit fails, and the launcher ends the run.
TEST_F(SiblingProcessTest, AProgramMissingAtTheRestartEndsTheSupervision) {
    const std::string program =
        install(dir / "bin", "vexaro_HostPerf.exe", head() + readyLine() + "sleep 300\nexit 7\n");
    std::atomic<std::int32_t> result{99};
    std::thread job([&] { result = executeHostPerf(nullptr); });
    ASSERT_TRUE(eventually([&] { return isReady(); }));
    ASSERT_EQ(::unlink(program.c_str()), 0);
    job.join();
    EXPECT_EQ(result.load(), -1);
    const std::vector<NetMessage> expected = {
        {26, LoggerUnit::ERROR, "HostPerf"},
        {30, LoggerUnit::NOTICE, "HostPerf"},
        {15, LoggerUnit::ERROR, "Process exit code = 7. Functions 506"}};
    EXPECT_EQ(messages(), expected);
    EXPECT_TRUE(eventually([&] { return allReaped(); }));
}

// Simulated time that starts at the real time (file times are real) and moves
// on by each sleep, but lets each sleep take 2 ms of real time: ten minutes
// of supervision pass in 2.4 s, time enough for a restarted child to start.
class PacedClock final : public Platform::Clock {
  public:
    PacedClock() : wall_(Platform::SystemClock().wallMillis()) {}
    std::int64_t wallMillis() override { return wall_.load(); }
    std::int64_t monotonicMillis() override { return mono_.load(); }
    bool sleepFor(std::int64_t ms, int wakeFd) override {
        pollfd p{wakeFd, POLLIN, 0};
        if (::poll(&p, wakeFd >= 0 ? 1 : 0, 2) > 0) return true;
        wall_ += ms;
        mono_ += ms;
        return false;
    }

  private:
    std::atomic<std::int64_t> wall_;
    std::atomic<std::int64_t> mono_{0};
};

TEST_F(SiblingProcessTest, AHeartbeatThatGoesStaleRestartsTheProcess) {
    PacedClock clock;
    Platform::ScopedClock useClock(clock);
    const std::string beat = dir / "temp/hdf-Sib.tmp";
    const std::string program = install(dir / "bin", "vexaro_Sib.exe",
                                        head() + "heartbeat " + beat + " once\n" + readyLine() + "stay\n");
    auto process = std::make_unique<ProcessInstance>(program.c_str(), "", true, false);
    process->execute();
    ASSERT_TRUE(eventually([&] { return isReady(); }));
    std::atomic<std::int32_t> word{CONTROL_IDLE};
    std::atomic<std::int32_t> result{99};
    std::thread job([&, p = std::move(process)]() mutable {
        result = processController(std::move(p), &word, {}, std::vector<std::int32_t>{0}, "Sib");
    });
    ASSERT_TRUE(eventually([&] { return pids().size() >= 2; }));
    signalStop();
    job.join();
    EXPECT_EQ(result.load(), ProcessController::STOPPED);
    std::vector<std::string> verdicts;
    for (const auto& [l, line] : debugLines()) {
        if (line == "   No hang assumed" || line == "   ASSUMED HANGING") verdicts.push_back(line);
    }
    ASSERT_GE(verdicts.size(), 2u);
    EXPECT_EQ(verdicts[0], "   No hang assumed");
    EXPECT_EQ(verdicts[1], "   ASSUMED HANGING");
    EXPECT_TRUE(debugContains(": Restarted (presumably) hanging process Sib."));
    EXPECT_TRUE(eventually([&] { return allReaped(); }));
}

// A waiting launcher does not hear the polite stop, but when its thread is
// ended its child goes too, instead of running on beside the next run's copy.
TEST_F(SiblingProcessTest, AWaitingLauncherStopsItsChildWhenItsThreadIsEnded) {
    install(dir / "bin", "vexaro_VolumeSurvey.exe", head() + readyLine() + "stay\n");
    ThreadInstance thread(Launchers::builtIns().at("VolumeSurvey"), nullptr);
    thread.execute();
    ASSERT_TRUE(eventually([&] { return isReady(); }));
    thread.kill(false, 0xFFFFFFFF, 300);
    EXPECT_EQ(thread.status(), JobInstance::JI_KILLED);
    ASSERT_EQ(pids().size(), 1u);
    EXPECT_TRUE(eventually([&] { return allReaped(); }));
    EXPECT_FALSE(FileUtils::fileExists(dir / "survey/notify"));
}

// The scheduler found the collector running and attached to it; when it
// exits, the restart starts the program afresh from the bin directory.
TEST_F(SiblingProcessTest, AnAdoptedProcessThatExitsIsStartedAfresh) {
    const std::string firstProgram =
        install(dir / "elsewhere", "vexaro_HostPerf.exe", head("sigterm honour 5") + readyLine() + "stay\n");
    const std::string binProgram = install(dir / "bin", "vexaro_HostPerf.exe", head() + "stay\n");
    SpawnedChild first({firstProgram});
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(eventually([&] { return isReady(); }));
    auto adopted = std::make_unique<ProcessInstance>(static_cast<std::uint32_t>(first.pid()),
                                                     static_cast<std::uint32_t>(first.pid()), binProgram);
    std::atomic<std::int32_t> result{99};
    std::thread job([&, p = std::move(adopted)]() mutable { result = executeHostPerf(std::move(p)); });
    // It exits once supervised: one that ended before the launcher looked is
    // let go and started afresh without a restart.
    const bool supervised = eventually([] { return controlWord(LauncherWord::HostPerf).load() == CONTROL_SUPERVISED; });
    first.killGroup(SIGTERM);
    ASSERT_TRUE(eventually([&] { return pids().size() >= 2; }));
    EXPECT_TRUE(supervised);
    signalStop();
    job.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(debugContains(": Process HostPerf exited with code 4294967295."));
    EXPECT_TRUE(debugContains(": Restarted process \"HostPerf\"."));
    const std::vector<long> started = pids();
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0], first.pid());
    EXPECT_TRUE(eventually([&] { return processGone(started[1]) && !processExists(started[1]); }));
}

// The arguments a real child was given, from its recorded start lines.
std::vector<std::vector<std::string>> recordedArguments(const std::string& runs) {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(runs);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> args;
        std::size_t at = 0;
        while ((at = line.find("\targ=", at)) != std::string::npos) {
            at += 5;
            const std::size_t end = line.find('\t', at);
            args.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        }
        if (!args.empty()) args.erase(args.begin());  // the program itself
        out.push_back(args);
    }
    return out;
}

// A real SeatProbe gets the rebuilt offset as two arguments, and its exit
// code decides the result.
TEST_F(SiblingProcessTest, SeatProbeGetsItsOffsetAsTwoArguments) {
    install(dir / "bin", "vexaro_SeatProbe.exe", head() + "exit 0\n");
    const std::string d = dir.path();
    configure("Vexaro()=\"\"{ directories()=\"\"{ bin(DirName)=\"" + d +
              "/bin\"{} } } jobs()=\"\"{ SeatProbe()=\"\"{ offset(TimeSpan)=\"P90M\"{} } }");
    EXPECT_EQ(executeSeatProbe(nullptr), 0);
    EXPECT_EQ(recordedArguments(readFile(runs())), (std::vector<std::vector<std::string>>{{"-o", "P1H30M"}}));
    EXPECT_TRUE(allReaped());
}

// A runner that ignores the polite stop is terminated; the script path with
// its blanks reached it as one argument.
TEST_F(SiblingProcessTest, TheScriptRunnerIsKilledOnTheStopSignal) {
    install(dir / "bin", "vexaro_TaskPilot.exe", head("sigterm ignore 0") + readyLine() + "stay\n");
    const std::string d = dir.path();
    const std::string script = d + "/my scripts/run it now.tps";
    configure("Vexaro()=\"\"{ directories()=\"\"{ bin(DirName)=\"" + d +
              "/bin\"{} } } TaskPilot()=\"\"{ script(FileName)=\"" + script + "\"{} }");
    std::atomic<std::int32_t> result{99};
    std::thread job([&] { result = executeTestProgram(nullptr); });
    const bool started = eventually([&] { return isReady(); });
    signalStop();
    job.join();
    ASSERT_TRUE(started);
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(debugContains(": Killed process \"vexaro_taskpilot.exe\". Exit code = 1"));
    EXPECT_EQ(controlWord(LauncherWord::TestProgram).load(), CONTROL_IDLE);
    EXPECT_EQ(recordedArguments(readFile(runs())), (std::vector<std::vector<std::string>>{{script}}));
    EXPECT_TRUE(eventually([&] { return allReaped(); }));
}

// Two real readers run side by side, each with its five arguments.
TEST_F(SiblingProcessTest, TheWebLogReadersRunOnePerSource) {
    install(dir / "bin", "vexaro_WebLogReader.exe", head() + "exit 0\n");
    const std::string d = dir.path();
    configure("Vexaro()=\"\"{ directories()=\"\"{ bin(DirName)=\"" + d + "/bin\"{} temp(DirName)=\"" + d +
              "/temp\"{} conf(DirName)=\"" + d +
              "/conf\"{} } } weblogreader()=\"\"{ working-dir(DirName)=\"" + d +
              "/survey\"{} sources()=\"\"{ web2(FileName)=\"/srv/logs/access two.log\"{} "
              "web1(FileName)=\"/srv/logs/access.log\"{} } }");
    EXPECT_EQ(executeWebLogReader(nullptr), 0);
    std::vector<std::vector<std::string>> args = recordedArguments(readFile(runs()));
    std::sort(args.begin(), args.end());
    const std::vector<std::vector<std::string>> expected = {
        {"web1", "/srv/logs/access.log", d + "/temp", d + "/survey", d + "/conf/primetime"},
        {"web2", "/srv/logs/access two.log", d + "/temp", d + "/survey", d + "/conf/primetime"},
    };
    EXPECT_EQ(args, expected);
    EXPECT_TRUE(allReaped());
}

}  // namespace
