// The real executable on a local installation: its command line, the unit it
// installs, the foreground service with its stop paths and state reports.
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>

#include "LocalInstall.h"
#include "common/IPC.h"
#include "common/MailSlot.h"
#include "support/FakeSyslogDaemon.h"
#include "support/FullFileSystem.h"
#include "support/MailslotLines.h"

using namespace VexaroTest;

namespace {

// A user the test is not (nobody).
constexpr uid_t OTHER_USER = 65534;

class ServiceTest : public LocalInstall {
  protected:
    static int countOf(const std::string& text, const std::string& part) {
        int n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }

    static bool stillRunning(SpawnedChild& child) {
        int status = 0;
        return ::waitpid(child.pid(), &status, WNOHANG) == 0;
    }

    // The stand-in central server, taking uploads into inbox, with its port
    // file and log under dir; serverPort follows it. Null when it never said
    // its port.
    std::unique_ptr<SpawnedChild> startCentral(const std::string& inbox) {
        const std::string portFile = dir / "central.port";
        std::filesystem::create_directories(inbox);
        auto central = std::make_unique<SpawnedChild>(std::vector<std::string>{
            VEXARO_CENTRAL, "--inbox", inbox, "--port-file", portFile, "--log", dir / "central.log"});
        if (!eventually([&] { return !readFile(portFile).empty(); })) return nullptr;
        serverPort = static_cast<unsigned short>(std::stoul(readFile(portFile)));
        return central;
    }

    // main.conf whose one job, LocalRun, runs the definition of that name at
    // once and then hourly.
    void writeLocalRunConfiguration() {
        writeConfiguration("", R"(    LocalRun () = "" {
        operation (JobDef) = "LocalRun" { }
        period (TimeSpan) = "P1H" { }
        jump-start (Bool) = "true" { }
    }
)");
    }

    // The time of the first log line holding text at or after offset `from`,
    // in seconds; -1 when there is none. Sets `at` past the line.
    std::time_t lineTime(const std::string& text, std::size_t& at) const {
        const std::string all = log();
        const std::size_t found = all.find(text, at);
        if (found == std::string::npos) return -1;
        const std::size_t begin =
            all.rfind('\n', found) == std::string::npos ? 0 : all.rfind('\n', found) + 1;
        at = found + text.size();
        const std::size_t end = all.find('\n', found);
        static const std::regex stamp(R"((\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}))");
        std::smatch m;
        const std::string line = all.substr(begin, end - begin);
        if (!std::regex_search(line, m, stamp)) return -1;
        std::tm tm{};
        if (::strptime(m.str(1).c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return -1;
        tm.tm_isdst = -1;
        return std::mktime(&tm);
    }
};

TEST_F(ServiceTest, InstallAndRemoveWriteAndDeleteTheUnit) {
    // A path with what systemd would expand or split, and a letter beyond ASCII.
    const std::string odd = dir / "we%ird $dir;\xc3\xa9";
    std::filesystem::create_directories(odd);
    const std::string exe = odd + "/vexaro-client";
    std::filesystem::copy_file(VEXARO_CLIENT, exe);
    const std::string unit = dir / "units/VexaroClient.service";

    SpawnedChild install({exe, "-install"});
    EXPECT_EQ(install.readLine(), "Vexaro Client installed.");
    EXPECT_EQ(exitCodeOf(install), 0);
    const std::string text = readFile(unit);
    EXPECT_NE(text.find("ExecStart=\"" + dir.path() + "/we%%ird $dir;\xc3\xa9/vexaro-client\"\n"), std::string::npos)
        << text;
    for (const char* key :
         {"Type=notify\n", "Restart=on-abnormal\n", "RestartSec=30\n", "StartLimitBurst=3\n",
          "StartLimitIntervalSec=300\n", "WantedBy=multi-user.target\n", "KillMode=process\n",
          "Documentation=file:/usr/share/doc/vexaro-client/operating.md\n",
          "EnvironmentFile=-/etc/default/VexaroClient\n", "ExecReload=/bin/kill -HUP $MAINPID\n",
          "TimeoutStartSec=900\n", "ProtectKernelTunables=yes\n", "ProtectKernelModules=yes\n",
          "ProtectControlGroups=yes\n", "ProtectClock=yes\n", "RestrictRealtime=yes\n",
          "RestrictSUIDSGID=yes\n", "LockPersonality=yes\n",
          // The service manager makes the runtime directory for the unit's user and keeps it.
          "RuntimeDirectory=vexaro\n", "RuntimeDirectoryMode=0700\n", "RuntimeDirectoryPreserve=yes\n",
          "Environment=VEXARO_RUNTIME_DIR=/run/vexaro\n", "After=time-sync.target\n"}) {
        EXPECT_NE(text.find(key), std::string::npos) << key;
    }
    // Ordered after the clock's synchronisation, without waiting for it.
    EXPECT_EQ(text.find("Wants=time-sync"), std::string::npos);
    EXPECT_EQ(text.find("Requires=time-sync"), std::string::npos);
    if (std::system("command -v systemd-analyze >/dev/null 2>&1") == 0) {
        const std::string verify =
            "systemd-analyze verify --man=no '" + unit + "' >" + dir / "verify.out" + " 2>&1";
        EXPECT_EQ(std::system(verify.c_str()), 0) << readFile(dir / "verify.out");
    } else {
        std::puts("systemd-analyze is not installed: the unit was not verified");
    }

    SpawnedChild remove({exe, "/REMOVE"});
    EXPECT_EQ(remove.readLine(), "Vexaro Client removed.");
    EXPECT_EQ(exitCodeOf(remove), 0);
    EXPECT_FALSE(std::filesystem::exists(unit));

    SpawnedChild again({exe, "-remove"});
    EXPECT_EQ(again.readLine().rfind("OpenService failed - ", 0), 0u);
    EXPECT_EQ(exitCodeOf(again), 1) << "a failed removal is no success";
}

// The drop-in the guide writes for User= goes with the unit: left behind, a
// later -install meant for root would run as that user again. Another drop-in
// of the operator's stays, and so does its folder.
TEST_F(ServiceTest, RemoveTakesTheGuidesUserDropInWithTheUnit) {
    // Where the guide's step writes it, below the unit directory.
    const std::string guide = readFile(std::string(VEXARO_SOURCE_DIR) + "/docs/operating.md");
    std::smatch written;
    ASSERT_TRUE(std::regex_search(guide, written, std::regex(R"(User=vexaro[^\n]*/etc/systemd/system/(\S+\.service\.d/\S+))")))
        << "the guide writes no User= drop-in";
    const std::string dropIn = dir / "units/" + written[1].str();
    const std::string folder = dropIn.substr(0, dropIn.rfind('/'));
    for (const bool another : {false, true}) {
        SCOPED_TRACE(another ? "beside another drop-in" : "alone");
        SpawnedChild install({VEXARO_CLIENT, "-install"});
        EXPECT_EQ(install.readLine(), "Vexaro Client installed.");
        ASSERT_EQ(exitCodeOf(install), 0);
        std::filesystem::create_directories(folder);
        writeFile(dropIn, "[Service]\nUser=vexaro\n");
        if (another) writeFile(folder + "/limits.conf", "[Service]\nLimitNOFILE=4096\n");

        SpawnedChild remove({VEXARO_CLIENT, "-remove"});
        EXPECT_EQ(remove.readLine(), "Vexaro Client removed.");
        EXPECT_EQ(exitCodeOf(remove), 0);
        EXPECT_FALSE(std::filesystem::exists(dir / "units/VexaroClient.service"));
        EXPECT_FALSE(std::filesystem::exists(dropIn));
        EXPECT_EQ(std::filesystem::exists(folder), another);
        EXPECT_EQ(std::filesystem::exists(folder + "/limits.conf"), another);
    }
}

TEST_F(ServiceTest, AFailedInstallExitsNonZeroAndLeavesNoUnit) {
    // Paths that ExecStart= cannot carry as written: systemd refuses quotes,
    // backslashes and lines that are not UTF-8, and rewrites "${" and "$$".
    for (const char* name :
         {"back\\slash", "double\"quote", "single'quote", "dollar${brace}", "two$$dollars", "not\xffutf8"}) {
        SCOPED_TRACE(name);
        std::filesystem::create_directories(dir / name);
        const std::string exe = dir / name + "/vexaro-client";
        std::filesystem::copy_file(VEXARO_CLIENT, exe);
        SpawnedChild install({exe, "-install"});
        const std::string said = install.readLine();
        EXPECT_EQ(said.rfind("CreateService failed - ", 0), 0u) << said;
        EXPECT_TRUE(said.ends_with(": " + exe)) << said;
        EXPECT_EQ(exitCodeOf(install), 1);
        EXPECT_TRUE(std::filesystem::is_empty(dir / "units"));
    }
    setenv("VEXARO_UNIT_DIR", (dir / "no/such/dir").c_str(), 1);
    SpawnedChild install({VEXARO_CLIENT, "-install"});
    EXPECT_EQ(install.readLine().rfind("CreateService failed - No such file or directory", 0), 0u);
    EXPECT_EQ(exitCodeOf(install), 1);
}

TEST_F(ServiceTest, TheCommandLineNeverStartsTheServiceByMistake) {
    // A configuration the service could run with: a start would show.
    writeConfiguration();
    const std::string usage =
        "Vexaro Client -install         to install the service\n"
        "Vexaro Client -remove          to remove the service\n"
        "Vexaro Client -help            to show this text\n"
        "Vexaro Client -version         to show the version\n"
        "Vexaro Client                  without an argument runs the service in the foreground\n";
    const std::string version = std::string("Vexaro Client ") + VEXARO_PROJECT_VERSION + "\n";
    const std::string installed = "Vexaro Client installed.\n";
    const struct {
        const char* argument;
        int exitCode;
        const std::string& out;
        const std::string& err;
        bool installs;
    } cases[] = {
        {"/INSTALL", 0, installed, "", true},  {"-Install", 0, installed, "", true},
        {"-install", 0, installed, "", true},  {"-h", 0, usage, "", false},
        {"-HELP", 0, usage, "", false},        {"--help", 0, usage, "", false},
        {"/h", 0, usage, "", false},           {"/Help", 0, usage, "", false},
        {"/?", 0, usage, "", false},           {"-version", 0, version, "", false},
        {"--VERSION", 0, version, "", false},  {"/version", 0, version, "", false},
        {"install", 2, "", usage, false},      {"--install", 2, "", usage, false},
        {"-x", 2, "", usage, false},           {"help", 2, "", usage, false},
        {"--help=all", 2, "", usage, false},   {"", 2, "", usage, false},
    };
    const std::string unit = dir / "units/VexaroClient.service";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("argument \"") + c.argument + "\"");
        std::filesystem::remove(unit);
        std::filesystem::remove(dir / "stderr");
        // Only the first argument counts.
        SpawnedChild child({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"" + dir / "stderr" + "\"", VEXARO_CLIENT,
                            c.argument, "-install"});
        std::string out;
        for (std::string line = child.readLine(); !line.empty(); line = child.readLine()) out += line + "\n";
        EXPECT_EQ(exitCodeOf(child), c.exitCode);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(readFile(dir / "stderr"), c.err);
        EXPECT_EQ(std::filesystem::exists(unit), c.installs);
        // The service never ran: no Core ever wrote its log.
        EXPECT_FALSE(std::filesystem::exists(install + "Log/VexaroDebug.log"));
    }
}

