// The Core's start-up stages, their failures and the ordered shutdown, on a
// temporary installation with the stand-in configuration builder and mapper.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "CoreFixture.h"
#include "common/CoreException.h"
#include "common/IPCClient.h"
#include "common/Monopoly.h"
#include "common/SystemInfo.h"
#include "config/ConfReader.h"
#include "cron/ThreadSpec.h"
#include "jobs/JobControl.h"
#include "logger/handle/LogCommons.h"
#include "logger/handle/LogRecord.h"
#include "network/CoreHooks.h"
#include "network/Listener.h"
#include "network/ProtocolHandler.h"
#include "network/ReceivedConfiguration.h"
#include "platform/ServiceStop.h"
#include "platform/Sleep.h"
#include "platform/ThreadMessages.h"
#include "support/FileOverride.h"
#include "support/RawClient.h"

using namespace Vexaro;
using namespace VexaroTest;

namespace {

class CoreStartupTest : public CoreFixture {};

std::atomic<bool> jobRunning{false};
std::atomic<bool> jobEnded{false};

// A job that runs until it is asked to end.
std::uint32_t waitingJob(void*) {
    struct End {
        ~End() { jobEnded = true; }
    } end;
    jobRunning = true;
    for (;;) {
        const auto m = Platform::peekThreadMessage(Platform::PeekMode::Remove);
        if (m && m->message == Platform::WM_DESTROY) return 0;
        Platform::sleepMillis(20);
    }
}

TEST_F(CoreStartupTest, RunsThreeStagesThenShutsDownInOrderAndCanStartAgain) {
    ASSERT_NO_THROW(startCore());
    EXPECT_TRUE(core->started());
    EXPECT_EQ(core->monitor(), Core::GO_ON);
    EXPECT_EQ(core->listenerStatus(), JobInstance::JI_RUNNING);
    EXPECT_EQ(core->ipcServerStatus(), JobInstance::JI_RUNNING);
    ASSERT_FALSE(Core::cron.isNull());
    EXPECT_EQ(Core::cron->status(), JobInstance::JI_RUNNING);

    // The builder wrote main.conf, the mapper got the quoted index path as one
    // argument and wrote it, the directories and data subdirectories exist.
    EXPECT_TRUE(std::filesystem::exists(confDir + "main.conf"));
    EXPECT_TRUE(std::filesystem::exists(confDir + "ctrndx"));
    const std::string mapperRuns = readFile(dir / "mapper.runs");
    EXPECT_NE(mapperRuns.find("\targ=" + confDir + "ctrndx\n"), std::string::npos) << mapperRuns;
    for (const char* sub :
         {"bin", "Log", "temp", "data/ProgMeter", "data/Inventory", "data/SeatProbe", "data/SAR"}) {
        EXPECT_TRUE(std::filesystem::is_directory(install + sub)) << sub;
    }
    EXPECT_TRUE(logHasInOrder(
        {"Stage 1 of Core startup is completed. Logger is online.", "Running stage 2 of Core startup...",
         "Initialized functions.", "Creating IPC server.", "Created IPC Server.", "Core: (Re)configuring...",
         "Core: Running process \"vexaro_setupcompiler.exe\"...", "Core: Configuration built.",
         "Core: Running process \"" + install + "bin/vexaro_counterindex.exe\" \"" + confDir + "ctrndx\"...",
         "Core: Object counters map file built.", "Core: Configuration read. Updating...",
         "Core: Finished (re)configuring.", "Stage 2 of Core startup is completed. Configuration is read.",
         "Running stage 3 of Core startup...", "Created logger for the ExecInfo module.",
         "Stage 3 of Core startup is completed. Core is up and running.", "Vexaro Core has started."}));

    // The listener reads the Core's WM_DESTROY at once.
    core->shutdown();
    EXPECT_TRUE(logHasInOrder(
        {"Core: Destroying...", "Core: Trying to stop cron...", "Core: Trying to stop the IPC server...",
         "Core: Trying to stop the network listener...",
         "Core: Listener thread exited with code 4294967295 and status 13.", "Core: Ended network listener.",
         "Core: Closing listener socket...", "Core: Closed listener socket.", "Core: Shutdown took P"}));
    EXPECT_FALSE(logHas("final transmission"));
    EXPECT_TRUE(Core::cron.isNull());
    EXPECT_TRUE(Core::config.isNull());
    EXPECT_TRUE(Core::logger.isNull());
    EXPECT_TRUE(Core::loggerBase.isNull());
    EXPECT_TRUE(Core::loggerCentre.isNull());
    {
        Monopoly lock("VexaroService");
        EXPECT_TRUE(lock.enforce()) << "the instance lock is free again";
        lock.relax();
    }
    core->shutdown();  // a second call does nothing
    core.reset();

    // A restart builds every process-wide object anew.
    ASSERT_NO_THROW(startCore());
    EXPECT_EQ(core->monitor(), Core::GO_ON);
    EXPECT_EQ(countOf(log(), "Stage 3 of Core startup is completed."), 2);
}

TEST_F(CoreStartupTest, ShutdownEndsARunningJobBeforeTheReaderGoes) {
    ASSERT_NO_THROW(startCore());
    auto job = Cron::Job::make<ThreadSpec>(&waitingJob, nullptr);
    job->setName("waiting");
    job->setPeriod(TimeSpan(86400));
    job->setRepetitive(true);
    job->reset();
    job->lock();
    ASSERT_EQ(Core::cron->addJob(job, Cron::ADD_ACTIVE), Cron::JOB_ADDED);
    Core::cron->runJob("waiting");
    ASSERT_TRUE(eventually([] { return jobRunning.load(); }));
    job = Cron::Job();
    core->shutdown();
    EXPECT_TRUE(jobEnded);
    EXPECT_TRUE(logHasInOrder({"Core: Trying to stop cron...", "Cron: Killed all running jobs.",
                               "Core: Trying to stop the IPC server...",
                               "Core: Trying to stop the network listener...", "ConfReader: Destroyed.",
                               "Core: Shutdown took P"}));
}

// A configure run still going when the stop comes (a reload whose builder
// takes its time) holds the stop only for the run's wait: what the run uses
// is then let go, not destroyed, and the run ends on its own.
TEST_F(CoreStartupTest, AConfigureRunInProgressHoldsTheStopOnlyForItsWait) {
    ASSERT_NO_THROW(startCore());
    // The next builder stays until it is stopped.
    installSibling("vexaro_setupcompiler.exe", builderPlan("stay\n"));
    // The service's stop ends the builder's wait.
    std::atomic<bool> letGo{false};
    const auto letGoNow = [&letGo] {
        letGo = true;
        Platform::ServiceStop::request("the test");
    };
    std::thread reconfiguring([] { Core::configure(0); });
    ASSERT_TRUE(eventually([&] { return countOf(readFile(dir / "builder.runs"), "pid=") == 2; }));

    // Should the stop wait for the run, the run is let go after a while, so
    // that the test fails on what follows instead of hanging.
    std::atomic<bool> stopped{false};
    std::thread guard([&] {
        if (!eventually([&] { return stopped.load(); })) letGoNow();
    });
    core->shutdown();
    const bool runStillGoing = !letGo.load();
    stopped = true;
    letGoNow();
    guard.join();
    reconfiguring.join();
    EXPECT_TRUE(runStillGoing);
    EXPECT_TRUE(logHas("Core: Shutdown took P"));
}

TEST_F(CoreStartupTest, FinalTransmissionOnlyWhenAskedAndOnlyAfterAFullStart) {
    const struct {
        const char* value;
        bool sends;
    } cases[] = {{"YES", true}, {"yes", true}, {"yes ", false}, {"no", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_EQ(SystemInfo::setString("Final_Data_Transmit", c.value), 0);
        ASSERT_NO_THROW(startCore());
        const int before = countOf(log(), "Core: Performing a final transmission of data to the server...");
        core->shutdown();
        core.reset();
        EXPECT_EQ(countOf(log(), "Core: Performing a final transmission of data to the server...") - before,
                  c.sends ? 1 : 0);
    }
    // A start that failed in stage 2 sends nothing.
    ASSERT_EQ(SystemInfo::setString("Final_Data_Transmit", "yes"), 0);
    installSibling("vexaro_setupcompiler.exe", "exit 3\n");
    const int before = countOf(log(), "final transmission");
    EXPECT_EQ(startFailure(), CoreException::CO_CONFIG);
    core->shutdown();
    EXPECT_EQ(countOf(log(), "final transmission"), before);
    EXPECT_TRUE(logHas("Core: Shutdown took P"));
}

TEST_F(CoreStartupTest, BuilderExitCodesEndStartUpWithTheirMessage) {
    // The message files are read after the configuration, so these lines
    // carry the message's number only.
    const struct {
        const char* code;
        const char* text;
    } cases[] = {
        {"1", "(1.00.04)"}, {"2", "(1.00.05)"}, {"3", "(1.00.06)"}, {"4", "(1.00.07)"},   {"5", "(1.00.09)"},
        {"6", "(1.00.10)"}, {"7", "(1.00.11)"}, {"8", "(1.00.12)"}, {"255", "(1.00.12)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        installSibling("vexaro_setupcompiler.exe", std::string("exit ") + c.code + "\n");
        const int seen = countOf(log(), c.text);
        EXPECT_EQ(startFailure(), CoreException::CO_CONFIG);
        core->shutdown();
        core.reset();
        // The code alone does not say why: the start-failure line names the
        // builder, its code and where it said why.
        EXPECT_EQ(Core::builderFailure().text(),
                  "the configuration builder " + install +
                      "bin/vexaro_setupcompiler.exe ended with exit code " + c.code +
                      "; its own messages went to its standard error (the unit's "
                      "journal under the service manager)");
        const std::string text = log();
        EXPECT_EQ(countOf(text, c.text), seen + 1);
        EXPECT_EQ(countOf(text, "FATAL"), countOf(text, "(1.00.13)"));
        EXPECT_EQ(countOf(text, "(1.00.13)"), &c - cases + 1);
    }
    // Nothing of the mapper ran: the builder's failure ends configure at once.
    EXPECT_FALSE(std::filesystem::exists(dir / "mapper.runs"));
}

TEST_F(CoreStartupTest, MissingBuilderIsAConfigurationFailureWithTheStartError) {
    std::filesystem::remove(install + "bin/vexaro_setupcompiler.exe");
    EXPECT_EQ(startFailure(), CoreException::CO_CONFIG);
    EXPECT_TRUE(logHasInOrder({"(1.00.02)", "61.2", "Core: Job: ", "(1.00.13)"}));
}

// main.conf's own complaints come before the channels it configures exist;
// the configured log gets them too, the start-up log only once.
TEST_F(CoreStartupTest, TheConfiguredLogHearsWhatReadingMainConfFound) {
    std::string conf = mainConf();
    const std::string global = R"(severity (String) = "NOTICE" { })";
    conf.replace(conf.find(global), global.size(), R"(severity (String) = "warning" { })");
    const std::string channels = R"(channels () = "" {
        ops () = "" { target (String) = "file:///ops.log" { } severity (String) = "WARNING" { } }
    }
    )";
    conf.insert(conf.find("global () ="), channels);
    conf += "extra () = \"\" { n (Integer) = \"12x\" { } }\n";
    writeFile(dir / "main.conf.template", conf);
    startCore();
    const std::string badValue = R"(Configuration entry "extra.n" (Integer): the value "12x" is not a whole number.)";
    const std::string badWord =
        R"(Configuration entry "log.global.severity": "warning" is not a severity word, so it is ignored; )"
        R"(the accepted words are NOTICE, WARNING, ERROR, CRITICAL, FATAL, NONE, NOTHING (in upper case, as )"
        R"(written here).)";
    const std::string ops = readFile(install + "Log/ops.log");
    EXPECT_EQ(countOf(ops, badValue), 1) << ops;
    EXPECT_EQ(countOf(ops, badWord), 1) << ops;
    EXPECT_EQ(countOf(log(), badValue), 1);
    EXPECT_EQ(countOf(log(), badWord), 1);
}

TEST_F(CoreStartupTest, BuilderThatNeverEndsIsKilledAfterTheSiblingTimeOut) {
    setenv("VEXARO_SIBLING_TIMEOUT", "1", 1);
    installSibling("vexaro_setupcompiler.exe", "record " + dir / "builder.runs" + "\nready " +
                                                   dir / "builder.ready" + "\nsleep 600000\n");
    // Its pid is read below: the second of its limit counts once it has written it.
    holdSiblingWaitsUntil([&] { return std::filesystem::exists(dir / "builder.ready"); });
    EXPECT_EQ(startFailure(), CoreException::CO_CONFIG);
    EXPECT_TRUE(logHasInOrder({"Core: Process \"" + install +
                                   "bin/vexaro_setupcompiler.exe\" did not end within 1 "
                                   "seconds; it was killed.",
                               "(1.00.02)", "Build", "(1.00.13)"}));
    const std::string runs = readFile(dir / "builder.runs");
    const long pid = std::stol(runs.substr(runs.find("pid=") + 4));
    EXPECT_TRUE(eventually([&] { return processGone(pid); }));
}

// Every job that lists a data subdirectory would find nothing: the start goes
// on, but one ERROR (it reaches the system log too) says which and why.
TEST_F(CoreStartupTest, DataSubdirectoriesThatCannotBeMadeAreOneErrorAndTheStartGoesOn) {
    const std::string data = install + "data/";
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::string failed;
        std::string cause;
        // Needs the permission bits to hold for the thread that starts the Core.
        bool bitsHold;
    } cases[] = {
        {"a file where one belongs", [&] { writeFile(data + "Inventory", "not a directory"); }, "Inventory",
         "Not a directory", false},
        {"a data directory without write permission",
         [&] {
             std::filesystem::create_directories(data);
             std::filesystem::permissions(data, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
         },
         "ProgMeter, Inventory, SeatProbe, SAR", "Permission denied", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data);
        std::filesystem::create_directories(data);
        c.arrange();
        const int before = countOf(log(), "ERROR ");
        {
            std::optional<ThreadWithoutFileOverride> bits;
            if (c.bitsHold && ::geteuid() == 0 && !bits.emplace().active()) {
                std::printf("skipped \"%s\": this thread cannot give up root's file permissions\n", c.name);
                continue;
            }
            ASSERT_NO_THROW(startCore());
        }
        EXPECT_TRUE(core->started());
        const std::string text = log();
        EXPECT_EQ(countOf(text, "Unable to create " + c.failed + " in the data directory Vexaro.directories.data (\"" +
                                    data + "\"): " + c.cause + "."),
                  1)
            << text;
        EXPECT_EQ(countOf(text, "ERROR "), before + 1) << text;
        core->shutdown();
        core.reset();
        std::filesystem::permissions(data, std::filesystem::perms::owner_all);
    }
}

// The builder writes main.conf into the configuration directory, the mapper
// ctrndx, and distributed files arrive there: one the service cannot write is
// one ERROR naming it, said before the builder runs, and the start goes on
// (main.conf is there from an earlier start).
TEST_F(CoreStartupTest, AConfigurationDirectoryTheServiceCannotWriteIsOneErrorBeforeTheBuilderRuns) {
    const std::string elsewhere = dir / "elsewhere";
    const struct {
        const char* name;
        // The directory the registry's ConfigurationDir names; the install
        // directory's Configuration/ when empty.
        std::string registry;
        std::string shown;
    } cases[] = {
        {"Configuration/ of the install directory", "", install + "Configuration"},
        {"the registry's ConfigurationDir", elsewhere + "/", elsewhere},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.registry.empty()) {
            // What the install directory's holds, there.
            std::filesystem::copy(confDir, c.registry, std::filesystem::copy_options::recursive);
            std::filesystem::remove(c.registry + "main.conf");
            ASSERT_EQ(SystemInfo::setString("ConfigurationDir", c.registry), 0);
        }
        ASSERT_NO_THROW(startCore());
        core->shutdown();
        core.reset();
        ASSERT_TRUE(std::filesystem::exists(c.shown + "/main.conf"));
        const auto readOnly = std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                              std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                              std::filesystem::perms::others_read | std::filesystem::perms::others_exec;
        std::filesystem::permissions(c.shown, readOnly);
        const std::size_t from = log().size();
        {
            std::optional<ThreadWithoutFileOverride> bits;
            if (::geteuid() == 0 && !bits.emplace().active()) {
                std::filesystem::permissions(c.shown, std::filesystem::perms::owner_all);
                GTEST_SKIP() << "this thread cannot give up root's file permissions";
            }
            ASSERT_NO_THROW(startCore());
        }
        std::filesystem::permissions(c.shown, std::filesystem::perms::owner_all);
        EXPECT_TRUE(core->started());
        const std::string text = log().substr(from);
        const std::string error =
            "The configuration directory \"" + c.shown +
            "\" cannot be written (Permission denied): the configuration builder cannot "
            "write main.conf there";
        EXPECT_EQ(countOf(text, error), 1) << text;
        EXPECT_EQ(countOf(text, "ERROR "), 1) << text;
        const std::size_t said = text.find(error);
        const std::size_t built = text.find("Core: Running process \"vexaro_setupcompiler.exe\"...");
        EXPECT_LT(said, built) << text;
        EXPECT_NE(logLineWith(error).find("ERROR"), std::string::npos);
        core->shutdown();
        core.reset();
    }
}

