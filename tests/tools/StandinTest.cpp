#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "common/IPCClient.h"
#include "common/MailSlot.h"
#include "common/SystemInfo.h"
#include "config/ReaderFixture.h"
#include "platform/Registry.h"
#include "support/Peers.h"
#include "support/SpawnedChild.h"
#include "support/TestDir.h"

using namespace VexaroTest;

namespace {

const std::string ESC = "\x1b";

// The stand-in installed under a sibling's exact file name, with its plan beside it.
class StandinTest : public ::testing::Test {
  protected:
    StandinTest() {
        dir.isolateEnvironment();
        setenv("VexaroModuleType", "Client", 1);
        // PlanFromTheEnvironmentAndHeartbeats sets this variable for the whole process, and the
        // children of a later test would inherit it.
        unsetenv("VEXARO_STANDIN_PLAN");
        Vexaro::Platform::Registry::createKey("HKEY_LOCAL_MACHINE", "SOFTWARE\\Vexaro\\Client");
    }

    std::string install(const std::string& name, const std::string& plan) {
        const std::string path = dir / name;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
        // return a string.
        EXPECT_EQ(::symlink(VEXARO_STANDIN, path.c_str()), 0);
        writeFile(path + ".plan", plan);
        return path;
    }

    // A child killed by a signal gives -1, which lies outside the 0 to 255 of real exit codes and
    // so matches no expected code.
    static int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