// What runServiceCapturingStderr gives for a service that did not end in
// SERVICE_END_MS (a start that hangs, or one that was not refused); it is killed.
constexpr int NOT_ENDED = -2;
constexpr int SERVICE_END_MS = 30000;

// Runs the executable without arguments, its standard error into a file of
// the test directory, started through the launcher's words; the exit code,
// -1 for a signal.
int runServiceCapturingStderr(const std::string& errFile, const std::vector<std::string>& launcher = {}) {
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" 2>\"" + errFile + "\"", "sh"};
    argv.insert(argv.end(), launcher.begin(), launcher.end());
    argv.push_back(VEXARO_CLIENT);
    SpawnedChild child(argv);
    const int pidfd = child.openPidfd();
    pollfd ended{pidfd, POLLIN, 0};
    int ready = -1;
    while (pidfd >= 0 && (ready = ::poll(&ended, 1, SERVICE_END_MS)) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0) ::close(pidfd);
    // The child's destructor kills it.
    if (ready != 1) return NOT_ENDED;
    const int status = child.wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The words that start a program as a user that is not root (OTHER_USER),
// which the test's directory lets through: for a service that meets what a
// run as root left behind. Nothing where this test cannot start one (not
// root, no setpriv, an executable or a directory that user cannot reach).
std::optional<std::vector<std::string>> otherUserLauncher(const TestDir& dir) {
    if (::geteuid() != 0) return std::nullopt;
    const std::string id = std::to_string(OTHER_USER);
    const std::vector<std::string> launcher{"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    std::string command;
    for (const std::string& word : launcher) command += word + " ";
    command += "sh -c 'test -x \"$0\" && exec \"$1\" --version' '" + dir.path() + "' '" + VEXARO_CLIENT +
               "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    return launcher;
}

// Every path below root, not following links; empty for none.
std::vector<std::string> treeOf(const std::string& root) {
    std::vector<std::string> paths;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
        paths.push_back(it->path().string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Hands a tree to a user (a service's installation made by root).
void handTree(const std::string& root, uid_t user) {
    ASSERT_EQ(::lchown(root.c_str(), user, user), 0) << root;
    for (const std::string& path : treeOf(root)) ASSERT_EQ(::lchown(path.c_str(), user, user), 0) << path;
}

// The words that start a program for which a file's permission bits hold:
// none for a user, and for root setpriv without the capabilities that pass
// them over (a service run with User= meets them the same way). Nothing when
// this system cannot do that; probed on two files in dir.
std::optional<std::vector<std::string>> permissionsHoldLauncher(const TestDir& dir) {
    std::vector<std::string> launcher;
    if (::geteuid() == 0) {
        launcher = {"setpriv", "--bounding-set=-dac_override,-dac_read_search",
                    "--inh-caps=-dac_override,-dac_read_search"};
    }
    const std::string open = dir / "probe.open";
    const std::string shut = dir / "probe.shut";
    writeFile(open, "x");
    writeFile(shut, "x");
    std::filesystem::permissions(shut, std::filesystem::perms::none);
    const auto reads = [&](const std::string& file) {
        std::string command;
        for (const std::string& word : launcher) command += word + " ";
        return std::system((command + "cat '" + file + "' >/dev/null 2>&1").c_str()) == 0;
    };
    const bool holds = reads(open) && !reads(shut);
    std::filesystem::remove(open);
    std::filesystem::remove(shut);
    if (!holds) return std::nullopt;
    return launcher;
}

// Whether the start-up log ends, after the engine's teardown, with the line.
::testing::AssertionResult logEndsWith(const std::string& text, const std::string& line) {
    const std::size_t reason = text.rfind(line);
    if (reason == std::string::npos) return ::testing::AssertionFailure() << "no \"" << line << "\" in:\n" << text;
    const std::size_t teardown = text.rfind("LoggerBase: Terminated.");
    if (teardown == std::string::npos || reason < teardown) {
        return ::testing::AssertionFailure() << "the reason is not after the teardown:\n" << text;
    }
    const std::size_t end = text.find('\n', reason);
    const std::size_t next = end == std::string::npos ? end : text.find_first_not_of("\r\n", end);
    if (next == std::string::npos || text.compare(next, 16, "Closing log file") != 0) {
        return ::testing::AssertionFailure() << "the reason is not the last line:\n" << text;
    }
    return ::testing::AssertionSuccess();
}

TEST_F(ServiceTest, AStartThatCannotProceedSaysWhyOnStandardErrorAndInTheSystemLog) {
    const std::string store = dir / "registry";
    const std::string key = store + "/HKEY_LOCAL_MACHINE/SOFTWARE/Vexaro/Client";
    const std::string mainConf = confDir + "main.conf";
    const std::string installLog = install + "Log/VexaroDebug.log";
    // Without an install directory the start-up log goes to the runtime directory, never to "/".
    const std::string runtimeLog = dir / "run/log/VexaroDebug.log";
    // Runtime directories of the cases that need one of their own.
    const std::string openRun = dir / "open-run";
    const std::string foreignRun = dir / "foreign-run";
    const std::string lockedRun = dir / "locked-run";
    const std::string groupRun = dir / "group-run";
    const std::string linkRun = dir / "link-run";
    const std::string shutRun = dir / "shut-run";
    const std::string folderRun = dir / "folder-run";
    const std::string xdgRun = dir / "xdg/vexaro";
    // Made afresh for each case that uses it.
    const auto runtimeDirectory = [](const std::string& path) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        setenv("VEXARO_RUNTIME_DIR", path.c_str(), 1);
    };
    // A folder of the runtime directory, with its mode and owner.
    const auto folder = [](const std::string& path, mode_t mode, uid_t owner) {
        std::filesystem::create_directories(path);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    };
    // A file of root's (the test's user's) in a folder of the runtime directory.
    const auto rootsFile = [](const std::string& path, mode_t mode) {
        writeFile(path, "");
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    };
    // What a reason about another user's part of the runtime directory asks for.
    const auto handOver = [](uid_t user, const std::string& run) {
        const struct passwd* account = ::getpwuid(user);
        const std::string name = account != nullptr ? account->pw_name : std::to_string(user);
        return "; hand the whole runtime directory to the service's user: chown -R " + name + " " + run;
    };
    // main.conf as the builder would leave it, starting with these lines.
    const auto writeMainConf = [&](const std::string& head) {
        installSibling("vexaro_setupcompiler.exe", "exit 0\n");
        writeFile(mainConf, head + R"(Vexaro () = "" {
    directories () = "" {
        root (DirName) = ")" + install + R"(" { }
    }
}
)");
    };
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::string reason;
        // The log that ends with the reason; none when the start must make none.
        std::string log;
        // Needs a file's permission bits to hold for the service, even as root.
        bool permissionsHold = false;
        // What else that log holds.
        std::string logged = "";
        // Needs root, to give a directory to another user.
        bool asRoot = false;
        // The reason is the system log's first datagram: nothing before it
        // complains of what follows from it (a value the start could not write).
        bool first = false;
        // The service runs as OTHER_USER, the installation handed to it; the
        // runtime directory the case makes is that user's.
        bool asOtherUser = false;
    } cases[] = {
        {"no registry store", [&] { setenv("VEXARO_REGISTRY", (dir / "no-store").c_str(), 1); },
         "the registry store " + dir / "no-store" + " does not exist (VEXARO_REGISTRY)", runtimeLog, false,
         "", false, true},
        // Made by root, then run with User=: the key and the system's words,
        // never "the start-up failed (0.16)".
        {"a registry key the service cannot write",
         [&] {
             std::filesystem::permissions(
                 key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
         },
         "the registry key " + key + " cannot be written (Permission denied)", installLog, true, "", false,
         true},
        {"no InstallDir", [&] { std::filesystem::remove(key + "/InstallDir.sz"); },
         "the registry value InstallDir under " + store +
             "/HKEY_LOCAL_MACHINE/SOFTWARE/Vexaro/Client is missing or empty",
         runtimeLog},
        {"InstallDir pointing nowhere",
         [&] { ASSERT_EQ(Vexaro::SystemInfo::setString("InstallDir", dir / "nowhere/"), 0); },
         "the install directory " + dir / "nowhere/" + " (registry value InstallDir) does not exist", ""},
        // The program and the system's words, not only the code of the CRITICAL line.
        {"no configuration builder",
         [&] { std::filesystem::remove(install + "bin/vexaro_setupcompiler.exe"); },
         "the configuration builder " + install +
             "bin/vexaro_setupcompiler.exe cannot be started (No such file "
             "or directory); see " +
             installLog,
         installLog},
        {"a configuration builder that never ends",
         [&] {
             setenv("VEXARO_SIBLING_TIMEOUT", "1", 1);
             installSibling("vexaro_setupcompiler.exe", "sleep 600000\n");
         },
         "the configuration builder " + install +
             "bin/vexaro_setupcompiler.exe did not end within 1 s and was "
             "killed; see " +
             installLog,
         installLog},
        // The first start does not run on without its configuration: not one
        // of the directories it needs is configured.
        {"main.conf never written", [&] { installSibling("vexaro_setupcompiler.exe", "exit 0\n"); },
         "the configuration file " + mainConf + " cannot be read (No such file or directory)", installLog},
        // What the reader found, never the directories it could not look for.
        {"main.conf that cannot be opened",
         [&] {
             writeMainConf("");
             std::filesystem::permissions(mainConf, std::filesystem::perms::none);
         },
         "the configuration file " + mainConf + " cannot be read (Permission denied)", installLog, true,
         // The system's words go into the trace's detail; the code keeps its own text. A
         // parameter's line breaks are printed escaped.
         "File: File cannot be opened. (Code: 60.5)\\r\\n  >  (" + mainConf + " (Permission denied))"},
        {"a syntax error on line 1", [&] { writeMainConf("Vexaro () \"\" {\n}\n"); },
         "the configuration file " + mainConf +
             " has a syntax error on line 1 in the entry \"Vexaro\": Missing '='.",
         installLog},
        // The reader takes the comment for an entry's name and stops at the next word.
        {"a comment above the first entry", [&] { writeMainConf("# written by hand\n"); },
         "the configuration file " + mainConf +
             " has a syntax error on line 2 in the entry \"# written by hand\": Missing '('.",
         installLog},
        // The settings would fall back to a shared key: the line names the one the guide documents.
        {"a store without the service's key",
         [&] { std::filesystem::remove_all(store + "/HKEY_LOCAL_MACHINE"); },
         "the registry value InstallDir under " + store +
             "/HKEY_LOCAL_MACHINE/SOFTWARE/Vexaro/Client is missing or empty",
         runtimeLog, false, "", false, true},
        // Runtime directories the mailslot refuses: the start refuses them
        // too, rather than run deaf to local commands, and makes nothing there.
        {"a runtime directory writable by others",
         [&] {
             runtimeDirectory(openRun);
             std::filesystem::permissions(openRun, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
         },
         "the runtime directory " + openRun + " is writable by others (VEXARO_RUNTIME_DIR)", ""},
        {"a runtime directory of another user",
         [&] {
             runtimeDirectory(foreignRun);
             ASSERT_EQ(::chown(foreignRun.c_str(), OTHER_USER, OTHER_USER), 0);
         },
         "the runtime directory " + foreignRun + " is owned by another user (VEXARO_RUNTIME_DIR)" +
             handOver(::geteuid(), foreignRun),
         "", false,
         "", true},
        // A root run's lock file, met by a service without root's file
        // permissions: no other instance holds it.
        {"a lock that cannot be opened",
         [&] {
             runtimeDirectory(lockedRun);
             std::filesystem::create_directories(lockedRun + "/lock");
             writeFile(lockedRun + "/lock/VexaroService.lock", "");
             std::filesystem::permissions(lockedRun + "/lock/VexaroService.lock", std::filesystem::perms::none);
         },
         "the lock " + lockedRun + "/lock/VexaroService.lock cannot be opened (Permission denied)", "", true},
        // The guide asks for 0700: the group's members could tamper as others could.
        {"a runtime directory writable by its group",
         [&] {
             runtimeDirectory(groupRun);
             std::filesystem::permissions(
                 groupRun, std::filesystem::perms::owner_all | std::filesystem::perms::group_all);
         },
         "the runtime directory " + groupRun + " is writable by its group (VEXARO_RUNTIME_DIR)", ""},
        {"a runtime directory that is a symbolic link",
         [&] {
             runtimeDirectory(dir / "linked-run");
             std::filesystem::remove_all(linkRun);
             std::filesystem::create_directory_symlink(dir / "linked-run", linkRun);
             setenv("VEXARO_RUNTIME_DIR", linkRun.c_str(), 1);
         },
         "the runtime directory " + linkRun + " cannot be used (a symbolic link) (VEXARO_RUNTIME_DIR)", ""},
        {"a runtime directory the service cannot write",
         [&] {
             runtimeDirectory(shutRun);
             std::filesystem::permissions(
                 shutRun, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
         },
         "the runtime directory " + shutRun + " cannot be used (Permission denied) (VEXARO_RUNTIME_DIR)", "",
         true},
        // Folders of a usable runtime directory, each checked before anything is made there.
        {"a lock folder that is a symbolic link",
         [&] {
             runtimeDirectory(folderRun);
             std::filesystem::create_directories(dir / "elsewhere");
             std::filesystem::create_directory_symlink(dir / "elsewhere", folderRun + "/lock");
         },
         "the runtime directory's folder " + folderRun + "/lock cannot be used (a symbolic link)", ""},
        {"a mailslot folder writable by others",
         [&] {
             runtimeDirectory(folderRun);
             folder(folderRun + "/mailslot", 0777, ::geteuid());
         },
         "the runtime directory's folder " + folderRun + "/mailslot cannot be used (writable by others)", ""},
        {"a log folder writable by its group",
         [&] {
             runtimeDirectory(folderRun);
             folder(folderRun + "/log", 0770, ::geteuid());
         },
         "the runtime directory's folder " + folderRun + "/log cannot be used (writable by its group)", ""},
        {"a lock folder of another user shared through its group",
         [&] {
             runtimeDirectory(folderRun);
             folder(folderRun + "/lock", 0770, OTHER_USER);
         },
         "the runtime directory's folder " + folderRun + "/lock cannot be used (owned by another user)" +
             handOver(::geteuid(), folderRun),
         "", false, "", true},
        // What a run as root leaves for a service with User=: root's folders
        // are another user's. A mailslot folder it cannot use would have the
        // Core restart for good; a lock folder it cannot make locks in would
        // hold every log line for seconds.
        {"root's mailslot folder met by a service that is not root",
         [&] {
             runtimeDirectory(folderRun);
             folder(folderRun, 0700, OTHER_USER);
             folder(folderRun + "/mailslot", 0700, 0);
         },
         "the runtime directory's folder " + folderRun + "/mailslot cannot be used (owned by another user)" +
             handOver(OTHER_USER, folderRun),
         "", false, "", false, false, true},
        {"root's lock folder holding the lock file of a service that is not root",
         [&] {
             runtimeDirectory(folderRun);
             folder(folderRun, 0700, OTHER_USER);
             folder(folderRun + "/lock", 0755, 0);
             writeFile(folderRun + "/lock/VexaroService.lock", "");
             ASSERT_EQ(::chown((folderRun + "/lock/VexaroService.lock").c_str(), OTHER_USER, OTHER_USER), 0);
         },
         "the runtime directory's folder " + folderRun + "/lock cannot be used (owned by another user)" +
             handOver(OTHER_USER, folderRun),
         "", false, "", false, false, true},
        {"root's log folder met by a service that is not root",
         [&] {
             runtimeDirectory(folderRun);
             folder(folderRun, 0700, OTHER_USER);
             folder(folderRun + "/log", 0755, 0);
         },
         "the runtime directory's folder " + folderRun + "/log cannot be used (owned by another user)" +
             handOver(OTHER_USER, folderRun),
         "", false, "", false, false, true},
        // A tree handed over folder by folder, as each reason named one: root's
        // lock files stay inside, and each log line would wait for its lock.
        // Refused at once, naming the first such file.
        {"root's lock files in folders handed over one by one",
         [&] {
             runtimeDirectory(folderRun);
             folder(folderRun, 0700, OTHER_USER);
             folder(folderRun + "/lock", 0700, OTHER_USER);
             folder(folderRun + "/mailslot", 0700, OTHER_USER);
             for (const char* name : {"VexaroDebug.log.lock", "EventLog.lock", "vexaro.log.lock"})
                 rootsFile(folderRun + "/lock/" + name, 0600);
             rootsFile(folderRun + "/mailslot/vexaro_core.lock", 0600);
         },
         "the runtime directory's file " + folderRun +
             "/lock/EventLog.lock is another user's and cannot be opened (Permission denied)" +
             handOver(OTHER_USER, folderRun),
         "", false, "", false, false, true},
        {"root's mailslot lock file in a mailslot folder handed over",
         [&] {
             runtimeDirectory(folderRun);
             folder(folderRun, 0700, OTHER_USER);
             folder(folderRun + "/mailslot", 0700, OTHER_USER);
             rootsFile(folderRun + "/mailslot/vexaro_core.lock", 0600);
         },
         "the runtime directory's file " + folderRun +
             "/mailslot/vexaro_core.lock is another user's and cannot be opened (Permission denied)" +
             handOver(OTHER_USER, folderRun),
         "", false, "", false, false, true},
        // Readable is not enough: the log's writer appends to it.
        {"root's start-up log in a log folder handed over",
         [&] {
             runtimeDirectory(folderRun);
             folder(folderRun, 0700, OTHER_USER);
             folder(folderRun + "/log", 0700, OTHER_USER);
             rootsFile(folderRun + "/log/VexaroDebug.log", 0644);
         },
         "the runtime directory's file " + folderRun +
             "/log/VexaroDebug.log is another user's and cannot be opened (Permission denied)" +
             handOver(OTHER_USER, folderRun),
         "", false, "", false, false, true},
        // The reason says where the directory came from when the variable is not set.
        {"a runtime directory under XDG_RUNTIME_DIR writable by its group",
         [&] {
             unsetenv("VEXARO_RUNTIME_DIR");
             setenv("XDG_RUNTIME_DIR", (dir / "xdg").c_str(), 1);
             folder(xdgRun, 0770, OTHER_USER);
         },
         "the runtime directory " + xdgRun +
             " is writable by its group (XDG_RUNTIME_DIR/vexaro; VEXARO_RUNTIME_DIR is not set)",
         "", false, "", false, false, true},
    };
    const auto permissionsHold = permissionsHoldLauncher(dir);
    // The other user passes through the test's directory to its installation.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    const auto otherUser = otherUserLauncher(dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.permissionsHold && !permissionsHold) {
            std::printf("skipped \"%s\": this system cannot start the service so that a file's permission bits "
                        "hold for it (root without setpriv or CAP_SETPCAP)\n",
                        c.name);
            continue;
        }
        if (c.asRoot && ::geteuid() != 0) {
            std::printf("skipped \"%s\": only root can give a directory to another user\n", c.name);
            continue;
        }
        if (c.asOtherUser && !otherUser) {
            std::printf(
                "skipped \"%s\": this system cannot start the service as another user than root (not "
                "root, no setpriv, or that user cannot reach the executable or the test's directory)\n",
                c.name);
            continue;
        }
        setenv("VEXARO_REGISTRY", store.c_str(), 1);
        setenv("VEXARO_RUNTIME_DIR", (dir / "run").c_str(), 1);
        unsetenv("XDG_RUNTIME_DIR");
        unsetenv("VEXARO_SIBLING_TIMEOUT");
        if (std::filesystem::exists(key))
            std::filesystem::permissions(key, std::filesystem::perms::owner_all);
        Vexaro::Platform::Registry::createKey("HKEY_LOCAL_MACHINE", "SOFTWARE\\Vexaro\\Client");
        ASSERT_EQ(Vexaro::SystemInfo::setString("InstallDir", install), 0);
        writeConfiguration();
        std::filesystem::remove(mainConf);
        std::filesystem::remove(installLog);
        std::filesystem::remove(runtimeLog);
        c.arrange();
        if (c.asOtherUser) {
            handTree(store, OTHER_USER);
            handTree(install, OTHER_USER);
        }
        FakeSyslogDaemon daemon(dir / "syslog.sock");
        ASSERT_TRUE(daemon.bound());
        ASSERT_EQ(::chmod((dir / "syslog.sock").c_str(), 0666), 0);
        // A start the runtime directory refuses makes nothing there.
        const char* const variable = std::getenv("VEXARO_RUNTIME_DIR");
        const std::string runtime = variable != nullptr ? variable : xdgRun;
        const std::vector<std::string> before = treeOf(runtime);
        std::vector<std::string> launcher;
        if (c.permissionsHold) launcher = *permissionsHold;
        if (c.asOtherUser) launcher = *otherUser;
        EXPECT_EQ(runServiceCapturingStderr(dir / "stderr", launcher), 1);
        if (c.asOtherUser) {
            handTree(store, 0);
            handTree(install, 0);
        }
        if (c.reason.rfind("the runtime directory", 0) == 0) {
            EXPECT_EQ(treeOf(runtime), before);
        }
        const std::string line = "Vexaro Client cannot start: " + c.reason;
        EXPECT_NE(readFile(dir / "stderr").find(line + "\n"), std::string::npos) << readFile(dir / "stderr");
        bool logged = false;
        for (bool firstDatagram = true; !logged && daemon.pending(); firstDatagram = false) {
            const auto datagram = daemon.receive();
            logged = datagram && FakeSyslogDaemon::message(*datagram) == line;
            if (c.first && firstDatagram && datagram) {
                EXPECT_EQ(FakeSyslogDaemon::message(*datagram), line)
                    << "the first datagram is not the reason";
            }
            // Every start-up error that reached the system log is readable.
            if (datagram) {
                EXPECT_EQ(datagram->find("(Message not found.)"), std::string::npos) << *datagram;
            }
        }
        EXPECT_TRUE(logged) << line;
        // The start-up log, wherever it is, ends with the reason as well.
        if (!c.log.empty()) {
            EXPECT_TRUE(logEndsWith(readFile(c.log), line));
            EXPECT_NE(readFile(c.log).find(c.logged), std::string::npos) << c.logged;
        } else {
            EXPECT_FALSE(std::filesystem::exists(installLog));
            EXPECT_FALSE(std::filesystem::exists(runtimeLog));
        }
    }
    setenv("VEXARO_REGISTRY", store.c_str(), 1);
    setenv("VEXARO_RUNTIME_DIR", (dir / "run").c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("VEXARO_SIBLING_TIMEOUT");
    // Nothing was made in a runtime directory the start refused.
    for (const std::string& refused : {openRun, foreignRun}) {
        EXPECT_FALSE(std::filesystem::exists(refused + "/lock")) << refused;
    }
}

// The texts of every datagram the daemon holds now.
std::vector<std::string> received(FakeSyslogDaemon& daemon) {
    std::vector<std::string> texts;
    while (daemon.pending()) {
        if (const auto datagram = daemon.receive()) texts.push_back(FakeSyslogDaemon::message(*datagram));
    }
    return texts;
}

// A registry store, key or value the service's user cannot enter or read is
// named with the folder (or file) that stopped the look and the system's
// words, never as one that does not exist or is missing; so is a folder above
// the store or the install directory. Each case is a folder or file made
// unreadable or unsearchable, the test's own (the service meets its bits).
TEST_F(ServiceTest, AStoreKeyOrValueTheServiceCannotReadIsNamedWithWhatStoppedTheLook) {
    const auto permissionsHold = permissionsHoldLauncher(dir);
    if (!permissionsHold) {
        GTEST_SKIP() << "this system cannot start the service so that a file's permission bits hold for it "
                        "(root without setpriv or CAP_SETPCAP)";
    }
    writeConfiguration();
    const std::string store = dir / "registry";
    const std::string hive = store + "/HKEY_LOCAL_MACHINE";
    const std::string key = hive + "/SOFTWARE/Vexaro/Client";
    // A store of its own below a folder that is shut, and an install
    // directory likewise.
    const std::string above = dir / "above";
    const std::string aboveStore = above + "/registry";
    std::filesystem::create_directories(aboveStore);
    std::filesystem::copy(hive, aboveStore + "/HKEY_LOCAL_MACHINE", std::filesystem::copy_options::recursive);
    const std::string hidden = dir / "hidden";
    std::filesystem::create_directories(hidden + "/inst");
    const std::string runtimeLog = dir / "run/log/VexaroDebug.log";
    const auto shut = std::filesystem::perms::none;
    const auto readOnly = std::filesystem::perms::owner_read;
    const struct {
        const char* name;
        std::string path;
        std::filesystem::perms mode;
        std::string reason;
        std::string storeDir = "";
        std::string installDir = "";
    } cases[] = {
        {"the store's folder", store, shut,
         "the registry store " + store + " cannot be entered (Permission denied) (VEXARO_REGISTRY)"},
        {"a folder above the store", above, shut,
         "the registry store " + aboveStore + " cannot be reached: " + above +
             " cannot be entered (Permission denied) (VEXARO_REGISTRY)",
         aboveStore},
        {"HKEY_LOCAL_MACHINE", hive, shut, "the registry key " + hive + " cannot be entered (Permission denied)"},
        {"the key", key, shut, "the registry key " + key + " cannot be entered (Permission denied)"},
        {"the key, readable but not searchable", key, readOnly,
         "the registry key " + key + " cannot be entered (Permission denied)"},
        {"InstallDir's file", key + "/InstallDir.sz", shut,
         "the registry value InstallDir in " + key + "/InstallDir.sz cannot be read (Permission denied)"},
        {"a folder above the install directory", hidden, shut,
         "the install directory " + hidden + "/inst/ (registry value InstallDir) cannot be reached: " + hidden +
             " cannot be entered (Permission denied)",
         "", hidden + "/inst/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("VEXARO_REGISTRY", (c.storeDir.empty() ? store : c.storeDir).c_str(), 1);
        ASSERT_EQ(Vexaro::SystemInfo::setString("InstallDir", c.installDir.empty() ? install : c.installDir), 0);
        std::filesystem::remove(runtimeLog);
        const std::filesystem::perms open = std::filesystem::status(c.path).permissions();
        std::filesystem::permissions(c.path, c.mode);
        FakeSyslogDaemon daemon(dir / "syslog.sock");
        ASSERT_TRUE(daemon.bound());
        ASSERT_EQ(::chmod((dir / "syslog.sock").c_str(), 0666), 0);
        EXPECT_EQ(runServiceCapturingStderr(dir / "stderr", *permissionsHold), 1);
        std::filesystem::permissions(c.path, open);

        const std::string line = "Vexaro Client cannot start: " + c.reason;
        const std::string err = readFile(dir / "stderr");
        EXPECT_NE(err.find(line + "\n"), std::string::npos) << err;
        for (const char* wrong : {"does not exist", "missing"}) EXPECT_EQ(err.find(wrong), std::string::npos) << err;
        const std::vector<std::string> texts = received(daemon);
        EXPECT_EQ(std::count(texts.begin(), texts.end(), line), 1) << ::testing::PrintToString(texts);
        // Without InstallDir the start-up log is the runtime directory's; an
        // install directory that cannot be reached makes none.
        if (c.installDir.empty()) {
            EXPECT_TRUE(logEndsWith(readFile(runtimeLog), line));
        } else {
            EXPECT_FALSE(std::filesystem::exists(runtimeLog));
        }
    }
}

TEST_F(ServiceTest, AStartWithoutARegistryStoreLeavesNoStoreBehind) {
    writeConfiguration();
    const std::string missing = dir / "no-store";
    setenv("VEXARO_REGISTRY", missing.c_str(), 1);
    const std::string line =
        "Vexaro Client cannot start: the registry store " + missing + " does not exist (VEXARO_REGISTRY)\n";
    // The second start finds what the first found.
    for (const int start : {1, 2}) {
        SCOPED_TRACE(start);
        EXPECT_EQ(runServiceCapturingStderr(dir / "stderr"), 1);
        EXPECT_NE(readFile(dir / "stderr").find(line), std::string::npos) << readFile(dir / "stderr");
        EXPECT_FALSE(std::filesystem::exists(missing));
    }
}

TEST_F(ServiceTest, AFailedStartSendsTheSystemLogItsCauseAndItsReasonOnly) {
    writeConfiguration();
    const std::string mainConf = confDir + "main.conf";
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::string cause;
        std::string reason;
    } cases[] = {
        {"empty main.conf", [&] { writeFile(mainConf, ""); },
         "Configuration file \"" + mainConf + "\" is empty: nothing is configured.",
         "the configuration file " + mainConf + " is empty"},
        {"main.conf never written", [&] { std::filesystem::remove(mainConf); },
         "Unable to read configuration file \"" + mainConf + "\": ",
         "the configuration file " + mainConf + " cannot be read (No such file or directory)"},
    };
    installSibling("vexaro_setupcompiler.exe", "exit 0\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        std::filesystem::remove(install + "Log/VexaroDebug.log");
        FakeSyslogDaemon daemon(dir / "syslog.sock");
        ASSERT_TRUE(daemon.bound());
        EXPECT_EQ(runServiceCapturingStderr(dir / "stderr"), 1);
        const std::string line = "Vexaro Client cannot start: " + c.reason;
        // What follows from the failed step (six directories without a
        // configured path, no message files) is no failure of its own.
        const std::vector<std::string> texts = received(daemon);
        ASSERT_EQ(texts.size(), 2u) << ::testing::PrintToString(texts);
        EXPECT_NE(texts[0].find(c.cause), std::string::npos) << texts[0];
        EXPECT_EQ(texts[1], line);
        // The start-up log ends with the reason too, after the teardown.
        const std::string text = log();
        EXPECT_TRUE(logEndsWith(text, line));
        EXPECT_EQ(text.find("FATAL", text.find("Vexaro Core")), std::string::npos) << text;
    }
}

TEST_F(ServiceTest, ASecondInstanceNamesTheHolderOfTheLock) {
    // Made before the test starts anything (a mount namespace of its own).
    const std::string fullRun = dir / "full-run";
    const FullFileSystem full(fullRun);
    writeConfiguration();
    const struct {
        const char* name;
        std::string run;
        // The holder can record its pid.
        bool room;
    } cases[] = {
        {"a runtime directory with room", dir / "run", true},
        // The holder cannot record its pid; an ended holder's record must
        // not name a process in its place.
        {"a full runtime file system holding an ended holder's record", fullRun, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.room && !full.unavailable().empty()) {
            std::printf("skipped \"%s\": %s\n", c.name, full.unavailable().c_str());
            continue;
        }
        setenv("VEXARO_RUNTIME_DIR", c.run.c_str(), 1);
        if (!c.room) {
            full.removeFiller();
            std::filesystem::create_directories(c.run + "/lock");
            std::filesystem::permissions(c.run + "/lock", std::filesystem::perms::owner_all);
            writeFile(c.run + "/lock/VexaroService.lock.pid", "4242\n");
            ASSERT_TRUE(full.fill());
        }
        std::filesystem::remove(install + "Log/VexaroDebug.log");
        SpawnedChild& first = startService();
        ASSERT_TRUE(waitUntilRunning()) << log();
        FakeSyslogDaemon daemon(dir / "syslog.sock");
        ASSERT_TRUE(daemon.bound());
        EXPECT_EQ(runServiceCapturingStderr(dir / "stderr"), 1);
        const std::string line = "Vexaro Client cannot start: another instance holds the lock " + c.run +
                                 "/lock/VexaroService.lock" +
                                 (c.room ? " (pid " + std::to_string(first.pid()) + ")" : "");
        EXPECT_NE(readFile(dir / "stderr").find(line + "\n"), std::string::npos) << readFile(dir / "stderr");
        const auto datagram = daemon.receive();
        ASSERT_TRUE(datagram.has_value());
        EXPECT_EQ(FakeSyslogDaemon::message(*datagram), line);
        EXPECT_TRUE(stillRunning(first));
        ASSERT_TRUE(sendCommand("DIE"));
        EXPECT_EQ(exitCodeOf(first), 0);
    }
}

// A runtime directory on a file system with no block left (a full /run at
// boot): the log writers get no shared page, which kills nothing; the service
// starts, writes its log and says once in the system log why it goes without.
TEST_F(ServiceTest, AFullRuntimeFileSystemNeitherKillsTheServiceNorStopsItsLog) {
    const std::string run = dir / "full-run";
    const FullFileSystem full(run);
    if (!full.unavailable().empty()) GTEST_SKIP() << full.unavailable();
    setenv("VEXARO_RUNTIME_DIR", run.c_str(), 1);
    writeConfiguration();
    FakeSyslogDaemon daemon(dir / "syslog.sock");
    ASSERT_TRUE(daemon.bound());
    SpawnedChild& service = startService();
    ASSERT_TRUE(waitUntilRunning()) << log();
    ASSERT_TRUE(sendCommand("DIE"));
    EXPECT_EQ(exitCodeOf(service), 0);
    EXPECT_TRUE(logHas("Core: Shutdown took")) << log();
    const std::vector<std::string> texts = received(daemon);
    const std::string line = "Lock file \"" + run +
                             "/lock/VexaroDebug.log.lock\" cannot hold its shared page (No space left on device); "
                             "log file \"" + install + "Log/VexaroDebug.log\" is written without it.";
    EXPECT_EQ(std::count(texts.begin(), texts.end(), line), 1) << ::testing::PrintToString(texts);
}

TEST_F(ServiceTest, StatusOverTheMailslotThenDieEndsWithExitZero) {
    writeConfiguration();
    SpawnedChild& service = startService();
    EXPECT_EQ(service.readLine(), "Vexaro Client -install         to install the service");
    EXPECT_EQ(service.readLine(), "Vexaro Client -remove          to remove the service");
    EXPECT_EQ(service.readLine(), "");
    EXPECT_EQ(service.readLine(), "StartServiceCtrlDispatcher being called.");
    EXPECT_EQ(service.readLine(), "This may take several seconds.  Please wait.");
    ASSERT_TRUE(waitUntilRunning()) << log();

    Vexaro::MailSlot peer(Vexaro::IPC::RECEIVER, "ServiceTest");
    ASSERT_TRUE(sendCommand("GETSTATUS"));
    const std::vector<std::string> reply = receiveLine(peer);
    ASSERT_EQ(reply.size(), 5u) << log();
    EXPECT_EQ(reply[1], "REPLY");
    EXPECT_EQ(reply[2], "STATUS");
    EXPECT_EQ(reply[3], "OK");

    ASSERT_TRUE(sendCommand("DIE"));
    EXPECT_EQ(exitCodeOf(service), 0);
    const std::string text = log();
    std::size_t at = text.find("IPC: Received order to die.");
    for (const char* line : {"Vexaro Core is stopping.", "Vexaro Core was asked to quit.",
                             "Core: Destroying...", "Core: Shutdown took"}) {
        ASSERT_NE(at, std::string::npos) << text;
        at = text.find(line, at);
        EXPECT_NE(at, std::string::npos) << line << "\n" << text;
    }
    EXPECT_EQ(text.find("ControlFrame::"), std::string::npos) << "the runner's own notices have no output";
}

TEST_F(ServiceTest, ACollectorsDataReachTheCentralServerByteForByte) {
    // The main road: the job starts the collector, lists and types the files
    // it leaves, sends them checksummed and deletes only what the server took.
    const std::string inbox = dir / "inbox";
    const std::unique_ptr<SpawnedChild> central = startCentral(inbox);
    ASSERT_TRUE(central);

    const std::string data = install + "data/sar/";
    std::filesystem::create_directories(data);
    writeFile(confDir + "jobs.def", "LocalRun {\n  hostperf\n  readdir \"" + data +
                                        "\", \"*.hpf\"\n  sendfiles \"delete\"\n}\n");
    // One small text with high bytes (a signed-byte checksum could get them
    // wrong; control bytes would make the file corrupt), and one that takes
    // many transfer blocks.
    const std::string small = "sample\t\x7f\x80\xfe\xff end";
    installSibling("vexaro_HostPerf.exe", "job HostPerf\ndata " + data + "one.hpf " + small + "\ndatabytes " +
                                              data + "two.hpf 200000\nexit 0\n");
    writeLocalRunConfiguration();
    SpawnedChild& service = startService();
    ASSERT_TRUE(waitUntilRunning()) << log();

    const auto received = [&] {
        std::vector<std::string> bodies;
        for (const auto& entry : std::filesystem::directory_iterator(inbox)) {
            if (entry.path().filename().string().rfind('.', 0) != 0) bodies.push_back(readFile(entry.path()));
        }
        std::sort(bodies.begin(), bodies.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
        return bodies;
    };
    ASSERT_TRUE(eventually([&] { return received().size() == 2; })) << log() << readFile(dir / "central.log");
    std::string large(200000, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
    const std::vector<std::string> bodies = received();
    EXPECT_EQ(bodies[0], small);
    EXPECT_TRUE(bodies[1] == large) << "the large file arrived changed";
    const std::string centralLog = readFile(dir / "central.log");
    EXPECT_NE(centralLog.find("FL_TY_W2K_HPF"), std::string::npos) << centralLog;
    EXPECT_EQ(centralLog.find("no checksum"), std::string::npos) << "sent in the plain form:\n" << centralLog;
    // Deleted only once acknowledged.
    EXPECT_TRUE(eventually([&] { return std::filesystem::is_empty(data); }));

    ::kill(service.pid(), SIGTERM);
    EXPECT_EQ(exitCodeOf(service), 0);
}

TEST_F(ServiceTest, TheGuidesJobExampleUploadsAsWritten) {
    // An installation made by docs/operating.md's steps: its registry values
    // and its job example as printed, with the collector's files where the
    // service makes their directory. Uploads must arrive, checksummed.
    const std::string guide = readFile(std::string(VEXARO_SOURCE_DIR) + "/docs/operating.md");
    std::smatch found;
    const std::string versionFile = Vexaro::Platform::Registry::storeDirectory() +
                                    "/HKEY_LOCAL_MACHINE/SOFTWARE/Vexaro/Client/InstallVersion.sz";
    std::filesystem::remove(versionFile);
    if (std::regex_search(guide, found, std::regex(R"(printf '%s' (\S+) > "\$key/InstallVersion\.sz")"))) {
        ASSERT_EQ(Vexaro::SystemInfo::setString("InstallVersion", found[1].str()), 0);
    }
    const std::string lead = "The file named by `jobs` holds definitions:\n\n";
    const std::size_t from = guide.find(lead);
    ASSERT_NE(from, std::string::npos) << "the guide's job example is gone";
    std::string example;
    std::istringstream lines(guide.substr(from + lead.size()));
    for (std::string line; std::getline(lines, line) && line.rfind("    ", 0) == 0;)
        example += line.substr(4) + "\n";
    for (std::size_t at = example.find("/opt/vexaro/"); at != std::string::npos;
         at = example.find("/opt/vexaro/"))
        example.replace(at, std::string("/opt/vexaro/").size(), install);
    ASSERT_NE(example.find("readdir"), std::string::npos) << example;
    writeFile(confDir + "jobs.def", example);

    const std::string inbox = dir / "inbox";
    const std::unique_ptr<SpawnedChild> central = startCentral(inbox);
    ASSERT_TRUE(central);
    const std::string data = install + "data/SAR/";
    installSibling("vexaro_HostPerf.exe", "job HostPerf\ndata " + data + "one.hpf sample\ndata " + data +
                                              "two.hpf another\nexit 0\n");
    writeLocalRunConfiguration();
    SpawnedChild& service = startService();
    ASSERT_TRUE(waitUntilRunning()) << log();
    const auto arrived = [&] {
        std::size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(inbox)) {
            n += entry.path().filename().string().rfind('.', 0) != 0 ? 1 : 0;
        }
        return n;
    };
    const auto ended = [&] { return readFile(dir / "central.log").find(" ends: ") != std::string::npos; };
    EXPECT_TRUE(eventually([&] { return arrived() == 2 && ended(); })) << example << log();
    const std::string centralLog = readFile(dir / "central.log");
    EXPECT_NE(centralLog.find("upload (checksummed) ends: 2 file(s) taken"), std::string::npos) << centralLog;

    ::kill(service.pid(), SIGTERM);
    EXPECT_EQ(exitCodeOf(service), 0);
}

TEST_F(ServiceTest, OnlyTheExactRegistrySignalEndsTheService) {
    writeConfiguration();
    SpawnedChild& service = startService();
    ASSERT_TRUE(waitUntilRunning()) << log();
    ASSERT_EQ(Vexaro::SystemInfo::setString("signal", "Shutdown"), 0);
    // The runner reads the value at most every two seconds: give it three,
    // then make sure a monitor step ran since.
    ::sleep(3);
    Vexaro::MailSlot peer(Vexaro::IPC::RECEIVER, "ServiceTest");
    ASSERT_TRUE(sendCommand("GETVERSION"));
    EXPECT_EQ(receiveLine(peer).size(), 5u);
    EXPECT_TRUE(stillRunning(service));

    ASSERT_EQ(Vexaro::SystemInfo::setString("signal", "shutdown"), 0);
    EXPECT_EQ(exitCodeOf(service), 0);
    EXPECT_TRUE(logHas("Core: Shutdown took"));
}

TEST_F(ServiceTest, ASecondInstanceStopsWithExitCodeOne) {
    writeConfiguration();
    SpawnedChild& first = startService();
    ASSERT_TRUE(waitUntilRunning()) << log();
    SpawnedChild& second = startService();
    EXPECT_EQ(exitCodeOf(second), 1);
    EXPECT_TRUE(stillRunning(first));
    ASSERT_TRUE(sendCommand("DIE"));
    EXPECT_EQ(exitCodeOf(first), 0);
}

TEST_F(ServiceTest, RestartMakesTheNextCoreFiveSecondsAfterTheOldOneWentDown) {
    writeConfiguration();
    SpawnedChild& service = startService();
    ASSERT_TRUE(waitUntilRunning()) << log();
    ASSERT_TRUE(sendCommand("RESTART"));
    ASSERT_TRUE(eventually([&] {
        const std::string text = log();
        const std::size_t first = text.find("Stage 3 of Core startup is completed");
        return first != std::string::npos &&
               text.find("Stage 3 of Core startup is completed", first + 1) != std::string::npos;
    })) << log();
    std::size_t at = 0;
    const std::time_t down = lineTime("Core: Shutdown took", at);
    const std::time_t up = lineTime("Stage 1 of Core startup is completed", at);
    ASSERT_GE(down, 0) << log();
    ASSERT_GE(up, 0) << log();
    EXPECT_GE(up - down, 5) << log();
    EXPECT_TRUE(stillRunning(service));
    ASSERT_TRUE(sendCommand("DIE"));
    EXPECT_EQ(exitCodeOf(service), 0);
}

TEST_F(ServiceTest, AStartThatCannotBeReportedNeverRunsTheCoreAndFails) {
    writeConfiguration();
    FakeSyslogDaemon daemon(dir / "syslog.sock");
    ASSERT_TRUE(daemon.bound());
    setenv("NOTIFY_SOCKET", (dir / "nobody-listens").c_str(), 1);
    EXPECT_EQ(runServiceCapturingStderr(dir / "stderr"), 1);
    unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(std::filesystem::exists(install + "Log/VexaroDebug.log")) << "the Core never started";
    // Said once, where an operator looks: the socket and the system's error text.
    const std::string line = "Vexaro Client cannot start: the service manager's notify socket " + dir /
                             "nobody-listens (NOTIFY_SOCKET) cannot be reached (No such file or directory)";
    EXPECT_EQ(readFile(dir / "stderr"), line + "\n");
    EXPECT_EQ(received(daemon), std::vector<std::string>{line});
}

// A datagram socket standing in for the service manager's.
class NotifySocket {
  public:
    explicit NotifySocket(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        name.copy(a.sun_path, sizeof a.sun_path - 1);
        if (name[0] == '@') a.sun_path[0] = '\0';
        const auto len =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '@' ? 0 : 1));
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0;
    }
    ~NotifySocket() { ::close(fd_); }
    bool bound() const { return bound_; }

    // The next datagram; empty after 60 s.
    std::string receive() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 60000) != 1) return {};
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
    // Reads datagrams until one holds the text; every one read is appended to seen.
    bool receiveUntil(const std::string& text, std::string& seen) {
        for (;;) {
            const std::string d = receive();
            if (d.empty()) return false;
            seen += d + "|";
            if (d.find(text) != std::string::npos) return true;
        }
    }

  private:
    int fd_;
    bool bound_ = false;
};