// The start goes on without the map; one WARNING names the program and why.
TEST_F(CoreStartupTest, ACounterMapperThatFailsIsOneWarningAndTheStartGoesOn) {
    const std::string mapper = install + "bin/vexaro_counterindex.exe";
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::string what;
        // The lines that were there before.
        std::string kept;
    } cases[] = {
        {"missing", [&] { std::filesystem::remove(mapper); }, "cannot be started (No such file or directory)",
         "(1.00.02)"},
        {"exit code 3", [&] { installSibling("vexaro_counterindex.exe", "exit 3\n"); }, "ended with exit code 3",
         "FAILED TO BUILD OBJECT COUNTERS MAP"},
        {"never ends",
         [&] {
             setenv("VEXARO_SIBLING_TIMEOUT", "1", 1);
             installSibling("vexaro_counterindex.exe", "sleep 600000\n");
             // The limit is the builder's too: it counts once the builder has ended.
             std::filesystem::remove(dir / "builder.runs");
             holdSiblingWaitsUntil([&] {
                 const std::string runs = readFile(dir / "builder.runs");
                 const std::size_t at = runs.find("pid=");
                 return at != std::string::npos && runs.find('\n', at) != std::string::npos &&
                        processGone(std::stol(runs.substr(at + 4)));
             });
         },
         "did not end within 1 s and was killed", "FAILED TO BUILD OBJECT COUNTERS MAP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unsetenv("VEXARO_SIBLING_TIMEOUT");
        std::filesystem::remove(install + "Log/VexaroDebug.log");
        c.arrange();
        ASSERT_NO_THROW(startCore());
        EXPECT_TRUE(core->started());
        const std::string text = log();
        EXPECT_EQ(countOf(text, "The counter mapper " + mapper + " " + c.what +
                                    "; the object-counter map was not built."),
                  1)
            << text;
        EXPECT_EQ(countOf(text, "WARNING "), 1) << text;
        EXPECT_TRUE(logHas(c.kept));
        core->shutdown();
        core.reset();
        releaseSiblingWaits();
    }
    unsetenv("VEXARO_SIBLING_TIMEOUT");
}