    TestDir dir;
};

TEST_F(StandinTest, PlaysACollectorUnderItsSiblingNameUntilAskedToStop) {
    // The receiver exists before the child starts, because the plan's reply and logmsg lines are
    // sent to it.
    Vexaro::MailSlot core(Vexaro::IPC::RECEIVER, "Vexaro_Core");
    const std::string exe = install("vexaro_HostPerf.exe", "record " + dir / "runs" + "\n" +
                                                               "job HostPerfJob\n"
                                                               "mailslot Vexaro_HostPerf " +
                                                               dir / "received" + "\n" + "data " +
                                                               dir / "out.dat" + " line one\\nline\\ttwo\n" +
                                                               "reply HOSTPERFDUMP\n"
                                                               "logmsg Vexaro\\x1cLOG\\x1cfrom the sibling\n"
                                                               "sigterm honour 7\n"
                                                               "ready " +
                                                               dir / "ready" +
                                                               "\n"
                                                               "stay\n");
    SpawnedChild child({exe, "-q", "two words"});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(eventually([&] { return ::access((dir / "ready").c_str(), F_OK) == 0; }));

    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(readFile(dir / "runs"), "pid=" + std::to_string(child.pid()) + "\tcwd=" + cwd + "\targ=" + exe +
                                          "\targ=-q\targ=two words\n");
    std::string job;
    EXPECT_EQ(Vexaro::SystemInfo::getString("JOB_HostPerfJob", job), 0);
    // On Linux the main thread's id equals the process id, so both fields hold the same number.
    EXPECT_EQ(job, "pid=" + std::to_string(child.pid()) + ";tid=" + std::to_string(child.pid()));
    EXPECT_EQ(readFile(dir / "out.dat"), "line one\nline\ttwo");

    std::list<std::string> lines;
    ASSERT_TRUE(eventually([&] {
        core.receive(lines);
        return lines.size() >= 2;
    }));
    EXPECT_EQ(lines.front(), "Vexaro" + ESC + "REPLY" + ESC + "HOSTPERFDUMP" + ESC + ESC);
    // The literal breaks after \x1c because the f of "from" is a hex digit and would be taken into
    // the escape.
    EXPECT_EQ(lines.back(), "Vexaro" + ESC + "LOGMSG" + ESC + ESC +
                                "Vexaro\x1cLOG\x1c"
                                "from the sibling" +
                                ESC);

    Vexaro::IPCClient toSibling("Vexaro_HostPerf");
    const std::string reconfig = Vexaro::IPCClient::line("COMMAND", "", "RECONFIG", "Vexaro_Core");
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(toSibling.sendLine(reconfig));
    ASSERT_TRUE(eventually([&] { return readFile(dir / "received") == reconfig + "\n" + reconfig + "\n"; }));
    // lines still holds the two earlier messages, so a size of 2 means that nothing was added.
    core.receive(lines);
    EXPECT_EQ(lines.size(), 2u);  // nothing answers a RECONFIG

    child.killGroup(SIGTERM);
    EXPECT_EQ(exitCode(child.wait()), 7);
}

TEST_F(StandinTest, IgnoresSigtermWhenToldAndKeepsServing) {
    const std::string exe =
        install("vexaro_progmeter.exe", "mailslot Vexaro_ProgMeter " + dir / "received" +
                                            "\nsigterm ignore 0\nready " + dir / "ready" + "\nstay\n");
    SpawnedChild child({exe});
    ASSERT_TRUE(eventually([&] { return ::access((dir / "ready").c_str(), F_OK) == 0; }));
    child.killGroup(SIGTERM);
    // The signal is pending before the first line arrives: once the second line
    // is recorded the stand-in has taken the signal and let it pass.
    Vexaro::IPCClient to("Vexaro_ProgMeter");
    ASSERT_TRUE(to.sendLine("first"));
    ASSERT_TRUE(eventually([&] { return readFile(dir / "received") == "first\n"; }));
    ASSERT_TRUE(to.sendLine("second"));
    ASSERT_TRUE(eventually([&] { return readFile(dir / "received") == "first\nsecond\n"; }));
    EXPECT_FALSE(processGone(child.pid()));
    child.killGroup(SIGKILL);
    const int status = child.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST_F(StandinTest, PlanOutcomes) {
    struct Case {
        const char* what;
        std::string plan;  // empty: no plan file
        int code;
    };
    // The first plan ends at exit 5 and never reaches exit 9. Code 64 answers both a missing plan
    // and one that cannot be understood.
    const Case cases[] = {
        {"chosen exit code", "exit 5\nexit 9\n", 5},
        {"a plan that runs out exits 0", "sleep 1\n", 0},
        {"no plan", "", 64},
        {"unknown action", "explode now\n", 64},
        {"missing argument", "exit\n", 64},
    };
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // A new name per case keeps an earlier plan from being found: "no plan" runs as
        // vexaro_sib2.exe, with no plan written beside it. install() would write one even when
        // empty.
        const std::string exe = dir / ("vexaro_sib" + std::to_string(n++) + ".exe");
        ASSERT_EQ(::symlink(VEXARO_STANDIN, exe.c_str()), 0);
        if (!k.plan.empty()) writeFile(exe + ".plan", k.plan);
        SpawnedChild child({exe});
        EXPECT_EQ(exitCode(child.wait()), k.code);
    }
}

// A summarizer that copies its input to its output: the arguments name the files.
TEST_F(StandinTest, CopiesTheFileOneArgumentNamesToTheFileAnotherNames) {
    // The numbers are argument positions, counted from 1 after the program name: 1 is the input, 2
    // the output, and the extra "5" is not used. Code 3 shows that the plan went on after the
    // copy.
    const std::string exe = install("vexaro_tallyroll.exe", "copy 1 2\nexit 3\n");
    // Spaces and quotes need no escaping, since the arguments go to posix_spawnp as an array and
    // pass no shell.
    const std::string in = dir / "in \"1\".dat";
    writeFile(in, std::string("a\0b\n", 4));
    {
        SpawnedChild child({exe, in, dir / "out.send", "5"});
        EXPECT_EQ(exitCode(child.wait()), 3);
    }
    EXPECT_EQ(readFile(dir / "out.send"), std::string("a\0b\n", 4));
    EXPECT_EQ(readFile(in), std::string("a\0b\n", 4));
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    // A failed copy ends the run with 70, so the plan's exit 3 is not reached. The second case
    // gives one argument, so position 2 names nothing.
    const Case cases[] = {
        {"missing input", {dir / "none.dat", dir / "x.send"}},
        {"no such argument", {in}},
        {"output not writable", {in, dir / "no/such/dir/x.send"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<std::string> argv{exe};
        argv.insert(argv.end(), k.args.begin(), k.args.end());
        SpawnedChild child(argv);
        EXPECT_EQ(exitCode(child.wait()), 70);
    }
    EXPECT_NE(::access((dir / "x.send").c_str(), F_OK), 0);
}

TEST_F(StandinTest, PlanFromTheEnvironmentAndHeartbeats) {
    writeFile(dir / "env.plan", "heartbeat " + dir / "hdf-old.tmp" + " at=1000\n" + "heartbeat " +
                                    dir / "hdf-HostPerf.tmp" + " 20\nready " + dir / "ready" + "\nstay\n");
    setenv("VEXARO_STANDIN_PLAN", (dir / "env.plan").c_str(), 1);
    const std::string exe = dir / "vexaro_HostPerf.exe";
    ASSERT_EQ(::symlink(VEXARO_STANDIN, exe.c_str()), 0);  // no plan beside it
    SpawnedChild child({exe});
    ASSERT_TRUE(eventually([&] { return ::access((dir / "ready").c_str(), F_OK) == 0; }));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "hdf-old.tmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000);
    // The live heartbeat keeps being rewritten.
    const std::string first = readFile(dir / "hdf-HostPerf.tmp");
    EXPECT_EQ(first.rfind("beat ", 0), 0u) << first;
    EXPECT_TRUE(eventually([&] { return readFile(dir / "hdf-HostPerf.tmp") != first; }));
}

}  // namespace

namespace {

// The configuration builder and the counter mapper of start-up.
class StartupStandinTest : public StandinTest {
  protected:
    StartupStandinTest() {
        // The path ends in '/', and the tests append names to it directly.
        install_ = dir / "inst/";
        std::filesystem::create_directories(install_ + "bin");
        EXPECT_EQ(Vexaro::SystemInfo::setString("InstallDir", install_), 0);
    }
    std::string install_;
};

TEST_F(StartupStandinTest, BuilderWritesAMainConfThatTheReaderTakesWhole) {
    const std::string tmpl = std::string(VEXARO_SOURCE_DIR) + "/conf/main.conf.template";
    const std::string exe = install_ + "bin/vexaro_setupcompiler.exe";
    ASSERT_EQ(::symlink(VEXARO_STANDIN, exe.c_str()), 0);
    writeFile(exe + ".plan", "define SERVER_PORT 40001\ndefine CLIENT_PORT 40002\nconf " + tmpl + "\n");
    {
        SpawnedChild child({exe});
        EXPECT_EQ(exitCode(child.wait()), 0);
    }
    const std::string conf = install_ + "Configuration/main.conf";
    VexaroTest::ReaderFixture f;
    f.reader().load(conf);
    EXPECT_TRUE(f.messages().empty());
    Vexaro::ConfReader& r = f.reader();
    std::string s;
    unsigned short port = 0;
    const struct {
        const char* key;
        std::string value;
    } dirs[] = {
        {"Vexaro.directories.root", install_},
        {"Vexaro.directories.bin", install_ + "bin/"},
        {"Vexaro.directories.conf", install_ + "Configuration/"},
        {"Vexaro.directories.log", install_ + "Log/"},
        {"Vexaro.directories.temp", install_ + "temp/"},
        {"Vexaro.directories.data", install_ + "data/"},
        {"Vexaro.directories.patches", install_ + "patches/"},
    };
    for (const auto& d : dirs) {
        std::string raw;
        EXPECT_EQ(r.getValue(d.key, "DirName", raw), 0) << d.key;
        // Only the start is compared, so a value may carry more text after the directory.
        EXPECT_EQ(raw.find(d.value), 0u) << d.key << ": " << raw;
    }
    EXPECT_EQ(r.getNetworkPort("protocol.network.server-port", port), 0);
    EXPECT_EQ(port, 40001);
    EXPECT_EQ(r.getNetworkPort("protocol.network.client-port", port), 0);
    EXPECT_EQ(port, 40002);
    EXPECT_EQ(r.getString("protocol.network.server-name", s, true, false), 0);
    EXPECT_EQ(s, "127.0.0.1");
    EXPECT_EQ(r.getFileName("jobs", s, false), 0);

    // A main.conf that exists is left alone; the plan's code is the exit code.
    writeFile(conf, "kept(String)=x{}");
    // Exit 5 shows that the plan ran past the conf line, and the unchanged text shows that conf
    // wrote nothing.
    writeFile(exe + ".plan", "conf " + tmpl + "\nexit 5\n");
    SpawnedChild again({exe});
    EXPECT_EQ(exitCode(again.wait()), 5);
    EXPECT_EQ(readFile(conf), "kept(String)=x{}");
}

TEST_F(StartupStandinTest, BuilderRefusesATemplateItCannotFill) {
    const std::string exe = install_ + "bin/vexaro_setupcompiler.exe";
    ASSERT_EQ(::symlink(VEXARO_STANDIN, exe.c_str()), 0);
    // No define gives NOT_DEFINED a value, so the build must fail and must not leave a half-filled
    // main.conf.
    writeFile(dir / "t", "a (String) = \"@NOT_DEFINED@\" { }\n");
    writeFile(exe + ".plan", "conf " + dir / "t" + "\n");
    SpawnedChild child({exe});
    EXPECT_NE(exitCode(child.wait()), 0);
    EXPECT_FALSE(std::filesystem::exists(install_ + "Configuration/main.conf"));
}

TEST_F(StartupStandinTest, MapperWritesAnEmptyIndexWhereItIsTold) {
    const std::string exe = install_ + "bin/vexaro_counterindex.exe";
    ASSERT_EQ(::symlink(VEXARO_STANDIN, exe.c_str()), 0);
    writeFile(exe + ".plan", "counterindex\n");
    const std::string quoted[] = {dir / "ctrndx", "\"" + dir / "q ctrndx" + "\""};
    for (const auto& arg : quoted) {
        SpawnedChild child({exe, arg});
        EXPECT_EQ(exitCode(child.wait()), 0);
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "ctrndx"));
    EXPECT_TRUE(std::filesystem::exists(dir / "q ctrndx"));
    // readFile also gives an empty string for a file that is not there, so the existence checks
    // above are needed.
    EXPECT_EQ(readFile(dir / "q ctrndx"), "");
}

}  // namespace