TEST_F(ServiceTest, SigtermOnAnIdleServiceLogsEveryShutdownStepInOrder) {
    writeConfiguration();
    SpawnedChild& service = startService();
    ASSERT_TRUE(waitUntilRunning()) << log();
    ::kill(service.pid(), SIGTERM);
    EXPECT_EQ(exitCodeOf(service), 0);
    // Each waiting part ends on the stop itself now; none of them may skip
    // its own end on the way.
    const std::string all = log();
    std::size_t at = 0;
    for (const char* line : {"Core: Destroying...", "Cron: Exititing from main loop.", "Cron: Ended main loop.",
                             "Cron: Main loop was exited.", "Core: Trying to stop the IPC server...",
                             "IPC: Exitited IPC listener.", "IPC: Stopped server \"Vexaro_Core\".",
                             "Core: Shutdown took"}) {
        const std::size_t found = all.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << all;
        at = found;
    }
    EXPECT_EQ(all.find("timed out"), std::string::npos) << all;
}

TEST_F(ServiceTest, SigtermAfterReadyReportsStoppingAndEndsInOrder) {
    writeConfiguration();
    const std::string names[] = {dir / "notify", "@vexaro-test-notify-" + std::to_string(::getpid())};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        NotifySocket manager(name);
        ASSERT_TRUE(manager.bound());
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
        SpawnedChild& service = startService();
        unsetenv("NOTIFY_SOCKET");
        std::string seen;
        ASSERT_TRUE(manager.receiveUntil("READY=1", seen)) << seen;
        EXPECT_NE(seen.find("EXTEND_TIMEOUT_USEC=3000000"), std::string::npos) << seen;
        ::kill(service.pid(), SIGTERM);
        ASSERT_TRUE(manager.receiveUntil("STOPPING=1", seen)) << seen;
        EXPECT_EQ(exitCodeOf(service), 0);
        ASSERT_TRUE(manager.receiveUntil("STATUS=STOPPED", seen)) << seen;
        EXPECT_NE(seen.find("EXIT_STATUS=0"), std::string::npos) << seen;
        EXPECT_TRUE(logHas("Core: Shutdown took"));
    }
}