TEST_F(CoreStartupTest, InstallDirectoryMissingOrEmptyEndsStageOne) {
    for (const char* value : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(value == nullptr ? "missing" : "empty");
        if (value == nullptr) {
            std::filesystem::remove(Platform::Registry::storeDirectory() +
                                    "/HKEY_LOCAL_MACHINE/SOFTWARE/Vexaro/Client/InstallDir.sz");
        } else {
            ASSERT_EQ(SystemInfo::setString("InstallDir", value), 0);
        }
        EXPECT_EQ(startFailure(), CoreException::CO_INSTALLDIR);
        EXPECT_NO_THROW(core->shutdown());
        core.reset();
    }
    // One that points nowhere ends it too, before the log file would make it.
    const std::string nowhere = dir / "nowhere/";
    ASSERT_EQ(SystemInfo::setString("InstallDir", nowhere), 0);
    EXPECT_EQ(startFailure(), CoreException::CO_INSTALLDIR);
    EXPECT_NO_THROW(core->shutdown());
    core.reset();
    EXPECT_FALSE(std::filesystem::exists(nowhere));
    EXPECT_FALSE(std::filesystem::exists(dir / "builder.runs"));
}

// A store the start cannot write (a read-only one) ends stage 1 at its first
// write, naming the key and the system's words. The log engine wrote nothing
// there before it: no ERROR about a value comes first, and the store stays as
// it was. A start that can write gets the values kept meanwhile.
TEST_F(CoreStartupTest, AStoreThatCannotBeWrittenEndsStageOneNamingTheKey) {
    const std::string opened =
        Platform::Registry::storeDirectory() + "/HKEY_LOCAL_MACHINE/SOFTWARE/Vexaro/Client/coreLogOpened.sz";
    {
        std::mutex mutex;
        std::vector<std::string> tried;
        Platform::Registry::ScopedWriteFailure readOnly([&](const std::string&, const std::string& name) {
            std::lock_guard<std::mutex> lock(mutex);
            tried.push_back(name);
            return true;
        });
        core = std::make_unique<Core>();
        try {
            core->start();
            ADD_FAILURE() << "the start went on";
        } catch (const CoreException& e) {
            EXPECT_EQ(e.code(), CoreException::CO_REGISTRY);
            EXPECT_EQ(e.message(),
                      "the registry key " + Platform::Registry::storeDirectory() +
                          "/HKEY_LOCAL_MACHINE/SOFTWARE/Vexaro/Client cannot be written (Read-only "
                          "file system)");
        }
        EXPECT_NO_THROW(core->shutdown());
        core.reset();
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(tried, std::vector<std::string>{"signal"});
    }
    EXPECT_TRUE(logHas("Opened log file")) << "the start made no log: nothing was held back";
    EXPECT_FALSE(logHas("cannot be written under the key")) << log();
    EXPECT_FALSE(std::filesystem::exists(opened));

    std::filesystem::remove(install + "Log/VexaroDebug.log");
    ASSERT_NO_THROW(startCore());
    EXPECT_TRUE(std::filesystem::exists(opened));
}

