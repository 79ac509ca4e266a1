// The operator's guide's steps for an installation by hand, run as written
// against a scratch root, for a unit with a user of its own (User=): the
// service started as that user starts at the first try and can write what it
// writes. No service manager runs here, so the test starts the service as the
// unit would: as the user, with the runtime directory made for it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "network/ProtocolHandler.h"
#include "support/Peers.h"
#include "support/SpawnedChild.h"
#include "support/TestDir.h"

using namespace VexaroTest;
namespace fs = std::filesystem;

namespace {

const std::string GUIDE = std::string(VEXARO_SOURCE_DIR) + "/docs/operating.md";

// The shell blocks (```sh) of the guide's section under the heading, in order,
// their lines unindented.
std::string shellBlocksOf(const std::string& guide, const std::string& heading) {
    const std::size_t at = guide.find("\n" + heading + "\n");
    if (at == std::string::npos) return {};
    const std::size_t end = guide.find("\n## ", at + 1);
    std::istringstream lines(guide.substr(at, end == std::string::npos ? std::string::npos : end - at));
    std::string script;
    bool inBlock = false;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t text = line.find_first_not_of(' ');
        const std::string trimmed = text == std::string::npos ? std::string() : line.substr(text);
        if (!inBlock && trimmed == "```sh") {
            inBlock = true;
        } else if (inBlock && trimmed == "```") {
            inBlock = false;
        } else if (inBlock) {
            script += trimmed + "\n";
        }
    }
    return script;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The absolute paths a script names that lie outside root (and are not in
// the list of those it may name).
std::vector<std::string> pathsOutside(const std::string& script, const std::string& root,
                                      const std::set<std::string>& allowed) {
    static const std::regex path(R"((^|[\s'"=>])(/[^\s'";|&)]*))");
    std::vector<std::string> outside;
    for (std::sregex_iterator it(script.begin(), script.end(), path), last; it != last; ++it) {
        const std::string p = (*it)[2];
        if (p.rfind(root + "/", 0) != 0 && allowed.count(p) == 0) outside.push_back(p);
    }
    return outside;
}

// Removes the user of that name however the test ends: a watcher in a process
// group of its own waits until the test closes its standard input (its last
// act here, or its death), ends the process group it was last told of, and
// removes the user and its group. Made before the user is.
class UserRemoval {
  public:
    explicit UserRemoval(const std::string& name)
        : watcher_({"/bin/sh", "-c",
                    "group=; while read -r line; do group=$line; done; "
                    "[ -n \"$group\" ] && kill -KILL -- \"-$group\" >/dev/null 2>&1; "
                    "userdel -f \"$0\" >/dev/null 2>&1; groupdel \"$0\" >/dev/null 2>&1; exit 0",
                    name}) {}
    ~UserRemoval() {
        watcher_.closeStdin();
        watcher_.wait();
    }
    UserRemoval(const UserRemoval&) = delete;
    UserRemoval& operator=(const UserRemoval&) = delete;
    bool started() const { return watcher_.started(); }

    // The process group of a child that runs as the user (its leader's pid),
    // or none (0) once the test has reaped it: a test that dies in between
    // leaves no process of a removed user behind.
    void runningAsTheUser(pid_t group) {
        const std::string line = (group > 0 ? std::to_string(group) : std::string()) + "\n";
        EXPECT_EQ(::write(watcher_.stdinFd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

  private:
    SpawnedChild watcher_;
};

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

uid_t ownerOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

int exitCodeOf(SpawnedChild& child) {
    const int status = child.wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The guide's job example (The job-definition language) with the install
// directory it names replaced by `install`, as the guide says to write it.
std::string guideJobExample(const std::string& guide, const std::string& install) {
    const std::string lead = "The file named by `jobs` holds definitions:\n\n";
    const std::size_t from = guide.find(lead);
    if (from == std::string::npos) return {};
    std::string example;
    std::istringstream lines(guide.substr(from + lead.size()));
    for (std::string line; std::getline(lines, line) && line.rfind("    ", 0) == 0;) example += line.substr(4) + "\n";
    return replaced(example, "/opt/vexaro/", install);
}

// The guide's steps run as written under root's umask, against a scratch root
// of their own, with a user of their own; then the service started as that
// user (as the unit starts it, with the unit's umask 022) must start at the
// first try, run the trial's collector, and stop cleanly.
void runTheStepsUnder(const std::string& umask) {
    const std::string user = "vxguide" + std::to_string(::getpid()) + "u" + umask;
    if (::getpwnam(user.c_str()) != nullptr) GTEST_SKIP() << "a user " << user << " exists already";
    UserRemoval removal(user);
    ASSERT_TRUE(removal.started());

    TestDir dir;
    // The service's user must reach what the guide makes in here.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    const std::string root = dir / "root";
    // What the guide's placeholders stand for: the build's programs and the
    // sources' files, copied where the service's user may read them.
    const std::string build = root + "/build";
    fs::create_directories(build + "/src/vexaro-client");
    fs::create_directories(build + "/tools");
    fs::copy_file(VEXARO_CLIENT, build + "/src/vexaro-client/vexaro-client");
    fs::copy_file(VEXARO_STANDIN, build + "/tools/vexaro_standin");
    const std::string repo = root + "/repo";
    fs::create_directories(repo + "/docs");
    fs::copy(std::string(VEXARO_SOURCE_DIR) + "/conf", repo + "/conf", fs::copy_options::recursive);
    fs::copy_file(GUIDE, repo + "/docs/operating.md");
    // What a system has before the guide begins.
    for (const char* system : {"/etc/systemd/system", "/opt", "/var/lib", "/usr/share/doc"})
        fs::create_directories(root + system);
    ASSERT_EQ(std::system(("chmod -R a+rX,go-w '" + root + "'").c_str()), 0);

    const std::string guide = readFile(GUIDE);
    std::string script = shellBlocksOf(guide, "## Installing by hand");
    ASSERT_NE(script.find("useradd"), std::string::npos) << "the guide's steps make no user:\n" << script;
    // No service manager here: the test starts the service itself below.
    std::string kept;
    std::istringstream lines(script);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("systemctl ", 0) != 0) kept += line + "\n";
    }
    script = kept;
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"/path/to/build/release", build},
             {"/path/to/repo", repo},
             {"/opt/vexaro", root + "/opt/vexaro"},
             {"/var/lib/vexaro", root + "/var/lib/vexaro"},
             {"/etc/systemd/system", root + "/etc/systemd/system"},
             {"/usr/share/doc/vexaro-client", root + "/usr/share/doc/vexaro-client"}}) {
        script = replaced(script, from, to);
    }
    // The user's name, wherever it stands as a word of its own.
    script = std::regex_replace(script, std::regex(R"((^|[\s=])vexaro(?=[:\s\\]|$))"), "$1" + user);
    // Nothing outside the scratch root: a path the guide gained must be mapped above first.
    ASSERT_EQ(pathsOutside(script, root, {"/usr/sbin/nologin"}), std::vector<std::string>{}) << script;
    ASSERT_EQ(script.find("systemctl"), std::string::npos) << script;

    setenv("VEXARO_UNIT_DIR", (root + "/etc/systemd/system").c_str(), 1);
    const std::string out = dir / "steps.out";
    {
        SpawnedChild steps(
            {"/bin/bash", "-c", "umask " + umask + "; set -euo pipefail; exec >\"$0\" 2>&1\n" + script, out});
        ASSERT_EQ(exitCodeOf(steps), 0) << script << "\nsaid:\n" << readFile(out);
    }
    const struct passwd* account = ::getpwnam(user.c_str());
    ASSERT_NE(account, nullptr) << "the guide's steps made no user";
    const uid_t uid = account->pw_uid;
    const gid_t gid = account->pw_gid;
    EXPECT_EQ(std::string(account->pw_shell), "/usr/sbin/nologin");
    EXPECT_NE(
        readFile(root + "/etc/systemd/system/VexaroClient.service.d/user.conf").find("User=" + user + "\n"),
        std::string::npos);
    const std::string inst = root + "/opt/vexaro/";
    const std::string program = inst + "bin/vexaro-client";
    ASSERT_TRUE(fs::exists(root + "/etc/systemd/system/VexaroClient.service"));
    ASSERT_TRUE(fs::exists(program)) << "the guide's steps did not install the program";
    if (!shell("setpriv --reuid=" + user + " --regid=" + user + " --init-groups test -x '" + program + "'")) {
        GTEST_SKIP() << "another user cannot reach " << program << " (the test directory's parents)";
    }
    // The definition the guide says to put into jobs.def, its paths following
    // this install directory.
    const std::string jobs = guideJobExample(guide, inst);
    ASSERT_NE(jobs.find("hostperf"), std::string::npos) << "the guide's job example is gone";
    writeFile(inst + "Configuration/jobs.def", jobs);
    fs::permissions(inst + "Configuration/jobs.def", fs::perms::owner_read | fs::perms::owner_write |
                                                          fs::perms::group_read | fs::perms::others_read);

    // What the unit's RuntimeDirectory= makes for its user.
    const std::string run = root + "/run/vexaro";
    fs::create_directories(run);
    ASSERT_EQ(::chown(run.c_str(), uid, gid), 0);
    fs::permissions(run, fs::perms::owner_all);
    setenv("VEXARO_REGISTRY", (root + "/var/lib/vexaro/registry").c_str(), 1);
    setenv("VEXARO_RUNTIME_DIR", run.c_str(), 1);
    setenv("VEXARO_SYSLOG_SOCKET", (dir / "syslog.sock").c_str(), 1);
    setenv("vexaro_hostname", "localhost", 1);
    // The guide's client port may be taken on this machine.
    setenv(Vexaro::ProtocolHandler::PICKED_PORT_VARIABLE, "1", 1);
    for (const char* name : {"NOTIFY_SOCKET", "VEXARO_STANDIN_PLAN", "VEXARO_SIBLING_TIMEOUT", "VEXARO_ENV"})
        unsetenv(name);

    const std::string err = dir / "service.err";
    SpawnedChild service({"/bin/sh", "-c", "umask 022; exec \"$@\" 2>\"$0\"", err, "setpriv", "--reuid=" + user,
                          "--regid=" + user, "--init-groups", program});
    ASSERT_TRUE(service.started());
    removal.runningAsTheUser(service.pid());
    // Reaped by the time this runs, which the watcher must know.
    struct Reaped {
        UserRemoval& removal;
        SpawnedChild& service;
        ~Reaped() {
            service.killGroup(SIGKILL);
            service.wait();
            removal.runningAsTheUser(0);
        }
    } reaped{removal, service};
    const std::string log = inst + "Log/VexaroDebug.log";
    // Until it says so, or ends (looked at without reaping it).
    const auto ended = [&] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(service.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid != 0;
    };
    const auto saidStarted = [&] {
        return readFile(log).find("Vexaro Core has started.") != std::string::npos;
    };
    const bool started = eventually([&] { return saidStarted() || ended(); }) && saidStarted();
    ASSERT_TRUE(started) << "standard error:\n" << readFile(err) << "\nlog:\n" << readFile(log);
    // The trial's collector ran as the user, with its plan, and left its file
    // where the guide's plan names it (nothing takes it: no server listens).
    const std::string collected = inst + "data/SAR/hostperf-0001.hpf";
    EXPECT_TRUE(eventually([&] { return fs::exists(collected) || ended(); }) && fs::exists(collected))
        << "log:\n" << readFile(log);
    EXPECT_EQ(ownerOf(collected), uid);
    const std::string text = readFile(log);
    // It can do what the service does: the builder wrote main.conf, the
    // mapper ctrndx, and the configuration directory was found writable.
    EXPECT_EQ(text.find("(1.00.44)"), std::string::npos) << text;
    EXPECT_EQ(text.find("(1.00.33)"), std::string::npos) << text;
    EXPECT_EQ(text.find("CRITICAL"), std::string::npos) << text;
    for (const char* made :
         {"Configuration/main.conf", "Configuration/ctrndx", "Log/VexaroDebug.log", "data/SAR"}) {
        EXPECT_EQ(ownerOf(inst + made), uid) << made;
    }
    // bin/ and the install directory stay root's.
    for (const char* kept : {"", "bin", "bin/vexaro-client", "bin/vexaro_setupcompiler.exe"}) {
        EXPECT_EQ(ownerOf(inst + kept), 0u) << kept;
    }
    ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
    siginfo_t end{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(service.pid()), &end, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(end.si_code, CLD_EXITED) << readFile(err);
    EXPECT_EQ(end.si_status, 0) << readFile(err);
}

// Under root's usual umask and two hardened ones: every folder and file the
// steps make for the service's user gets its mode there.
TEST(GuideSteps, TheUserStepsRunAsWrittenStartTheServiceAsThatUserAtTheFirstTry) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make the service's user as the guide does (useradd)";
    for (const char* tool : {"useradd", "userdel", "groupdel", "setpriv", "bash"}) {
        if (!shell(std::string("command -v ") + tool + " >/dev/null 2>&1"))
            GTEST_SKIP() << tool << " is not installed: the guide's user cannot be made or used here";
    }
    for (const char* umask : {"022", "027", "077"}) {
        SCOPED_TRACE(std::string("umask ") + umask);
        runTheStepsUnder(umask);
        if (IsSkipped()) return;
    }
}

}  // namespace