TEST_F(ServiceTest, AStopDuringStartUpEndsTheBuilderAndStartsNoJob) {
    const struct {
        const char* name;
        const char* onSigterm;
    } cases[] = {
        {"a builder that ignores SIGTERM", "sigterm ignore 0"},
        // It ends "successfully": the start must not go on with it.
        {"a builder that ends on SIGTERM with 0", "sigterm honour 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeConfiguration("", R"(    Early () = "" {
        operation (Function) = "ping" { }
        period (TimeSpan) = "P1H" { }
        jump-start (Bool) = "true" { }
    }
)");
        std::filesystem::remove(confDir + "main.conf");
        std::filesystem::remove(install + "Log/VexaroDebug.log");
        std::filesystem::remove(dir / "builder.ready");
        std::filesystem::remove(dir / "builder.runs");
        // It would write main.conf once it ended by itself.
        installSibling("vexaro_setupcompiler.exe", "record " + dir / "builder.runs\n" + c.onSigterm + "\nready " +
                                                       dir / "builder.ready\nstay\n" +
                                                       readFile(install + "bin/vexaro_setupcompiler.exe.plan"));
        SpawnedChild& service = startService();
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / "builder.ready"); })) << log();
        const std::string runs = readFile(dir / "builder.runs");
        const long builder = std::stol(runs.substr(runs.find("pid=") + 4));
        // It leads a group of its own: a failed check must not leave it behind.
        struct Reap {
            long pid;
            ~Reap() {
                if (!processGone(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
            }
        } reap{builder};
        ::kill(service.pid(), SIGTERM);
        // The test's own limit; the stop takes a few seconds at most.
        ASSERT_TRUE(eventually([&] { return processGone(service.pid()); })) << log();
        EXPECT_EQ(exitCodeOf(service), 0);
        EXPECT_TRUE(processGone(builder)) << "the builder was left running";
        const std::string text = log();
        for (const char* line : {"Vexaro Core is stopping.", "Vexaro Core stops on SIGTERM during the start-up.",
                                 "Core: Shutdown took"}) {
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        }
        for (const char* line : {"Running stage 3", "Vexaro Core has started.", "Configuration step failed",
                                 "could not be read", "Early"}) {
            EXPECT_EQ(text.find(line), std::string::npos) << line << "\n" << text;
        }
    }
}