// The first start of the process clears a stop signal left from before and
// runs; a Core the running service makes anew acts on one written while it
// restarted: its start gives up before stage 2, and the service stops with
// the registry value as its cause. Both clear the value.
TEST_F(CoreStartupTest, OldStopSignalIsClearedAtStartAndARestartedCoreActsOnOne) {
    const struct {
        const char* name;
        bool restarted;
        const char* value;
        bool runs;
    } cases[] = {
        {"the first start, a value left from before", false, "shutdown", true},
        {"a restarted Core, a value written meanwhile", true, "shutdown", false},
        {"a restarted Core, another value", true, "Shutdown", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Platform::ServiceStop::resetForTests();
        std::filesystem::remove(install + "Log/VexaroDebug.log");
        ASSERT_EQ(SystemInfo::setString("signal", c.value), 0);
        core = std::make_unique<Core>();
        ASSERT_NO_THROW(core->start(c.restarted));
        EXPECT_EQ(core->started(), c.runs);
        EXPECT_EQ(Platform::ServiceStop::requested(), !c.runs);
        if (!c.runs) {
            ASSERT_TRUE(Platform::ServiceStop::current());
            EXPECT_EQ(Platform::ServiceStop::current()->cause, "the registry value signal \"shutdown\"");
            EXPECT_TRUE(logHas("Core: Start-up given up: the service is stopping."));
            EXPECT_FALSE(logHas("Running stage 2")) << "the configuration builder ran";
        }
        std::string signal = "unread";
        EXPECT_EQ(SystemInfo::getString("signal", signal), 0);
        EXPECT_EQ(signal, "");
        core->shutdown();
        core.reset();
    }
}

// The registry stop signal, looked at as a running Core has its thread look
// at it, is read every two seconds of the monotonic clock, whatever step the
// wall clock takes meanwhile; only "shutdown" as written stops.
TEST(CoreStopSignalTest, TheStopSignalIsReadEveryTwoSecondsAcrossAClockStep) {
    VexaroTest::TestDir dir;
    dir.isolateEnvironment();
    Platform::SimulatedClock clock(1'700'000'000'000);
    Platform::ScopedClock useClock(clock);
    struct Reset {
        ~Reset() { Platform::ServiceStop::resetForTests(); }
    } reset;
    const Platform::ServiceStop::Poll registry(&Core::registryStop, Core::SIGNAL_READ_MS);
    const struct {
        const char* name;
        std::int64_t ms;
        const char* value;
        bool stops;
    } steps[] = {{"no step", 0, "shutdown", true},
                 {"forward 1 h", 3600000, "shutdown", true},
                 {"back 10 min", -600000, "shutdown", true},
                 {"back 1 h", -3600000, "shutdown", true},
                 {"another case", 0, "Shutdown", false},
                 {"a blank after it", 0, "shutdown ", false}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        Platform::ServiceStop::resetForTests();
        ASSERT_EQ(SystemInfo::setString("signal", ""), 0);
        clock.advance(Core::SIGNAL_READ_MS);
        EXPECT_FALSE(Platform::ServiceStop::requested());
        clock.setWall(clock.wallMillis() + step.ms);
        ASSERT_EQ(SystemInfo::setString("signal", step.value), 0);
        clock.advance(Core::SIGNAL_READ_MS - 1);
        EXPECT_FALSE(Platform::ServiceStop::requested()) << "read again before two seconds";
        clock.advance(1);
        EXPECT_EQ(Platform::ServiceStop::requested(), step.stops);
        if (step.stops) {
            ASSERT_TRUE(Platform::ServiceStop::current());
            EXPECT_EQ(Platform::ServiceStop::current()->cause, "the registry value signal \"shutdown\"");
            EXPECT_EQ(Platform::ServiceStop::current()->atMillis, clock.monotonicMillis());
        }
    }
}


class DirectoryCheckTest : public CoreFixture {
  protected:
    DirectoryCheckTest() { writeFile(dir / "main.conf.template", badConf()); }
    std::string badConf() {
        std::string conf = mainConf();
        conf.replace(conf.find("temp (DirName)"), std::string("temp (DirName)").size(), "tmpx (DirName)");
        conf.replace(conf.find("\"@InstallDir@data/\""), std::string("\"@InstallDir@data/\"").size(),
                     "\"@InstallDir@plain/data/\"");
        return conf;
    }
};

TEST_F(DirectoryCheckTest, EveryBadDirectoryIsReportedBeforeStartUpEnds) {
    writeFile(install + "plain", "a regular file where a directory should be");
    EXPECT_EQ(startFailure(), CoreException::CO_ERRORS);
    EXPECT_TRUE(logHasInOrder(
        {"Directory Vexaro.directories.temp (\"\") is missing or cannot be used.",
         "Directory Vexaro.directories.data (\"" + install + "plain/data\") is missing or cannot be used.",
         "2 configured directories are missing or cannot be used; the service cannot start."}));
    EXPECT_TRUE(std::filesystem::is_directory(install + "Log")) << "the good ones were made";
}

// The start's own directory check, for the test.
class StartChecks : public Core {
  public:
    using Core::checkDirectories;
};

// One judgement of the six directories: what the start refuses, a
// configuration received from the server is refused for, and what the start
// can use (making it) is put in place, without being made at the receipt.
TEST(DirectoryJudgeTest, TheStartAndAReceivedConfigurationJudgeTheDirectoriesAlike) {
    TestDir dir;
    writeFile(dir / "plain", "a regular file");
    std::filesystem::create_directories(dir / "exists");
    ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
    const std::string others = "root(DirName)=\"" + dir / "" + "\"{} bin(DirName)=\"" + dir / "exists/" +
                               "\"{} conf(DirName)=\"" + dir / "exists" + "\"{} log(DirName)=\"" +
                               dir / "exists/" + "\"{} temp(DirName)=\"" + dir / "exists/" + "\"{} ";
    const struct {
        const char* what;
        std::string data;  // the entry
        bool usable;
        std::string made;  // made by the start, never by the receipt
    } cases[] = {
        {"an existing directory", "data(DirName)=\"" + dir / "exists/" + "\"{}", true, ""},
        {"one still to be made", "data(DirName)=\"" + dir / "new/a/b/" + "\"{}", true, dir / "new/a/b"},
        {"one made through a reference", "data(DirName)=\"${Vexaro.directories.root}ref\"{}", true, dir / "ref"},
        {"a regular file", "data(DirName)=\"" + dir / "plain/" + "\"{}", false, ""},
        {"under a regular file", "data(DirName)=\"" + dir / "plain/data/" + "\"{}", false, ""},
        {"under /proc", "data(DirName)=\"/proc/vexaro-judged/data/\"{}", false, ""},
        {"a link that leads nowhere", "data(DirName)=\"" + dir / "dangling/" + "\"{}", false, ""},
        {"under a link that leads nowhere", "data(DirName)=\"" + dir / "dangling/data/" + "\"{}", false, ""},
        {"an empty value", "data(DirName)=\"\"{}", false, ""},
        {"another type", "data(String)=\"" + dir / "exists/" + "\"{}", false, ""},
        {"a reference to nothing", "data(DirName)=\"${Vexaro.nowhere}/data/\"{}", false, ""},
        {"no entry", "", false, ""},
    };
    const std::string file = dir / "main.conf";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(file, "Vexaro()=\"\"{ directories()=\"\"{ " + others + c.data +
                            " } } protocol()=\"\"{ network()=\"\"{ server-name(String)=\"127.0.0.1\"{} "
                            "server-port(NetworkPort)=1{} } }");
        const auto refusal = ReceivedConfiguration::check(file);
        EXPECT_EQ(!refusal, c.usable) << (refusal ? refusal->cause : "");
        if (refusal) {
            EXPECT_NE(refusal->cause.find("\"Vexaro.directories.data\""), std::string::npos) << refusal->cause;
        }
        if (!c.made.empty()) {
            EXPECT_FALSE(std::filesystem::exists(c.made));
        }

        std::shared_ptr<const DOMNode> tree;
        ASSERT_EQ(ConfReader::check(file, &tree).kind, ConfReader::LoadFault::NONE);
        Core::config.set(SmartPointer<ConfReader>::make(tree));
        bool started = true;
        try {
            StartChecks::checkDirectories();
        } catch (const CoreException& e) {
            EXPECT_EQ(e.code(), CoreException::CO_ERRORS);
            started = false;
        }
        Core::config.reset();
        EXPECT_EQ(started, c.usable);
        if (!c.made.empty()) {
            EXPECT_TRUE(std::filesystem::is_directory(c.made));
        }
    }
}