TEST_F(ServiceTest, EveryStopSaysOnceAtNoticeLevelWhatStoppedTheService) {
    writeConfiguration();
    const struct {
        const char* name;
        std::function<void(SpawnedChild&)> stop;
        const char* cause;
    } cases[] = {
        {"SIGTERM", [](SpawnedChild& s) { ::kill(s.pid(), SIGTERM); }, "Vexaro Core stops on SIGTERM."},
        {"SIGINT", [](SpawnedChild& s) { ::kill(s.pid(), SIGINT); }, "Vexaro Core stops on SIGINT."},
        {"registry signal",
         [](SpawnedChild&) { ASSERT_EQ(Vexaro::SystemInfo::setString("signal", "shutdown"), 0); },
         "Vexaro Core stops on the registry value signal \"shutdown\"."},
        {"DIE", [](SpawnedChild&) { ASSERT_TRUE(sendCommand("DIE")); }, "Vexaro Core was asked to quit."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(install + "Log/VexaroDebug.log");
        SpawnedChild& service = startService();
        ASSERT_TRUE(waitUntilRunning()) << log();
        c.stop(service);
        ASSERT_TRUE(eventually([&] { return processGone(service.pid()); })) << log();
        EXPECT_EQ(exitCodeOf(service), 0);
        const std::string text = log();
        EXPECT_EQ(countOf(text, "Vexaro Core is stopping."), 1) << text;
        const std::size_t stopping = text.find("Vexaro Core is stopping.");
        const std::size_t cause = text.find(c.cause);
        ASSERT_NE(cause, std::string::npos) << text;
        EXPECT_GT(cause, stopping) << text;
        // NOTICE lines, which a log read at the default level shows.
        for (const std::size_t at : {stopping, cause}) {
            EXPECT_EQ(text.compare(text.rfind('\n', at) + 1, 6, "NOTICE"), 0) << text;
        }
    }
}

TEST_F(ServiceTest, AListenerThatCannotBindFailsTheFirstStart) {
    // Someone else holds the client port, and the listener must try that one.
    unsetenv(Vexaro::ProtocolHandler::PICKED_PORT_VARIABLE);
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof a;
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &length), 0);
    clientPort = ntohs(a.sin_port);
    const std::string port = "the client port " + std::to_string(clientPort);
    const std::string seeLog = "; see " + install + "Log/VexaroDebug.log";
    const struct {
        int retries;
        std::string reason;
    } cases[] = {
        {0, "the network listener made no attempt to bind " + port +
                " (protocol.network.connection.max-retries is not above 0)" + seeLog},
        // One attempt: the system's own words for the cause.
        {1, "the network listener cannot bind " + port + " (Address already in use)" + seeLog},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retries);
        for (const std::string& left :
             {install + "Log/VexaroDebug.log", confDir + "main.conf", dir / "notify", dir / "syslog.sock"}) {
            std::filesystem::remove(left);
        }
        writeConfiguration("            max-retries (Integer) = \"" + std::to_string(c.retries) + "\" { }\n");
        NotifySocket manager(dir / "notify");
        ASSERT_TRUE(manager.bound());
        setenv("NOTIFY_SOCKET", (dir / "notify").c_str(), 1);
        FakeSyslogDaemon daemon(dir / "syslog.sock");
        ASSERT_TRUE(daemon.bound());
        EXPECT_EQ(runServiceCapturingStderr(dir / "stderr"), 1);
        unsetenv("NOTIFY_SOCKET");
        std::string seen;
        ASSERT_TRUE(manager.receiveUntil("STATUS=STOPPED", seen)) << seen;
        EXPECT_EQ(seen.find("READY=1"), std::string::npos) << seen;
        EXPECT_NE(seen.find("EXIT_STATUS=1"), std::string::npos) << seen;
        const std::string line = "Vexaro Client cannot start: " + c.reason;
        EXPECT_NE(readFile(dir / "stderr").find(line + "\n"), std::string::npos) << readFile(dir / "stderr");
        bool logged = false;
        while (!logged && daemon.pending()) {
            const auto datagram = daemon.receive();
            logged = datagram && FakeSyslogDaemon::message(*datagram) == line;
        }
        EXPECT_TRUE(logged) << line;
        EXPECT_TRUE(logHas("Stage 3 of Core startup is completed")) << log();
        // It went down in order, and no second Core was made.
        EXPECT_TRUE(logHas("Core: Shutdown took")) << log();
        const std::string text = log();
        EXPECT_EQ(
            text.find("Stage 1 of Core startup is completed", text.find("Stage 1 of Core startup is completed") + 1),
            std::string::npos);
    }
    ::close(holder);
}