// The receipt's rule is stricter than the start's: a file edited on the
// machine that the receipt would refuse still starts as it always did.
TEST_F(CoreStartupTest, AFileEditedOnTheMachineKeepsTheStartsOwnRules) {
    // All the receipt asks for but the one fault.
    std::string whole = mainConf();
    const std::string name = "server-name (String) = \"127.0.0.1\" { }\n";
    whole.insert(whole.find(name) + name.size(), "        server-port (NetworkPort) = \"1\" { }\n");
    std::string noPort = whole;
    noPort.replace(noPort.find("\"@CLIENT_PORT@\""), std::string("\"@CLIENT_PORT@\"").size(), "\"x\"");
    std::string open = whole;
    open.resize(open.rfind('}'));
    const struct {
        const char* what;
        std::string text;
        const char* logged;
        const char* refusedFor;
    } cases[] = {
        {"client-port x", noPort,
         "Configuration entry \"protocol.network.client-port\": no client port is configured; not listening.",
         "The entry \"protocol.network.client-port\" is \"x\""},
        {"the last '}' left out", open, "Stage 3 of Core startup is completed.", "The block of \"jobs\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(confDir + "main.conf");
        writeFile(dir / "main.conf.template", c.text);
        ASSERT_NO_THROW(startCore());
        EXPECT_TRUE(eventually([&] { return logHas(c.logged); }));
        const auto refusal = ReceivedConfiguration::check(confDir + "main.conf");
        ASSERT_TRUE(refusal.has_value());
        EXPECT_EQ(refusal->cause.rfind(c.refusedFor, 0), 0u) << refusal->cause;
        core->shutdown();
        core.reset();
    }
}

TEST_F(CoreStartupTest, SecondInstanceIsRefusedAndLeavesTheFirstRunning) {
    ASSERT_NO_THROW(startCore());
    {
        Core second;
        int code = -1;
        try {
            second.start();
        } catch (const CoreException& e) {
            code = e.code();
        }
        EXPECT_EQ(code, CoreException::CO_INSTANCE);
        second.shutdown();
    }
    EXPECT_EQ(countOf(log(), "Core: Destroying..."), 0);
    ASSERT_FALSE(Core::logger.isNull());
    EXPECT_EQ(core->monitor(), Core::GO_ON);
    EXPECT_EQ(Core::cron->status(), JobInstance::JI_RUNNING);
}

TEST_F(CoreStartupTest, ConfigureRunsAreNeverInterleaved) {
    ASSERT_NO_THROW(startCore());
    installSibling("vexaro_setupcompiler.exe",
                   "record " + dir / "serial.runs" + "\nsleep 300\nrecord " + dir / "serial.runs" + "\n");
    std::thread a([] { Core::configure(0); });
    std::thread b([] { Core::configure(Core::CONFIGURE_LOGGER); });
    a.join();
    b.join();
    // Each run's two lines come together.
    const std::string runs = readFile(dir / "serial.runs");
    std::vector<std::string> pids;
    for (std::size_t at = runs.find("pid="); at != std::string::npos; at = runs.find("pid=", at + 1)) {
        pids.push_back(runs.substr(at, runs.find('\t', at) - at));
    }
    ASSERT_EQ(pids.size(), 4u) << runs;
    EXPECT_EQ(pids[0], pids[1]);
    EXPECT_EQ(pids[2], pids[3]);
}

// A reload and a sibling's mailslot lines keep coming while the service thread
// ends each Core and starts the next: every handle they read is one the
// service thread sets and releases meanwhile (the sanitizer build checks the
// reads), and a run in flight keeps what it uses until it is done.
TEST_F(CoreStartupTest, ConfigureAndMailslotLinesInFlightAcrossRestarts) {
    ASSERT_NO_THROW(startCore());
    LogRecord record;
    record.kind = LogRecord::KIND_DEBUG;
    record.sourceId = 7;
    record.module = 6;
    record.debugLevel = 1;
    record.text = "a sibling line in flight";
    std::string line;
    LogCommons::serialize(record, line);

    std::atomic<bool> done{false};
    std::atomic<int> configured{0};
    std::atomic<int> delivered{0};
    std::thread reloader([&] {
        while (!done) {
            try {
                Core::configure(Core::CONFIGURE_LOGGER | Core::CONFIGURE_CRON);
            } catch (const Vexaro::Exception&) {
            }
            ++configured;
            // A pause between reloads, as signals come: longer than the step
            // in which the shutdown looks for the configure lock.
            Platform::sleepMillis(50);
        }
    });
    std::thread sibling([&] {
        // Lines the mailslot thread handles itself. Commands that take the
        // pending slot stay out: with nobody running them during a stop, a
        // second one would hold that thread in its wait for the slot.
        const struct {
            const char* type;
            const char* id;
            std::string message;
        } lines[] = {{"LOGMSG", "", line}, {"COMMAND", "", "IPC_STATUS_OK"}, {"REPLY", "PROGMETERDUMP", ""}};
        while (!done) {
            for (const auto& l : lines) {
                try {
                    IPCClient client(Core::IPC_NAME);
                    if (client.send(l.type, l.id, l.message, "Vexaro_HostPerf")) ++delivered;
                } catch (const Vexaro::Exception&) {
                    // No mailslot between two Cores.
                }
            }
            Platform::sleepMillis(5);
        }
    });
    struct Join {
        std::atomic<bool>& done;
        std::thread& a;
        std::thread& b;
        ~Join() {
            done = true;
            a.join();
            b.join();
        }
    } join{done, reloader, sibling};

    constexpr int RESTARTS = 3;
    for (int round = 0; round < RESTARTS; ++round) {
        const int configuredBefore = configured;
        const int deliveredBefore = delivered;
        ASSERT_TRUE(eventually([&] {
            return configured > configuredBefore + 1 && delivered > deliveredBefore + 8;
        }));
        core->shutdown();
        core.reset();
        ASSERT_NO_THROW(startCore());
    }
    // A Core that stops within its mailslot server's first pause never reads
    // what came meanwhile: the last one lives until it has.
    const int configuredBefore = configured;
    EXPECT_TRUE(eventually([&] {
        return configured > configuredBefore + 1 && logHas("a sibling line in flight") &&
               CoreHooks::progMeterDumped.load();
    }));
    done = true;
    EXPECT_EQ(core->monitor(), Core::GO_ON);
    EXPECT_EQ(countOf(log(), "Stage 3 of Core startup is completed."), RESTARTS + 1);
    EXPECT_TRUE(logHas("a sibling line in flight"));
    EXPECT_TRUE(CoreHooks::progMeterDumped);
}

TEST_F(CoreStartupTest, TheListenerServesTheRequestsOfTheJobFunctions) {
    ASSERT_NO_THROW(startCore());
    // The whole vocabulary: the Core handed the job functions' rows down before the table was filled.
    const RequestMap table = ProtocolHandler::requestTable();
    EXPECT_EQ(table.size(), 53u);
    for (const char* word : {"DIST_BEG_REQ_", "DIST_REP_REQ_", "DIST_END_REQ_", "CMD_POLDI_REQ", "CMD_PULDI_REQ",
                             "CMD_SNDWP_REQ", "CMD_SNDST_REQ"}) {
        EXPECT_EQ(table.count(word), 1u) << word;
    }
    ASSERT_TRUE(eventually([] { return ProtocolHandler::hasListenerSocket(); }));
    RawClient client(ProtocolHandler::listeningPort());
    ASSERT_TRUE(client.connected());
    client.send("DIST_BEG_REQ_DIST_END_REQ_");
    EXPECT_EQ(client.readToEnd(), "DIST_BEG_ACK_DIST_END_ACK_");
}

TEST_F(CoreStartupTest, ARequestSentOnceTheShutdownBeganStartsNoJobRun) {
    ASSERT_NO_THROW(startCore());
    ASSERT_TRUE(eventually([] { return ProtocolHandler::hasListenerSocket(); }));
    // Accepted before the shutdown, its word comes while the scheduler stops.
    RawClient client(ProtocolHandler::listeningPort());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(eventually([] { return Listener::waiting() == 1; }));
    const std::uint32_t runs = jobRunCounter.load();
    std::thread sender([&] {
        if (eventually([&] { return logHas("Core: Trying to stop cron..."); })) client.send("CMD_SNDWP_REQ");
    });
    core->shutdown();
    sender.join();
    EXPECT_EQ(client.readToEnd(), "");
    EXPECT_EQ(jobRunCounter.load(), runs);
    EXPECT_FALSE(ProtocolHandler::hasListenerSocket());
    EXPECT_TRUE(logHasInOrder({"Core: Destroying...", "Core: Trying to stop cron...",
                               "Core: Trying to stop the IPC server...", "Core: Trying to stop the network listener...",
                               "Core: Shutdown took P"}));
}

}  // namespace