TEST_F(ServiceTest, ReadyComesOnceTheFirstCoreListensAndSighupReloads) {
    writeConfiguration();
    NotifySocket manager(dir / "notify");
    ASSERT_TRUE(manager.bound());
    setenv("NOTIFY_SOCKET", (dir / "notify").c_str(), 1);
    SpawnedChild& service = startService();
    unsetenv("NOTIFY_SOCKET");
    std::string seen;
    ASSERT_TRUE(manager.receiveUntil("READY=1", seen)) << seen;
    // Until then the state in words; at READY=1 the client port takes connections.
    EXPECT_NE(seen.find("STATUS=STARTING"), std::string::npos) << seen;
    EXPECT_LT(seen.find("STATUS=STARTING"), seen.find("READY=1")) << seen;
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(pickedPort());
    EXPECT_NE(a.sin_port, 0);
    EXPECT_EQ(::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(probe);
    ASSERT_TRUE(waitUntilRunning()) << log();

    ::kill(service.pid(), SIGHUP);
    EXPECT_TRUE(waitForLog("Reloading the configuration, as a hang-up signal (SIGHUP) asked.")) << log();
    // The reload ran the configuration builder again.
    EXPECT_TRUE(eventually([&] {
        const std::string text = log();
        const std::size_t at = text.find("Reloading the configuration, as a hang-up signal");
        return at != std::string::npos && text.find("Core: Configuration built.", at) != std::string::npos;
    })) << log();
    EXPECT_TRUE(stillRunning(service));
    ::kill(service.pid(), SIGTERM);
    EXPECT_EQ(exitCodeOf(service), 0);
}

TEST_F(ServiceTest, ConfigurationMistakesAreLoggedEachWithItsOwnText) {
    writeConfiguration("", R"(    Hourly () = "" {
        operation (Function) = "ping" { }
        period (TimeSpan) = "1 hour" { }
    }
    Typed () = "" {
        operation (Function) = "ping" { }
        period (Timespan) = "P1H" { }
    }
)");
    // A broken entry after everything the start needs.
    const std::string good = readFile(dir / "main.conf.template");
    writeFile(dir / "main.conf.template", good + "broken (String) \"x\" { }\n");
    const auto line = std::count(good.begin(), good.end(), '\n') + 1;
    SpawnedChild& service = startService();
    ASSERT_TRUE(waitUntilRunning()) << log();
    const std::string text = log();
    for (const std::string& expected :
         {"Syntax error in configuration file \"" + confDir + "main.conf\", line " + std::to_string(line) +
              ": Missing '='.",
          std::string("Configuration entry \"jobs.Hourly.period\" (TimeSpan): the value \"1 hour\" is not a time "
                      "span such as P1H or PT30M."),
          std::string("Configuration entry \"jobs.Typed.period\" has the unknown type \"Timespan\" (value "
                      "\"P1H\"); no setting reads it.")}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
    // The warning comes before what the missing period does to the job.
    EXPECT_LT(text.find("jobs.Hourly.period"), text.find("Hourly\" would repeat")) << text;
    EXPECT_EQ(text.find("(Message not found.)"), std::string::npos) << text;
    ::kill(service.pid(), SIGTERM);
    EXPECT_EQ(exitCodeOf(service), 0);
}

// A configuration directory the service cannot write (a tree made by root,
// met by a unit with User=): one ERROR naming it before the builder runs; the
// builder then cannot write main.conf, and the reason names the builder, its
// exit code and where it said why, which is where its words are.
TEST_F(ServiceTest, ABuilderThatCannotWriteTheConfigurationIsNamedWithItsExitCodeAndItsWords) {
    const auto permissionsHold = permissionsHoldLauncher(dir);
    if (!permissionsHold) {
        GTEST_SKIP() << "this system cannot start the service so that a file's permission bits hold for it "
                        "(root without setpriv or CAP_SETPCAP)";
    }
    writeConfiguration();
    const auto readOnly = std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                          std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                          std::filesystem::perms::others_read | std::filesystem::perms::others_exec;
    std::filesystem::permissions(confDir, readOnly);
    FakeSyslogDaemon daemon(dir / "syslog.sock");
    ASSERT_TRUE(daemon.bound());
    EXPECT_EQ(runServiceCapturingStderr(dir / "stderr", *permissionsHold), 1);
    std::filesystem::permissions(confDir, std::filesystem::perms::owner_all);

    const std::string directory = install + "Configuration";
    const std::string error =
        "The configuration directory \"" + directory +
        "\" cannot be written (Permission denied): the configuration builder cannot write "
        "main.conf there, nor the counter mapper ctrndx, nor can the files the server "
        "distributes be received.";
    const std::string line =
        "Vexaro Client cannot start: the configuration builder " + install +
        "bin/vexaro_setupcompiler.exe ended with exit code 70; its own messages went to its "
        "standard error (the unit's journal under the service manager); see " +
        install + "Log/VexaroDebug.log";
    const std::string err = readFile(dir / "stderr");
    EXPECT_NE(err.find(line + "\n"), std::string::npos) << err;
    // Its own words are where the reason says: the standard error it shares with the service.
    EXPECT_NE(err.find("standin: cannot write " + confDir + "main.conf"), std::string::npos) << err;
    const std::string text = log();
    EXPECT_TRUE(logEndsWith(text, line));
    const std::size_t said = text.find(error);
    ASSERT_NE(said, std::string::npos) << text;
    EXPECT_EQ(text.find(error, said + 1), std::string::npos) << "said once:\n" << text;
    EXPECT_NE(text.rfind("ERROR", said), std::string::npos);
    const std::size_t ran = text.find("Core: Running process \"vexaro_setupcompiler.exe\"...");
    EXPECT_LT(said, ran) << text;
    EXPECT_LT(ran, text.find("(1.00.12)")) << text;
    // The system log hears the ERROR before the reason.
    const std::vector<std::string> texts = received(daemon);
    ASSERT_GE(texts.size(), 3u) << ::testing::PrintToString(texts);
    EXPECT_NE(texts.front().find(error), std::string::npos) << texts.front();
    EXPECT_NE(texts[1].find("(1.00.12)"), std::string::npos) << texts[1];
    EXPECT_EQ(texts.back(), line);
}

}  // namespace
