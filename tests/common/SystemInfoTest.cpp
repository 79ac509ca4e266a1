/*
 * Tests how SystemInfo reads and writes settings and how it works out the module type, the
 * installation directory and the configuration directory from environment, registry and disk. The
 * fixture gives each test its own directory, in which the registry is a tree of ordinary files, so
 * tests can write through Registry and also plant or inspect the files themselves. SystemInfo
 * remembers much of what it finds until reset(). A test therefore prepares environment and
 * registry first, calls reset() if something was already asked, and only then queries.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "common/SystemInfo.h"
#include "platform/Registry.h"
#include "support/TestDir.h"

using Vexaro::SystemInfo;
using Vexaro::Platform::Registry;
namespace fs = std::filesystem;

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

const std::string kHklm = "HKEY_LOCAL_MACHINE";
const std::string kClientKey = "SOFTWARE\\Vexaro\\Client";
const std::string kServerKey = "SOFTWARE\\Vexaro\\Server";

// Removes every variable of these names, in any case.
void unsetAnyCase(const std::vector<std::string>& names) {
    // The names are collected first and removed afterwards, because unsetenv may shift the array
    // that the loop is walking. They are stored as the environment spells them, since unsetenv
    // itself distinguishes case.
    std::vector<std::string> doomed;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        for (const std::string& n : names) {
            if (strcasecmp(n.c_str(), name.c_str()) == 0) doomed.push_back(name);
        }
    }
    for (const std::string& n : doomed) unsetenv(n.c_str());
}

// SetUp clears these so that the shell running the tests cannot influence the results. A further
// variable that the discovery reads belongs in this list as well.
const std::vector<std::string> kDiscoveryVariables = {
    "VexaroModuleType", "VEXARO_ENV",      "VexaroInstallDir", "vexaro_installdir", "installdir",
    "VexaroConfDir",    "VexaroConfigDir", "vexaro_confdir",   "vexaro_configdir",  "vexaro_configurationdir",
    "confdir",          "configdir",       "vexaro_hostname"};

// Gives each test an isolated environment and registry and a SystemInfo that remembers nothing
// from the test before. The helpers build on that: put plants a registry string, asClient sets up
// a working client, and makeDir creates directories below the test's own.
class SystemInfoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir.isolateEnvironment();
        unsetAnyCase(kDiscoveryVariables);
        // This has to come last: anything SystemInfo looked up before the variables were cleared
        // would otherwise be kept.
        SystemInfo::reset();
    }
    void TearDown() override { SystemInfo::reset(); }

    // Keys are directories below this path, and a value is a file named after it with its type as
    // the suffix, such as made.sz or Job1RunTime.dword.
    std::string store() const { return dir / "registry/HKEY_LOCAL_MACHINE"; }
    void put(const std::string& key, const std::string& name, const std::string& text) {
        // A failing ASSERT leaves only this helper, not the test that called it; the test runs on
        // with the value missing.
        ASSERT_TRUE(Registry::write(kHklm, key, name, Registry::Type::String, text));
    }
    // The installation as the environment names it: a client key exists.
    void asClient() {
        setenv("VexaroModuleType", "Client", 1);
        // The variable alone is not enough: without the key the settings would go to Resources.
        // Both must be in place before the first query, because the chosen key is kept.
        ASSERT_TRUE(Registry::createKey(kHklm, kClientKey));
    }
    std::string makeDir(const std::string& rel) {
        fs::create_directories(dir / rel);
        return dir / rel;
    }

    VexaroTest::TestDir dir;
};

// A variable that is set but empty counts as found and clears the output, while a missing one
// leaves the output untouched. The last lookup finds a variable whose name differs only in case.
TEST_F(SystemInfoTest, EnvironmentLookupTakesAnySpellingAndEmptyValues) {
    setenv("VexaroProbe", "", 1);
    std::string out = "untouched";
    EXPECT_TRUE(SystemInfo::getEnv("VexaroProbe", out));
    EXPECT_EQ(out, "");
    out = "untouched";
    EXPECT_FALSE(SystemInfo::getEnv("VexaroProbeMissing", out));
    EXPECT_EQ(out, "untouched");
    setenv("VEXARO_MIXED", "v", 1);
    EXPECT_TRUE(SystemInfo::getEnv("vexaro_mixed", out));
    EXPECT_EQ(out, "v");
}

// The statuses are 0 for success, 1 for a refused or failed call, 2 for a missing value and 3 for
// a value of another type or one that does not parse. On any getter status but 0 the output keeps
// its former content, which the presets "preset" and 77 make visible.
TEST_F(SystemInfoTest, StatusNumbersOfTheGettersAndSetters) {
    asClient();
    ASSERT_EQ(SystemInfo::setString("text", "hello"), 0);
    ASSERT_EQ(SystemInfo::setDword("number", 4294967295ul), 0);
    ASSERT_TRUE(Registry::write(kHklm, kClientKey, "bad", Registry::Type::Dword, "1"));
    // Overwriting the file keeps the value's type but makes its content no number, so the read
    // gets past the type check and has to fail on the digits.
    VexaroTest::writeFile(store() + "/SOFTWARE/Vexaro/Client/bad.dword", "12x");
    ASSERT_TRUE(Registry::write(kHklm, kClientKey, "blob", Registry::Type::Binary, "\x01\x02"));

    struct StringCase {
        std::string name;
        int status;
        std::string value;
    };
    for (const StringCase& c : std::vector<StringCase>{{"text", 0, "hello"},
                                                       {"TEXT", 0, "hello"},
                                                       {"missing", 2, ""},
                                                       {"number", 3, ""},
                                                       {"blob", 3, ""}}) {
        SCOPED_TRACE(c.name);
        std::string out = "preset";
        EXPECT_EQ(SystemInfo::getString(c.name, out), c.status);
        EXPECT_EQ(out, c.status == 0 ? c.value : "preset");
    }
    struct DwordCase {
        std::string name;
        int status;
        unsigned long value;
    };
    for (const DwordCase& c : std::vector<DwordCase>{
             {"number", 0, 4294967295ul}, {"missing", 2, 0}, {"text", 3, 0}, {"bad", 3, 0}, {"blob", 3, 0}}) {
        SCOPED_TRACE(c.name);
        unsigned long out = 77;
        EXPECT_EQ(SystemInfo::getDword(c.name, out), c.status);
        EXPECT_EQ(out, c.status == 0 ? c.value : 77ul);
    }

    // 4294967296 is one more than 32 bits can hold and is refused rather than wrapped to 0. An
    // empty name is refused as well, whereas an empty text is a proper value and reads back with
    // status 0.
    EXPECT_EQ(SystemInfo::setDword("tooBig", 4294967296ul), 1);
    EXPECT_EQ(SystemInfo::setString("", "x"), 1);
    EXPECT_EQ(SystemInfo::setString("empty", ""), 0);
    std::string out = "preset";
    EXPECT_EQ(SystemInfo::getString("empty", out), 0);
    EXPECT_EQ(out, "");
}

TEST_F(SystemInfoTest, AKeyThatCannotBeCreatedIsReportedOnStandardOutput) {
    asClient();
    // Asking now fixes the settings key while the registry still works. After the switch below,
    // the registry's root is a regular file, so no key can be created under it.
    ASSERT_EQ(SystemInfo::settingsKey(), kClientKey);
    VexaroTest::writeFile(dir / "notadir", "x");
    setenv("VEXARO_REGISTRY", (dir / "notadir").c_str(), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(SystemInfo::setString("signal", ""), 1);
    EXPECT_EQ(SystemInfo::writeString("Vexaro_Installation", "VEXAROSERVER", "srv", false), 1);
    // The messages carry no line end and so run together. The first quotes the settings key and
    // the value's name, the second the key and name handed to writeString.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Failed to set key \"SOFTWARE\\Vexaro\\Client\"=\"signal\""
              "Failed to set key \"Vexaro_Installation\"=\"VEXAROSERVER\"");
}

// Trailing NULs are dropped but inner ones stay: the nine bytes of "multi" read as seven, with the
// NUL between the words kept. %PATH% comes back as written, since reading does not expand
// environment variables.
TEST_F(SystemInfoTest, StringsOfEveryTextTypeReadAsTheirBytes) {
    asClient();
    ASSERT_TRUE(Registry::write(kHklm, kClientKey, "multi", Registry::Type::MultiString,
                                std::string("one\0two\0\0", 9)));
    ASSERT_TRUE(Registry::write(kHklm, kClientKey, "expand", Registry::Type::ExpandString, "%PATH%\\x"));
    // Planting the file directly makes sure that the two NULs really are in the store, whatever
    // Registry::write would have made of them.
    VexaroTest::writeFile(store() + "/SOFTWARE/Vexaro/Client/nul.sz", std::string("text\0\0", 6));
    std::string out;
    EXPECT_EQ(SystemInfo::getString("multi", out), 0);
    EXPECT_EQ(out, std::string("one\0two", 7));
    EXPECT_EQ(SystemInfo::getString("expand", out), 0);
    EXPECT_EQ(out, "%PATH%\\x");
    EXPECT_EQ(SystemInfo::getString("nul", out), 0);
    EXPECT_EQ(out, "text");
}

TEST_F(SystemInfoTest, ReferencesToOtherValuesAreExpanded) {
    asClient();
    put(kClientKey, "InstallDir", "/opt/vexaro/");
    put(kClientKey, "Empty", "");
    put(kClientKey, "Nested", "${InstallDir}bin");
    struct Case {
        std::string text;
        std::string want;
    };
    // Unknown, unclosed and empty references stay in the text as they are. A name runs to the
    // first closing brace, so the last row looks for "a${InstallDir", finds nothing and does not
    // look inside again. The rows with Empty check that a reference directly behind an empty
    // replacement is not skipped.
    const Case cases[] = {
        {"${InstallDir}Log", "/opt/vexaro/Log"},
        {"${installdir}", "/opt/vexaro/"},
        {"a${Nested}z", "a/opt/vexaro/binz"},
        {"${Missing}/x", "${Missing}/x"},
        {"${InstallDir", "${InstallDir"},
        {"x${}", "x${}"},
        {"${}y", "${}y"},
        {"${Empty}${InstallDir}", "/opt/vexaro/"},
        {"${Empty}${Empty}${InstallDir}", "/opt/vexaro/"},
        {"${Missing}${InstallDir}", "${Missing}/opt/vexaro/"},
        {"${a${InstallDir}}", "${a${InstallDir}}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        put(kClientKey, "Probe", c.text);
        std::string out;
        EXPECT_EQ(SystemInfo::getString("Probe", out), 0);
        EXPECT_EQ(out, c.want);
    }
}

TEST_F(SystemInfoTest, ReferencesStopAtADepthOfEight) {
    asClient();
    // Each value refers to the next one. From v2 to v10 there are eight steps, just enough to
    // reach "end"; from v1 the eighth step yields the text of v9, whose reference then stays
    // unexpanded.
    for (int i = 0; i < 10; ++i)
        put(kClientKey, "v" + std::to_string(i), "${v" + std::to_string(i + 1) + "}");
    put(kClientKey, "v10", "end");
    std::string out;
    ASSERT_EQ(SystemInfo::getString("v2", out), 0);
    EXPECT_EQ(out, "end");
    ASSERT_EQ(SystemInfo::getString("v1", out), 0);
    EXPECT_EQ(out, "${v10}");

    put(kClientKey, "self", "x${self}");
    ASSERT_EQ(SystemInfo::getString("self", out), 0);
    // One x comes from the value itself and one from each of the eight levels, which makes nine
    // before the reference is left alone.
    EXPECT_EQ(out, "xxxxxxxxx${self}");

    // A value whose references fan out still reads in bounded time and size.
    put(kClientKey, "fan", std::string(40, 'f') + "${fan}${fan}${fan}${fan}${fan}${fan}${fan}${fan}");
    ASSERT_EQ(SystemInfo::getString("fan", out), 0);
    // The depth limit alone would not be enough: eight references over eight levels make 8^8,
    // about 16.7 million copies of the forty f's. A second bound must keep the result below 1 MiB.
    EXPECT_LT(out.size(), 1u << 20);
}

TEST_F(SystemInfoTest, TheSettingsKeyFollowsTheModuleAndItsKey) {
    const std::string base = "SOFTWARE\\Vexaro\\";
    // No module key at the first call: Resources, which setString creates.
    setenv("VexaroModuleType", "Client", 1);
    EXPECT_EQ(SystemInfo::settingsKey(), base + "Resources");
    std::string out;
    // Reading does not create the key, so the value counts as missing; only the write that follows
    // makes Resources.
    EXPECT_EQ(SystemInfo::getString("anything", out), 2);
    EXPECT_EQ(SystemInfo::setString("made", "1"), 0);
    EXPECT_TRUE(fs::exists(store() + "/SOFTWARE/Vexaro/Resources/made.sz"));
    // Keys made later do not move the running process.
    ASSERT_TRUE(Registry::createKey(kHklm, kClientKey));
    EXPECT_EQ(SystemInfo::settingsKey(), base + "Resources");

    SystemInfo::reset();
    EXPECT_EQ(SystemInfo::settingsKey(), base + "Client");
    // A module asked for by name gets its own key only if that key exists; otherwise the answer is
    // the key of the running module.
    EXPECT_EQ(SystemInfo::settingsKey("Server"), base + "Client") << "no Server key";
    EXPECT_EQ(SystemInfo::settingsKey("Other"), base + "Client");
    ASSERT_TRUE(Registry::createKey(kHklm, kServerKey));
    SystemInfo::reset();
    EXPECT_EQ(SystemInfo::settingsKey("Server"), base + "Server");

    // VEXARO_ENV names a whole key path; a missing key is ignored.
    setenv("VEXARO_ENV", "SOFTWARE\\Elsewhere\\Test", 1);
    EXPECT_EQ(SystemInfo::settingsKey(), base + "Client");
    ASSERT_TRUE(Registry::createKey(kHklm, "SOFTWARE\\Elsewhere\\Test"));
    // No reset() was needed since the key was made, so VEXARO_ENV is looked up anew on each of
    // these calls, unlike the module's key. Once its key exists, it wins even over a module asked
    // for by name, and writes go there too.
    EXPECT_EQ(SystemInfo::settingsKey("Server"), "SOFTWARE\\Elsewhere\\Test");
    EXPECT_EQ(SystemInfo::setDword("Job1RunTime", 1700000000ul), 0);
    EXPECT_TRUE(fs::exists(store() + "/SOFTWARE/Elsewhere/Test/Job1RunTime.dword"));
}

TEST_F(SystemInfoTest, TheRootKeyIsTheCallingThreadsOwn) {
    asClient();
    EXPECT_EQ(SystemInfo::rootKey(), "HKEY_LOCAL_MACHINE");
    EXPECT_TRUE(SystemInfo::setRootKey("HKEY_LOCAL_MACHINE"));
    // Unlike the names of values, root names must match exactly. A refused name leaves the current
    // root in place.
    EXPECT_FALSE(SystemInfo::setRootKey("hkey_local_machine"));
    EXPECT_FALSE(SystemInfo::setRootKey("HKEY_NOWHERE"));
    EXPECT_EQ(SystemInfo::rootKey(), "HKEY_LOCAL_MACHINE");

    // One thread writes under HKEY_CLASSES_ROOT while another goes on writing
    // its settings: nothing of the second lands in the wrong hive.
    std::atomic<bool> stop{false};
    std::thread remember([&] {
        while (!stop) {
            SystemInfo::setRootKey("HKEY_CLASSES_ROOT");
            SystemInfo::writeString("Vexaro_Installation", "VEXAROSERVER", "server.example", false);
            SystemInfo::setRootKey("HKEY_LOCAL_MACHINE");
        }
    });
    // This thread never changes its root while the other one keeps switching. With a shared root,
    // some of these writes could create SOFTWARE under HKEY_CLASSES_ROOT, which the last check
    // rules out.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(SystemInfo::setString("v" + std::to_string(i), "x"), 0);
    stop = true;
    remember.join();
    for (int i = 0; i < 50; ++i) {
        std::string out;
        EXPECT_EQ(SystemInfo::getString("v" + std::to_string(i), out), 0);
    }
    EXPECT_TRUE(fs::exists(dir / "registry/HKEY_CLASSES_ROOT/Vexaro_Installation/VEXAROSERVER.sz"));
    EXPECT_FALSE(fs::exists(dir / "registry/HKEY_CLASSES_ROOT/SOFTWARE"));
}

// The value is an 8 GiB file, while the child process may grow by only 512 MiB, so reading it has
// to run out of memory. The expected answer is status 1 with the output unchanged, not a process
// ended by an uncaught exception.
TEST_F(SystemInfoTest, AReadThatRunsOutOfMemoryAnswers1) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "an address-space limit does not work with the sanitizers' shadow memory";
#else
    asClient();
    ASSERT_TRUE(Registry::createKey(kHklm, kClientKey));
    {
        const std::string big = store() + "/SOFTWARE/Vexaro/Client/Big.sz";
        const int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // The braces give the shift the width of off_t; a plain int 8 shifted by 30 would
        // overflow.
        ASSERT_EQ(ftruncate(fd, off_t{8} << 30), 0);  // sparse: no disk used
        close(fd);
    }
    // The limit is set in a child because it covers the whole process and, with the hard limit
    // lowered too, an ordinary process could not raise it again.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        long pages = 0;
        // The first number in statm is the process's total size in pages. Adding it to the limit
        // leaves the same headroom however large the test program already is.
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t limit =
            static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{512} << 20);
        const rlimit rl{limit, limit};
        if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(100);
        std::string out = "preset";
        const int status = SystemInfo::getString("Big", out);
        // _exit skips the exit handlers and buffered output copied from the parent. The code tells
        // the cases apart: 0 is the expected result, 100 means that the limit could not be set, 10
        // that the read succeeded, and 11 that it answered 1 but changed the output.
        _exit(status == 1 && out == "preset" ? 0 : 10 + status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 + the status the read gave";
#endif
}

// --- the discovery -------------------------------------------------------

TEST_F(SystemInfoTest, DirectoriesFromTheEnvironmentInEverySpelling) {
    const std::string inst = makeDir("inst");
    const std::string conf = makeDir("conf");
    struct Case {
        std::string variable;
        bool install;
    };
    const Case cases[] = {
        {"VexaroInstallDir", true}, {"vexaro_installdir", true}, {"installdir", true},
        {"VEXAROINSTALLDIR", true}, {"VexaroConfDir", false},    {"VexaroConfigDir", false},
        {"vexaro_confdir", false},  {"vexaro_configdir", false}, {"vexaro_configurationdir", false},
        {"confdir", false},         {"CONFIGDIR", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        // The variable of the row before must go, or it could still decide the result. This clears
        // the module type as well, which is why it is set again for each row.
        unsetAnyCase(kDiscoveryVariables);
        setenv("VexaroModuleType", "client", 1);
        setenv(c.variable.c_str(), c.install ? inst.c_str() : conf.c_str(), 1);
        SystemInfo::reset();
        if (c.install) {
            EXPECT_EQ(SystemInfo::installDir(), inst + "/");
        } else {
            EXPECT_EQ(SystemInfo::confDir(), conf + "/");
            EXPECT_EQ(SystemInfo::installDir(), dir.path()) << "the parent of the configuration directory";
        }
        EXPECT_EQ(SystemInfo::moduleType(), "Client");
    }
}

// The order of precedence is VexaroInstallDir, vexaro_installdir, installdir. The first one that
// is set decides, even if it is empty or names a missing directory: the later two still hold real
// directories in the last two steps, yet the answer is empty.
TEST_F(SystemInfoTest, OnlyTheFirstVariableSetCountsAndItMustExist) {
    const std::string a = makeDir("a");
    const std::string b = makeDir("b");
    setenv("VexaroModuleType", "Client", 1);
    setenv("vexaro_installdir", (a + "\\\\").c_str(), 1);
    setenv("installdir", b.c_str(), 1);
    EXPECT_EQ(SystemInfo::installDir(), a + "/") << "separators made one '/'";

    SystemInfo::reset();
    setenv("VexaroInstallDir", (dir / "missing").c_str(), 1);
    EXPECT_EQ(SystemInfo::installDir(), "") << "a missing directory blocks the later variables";

    SystemInfo::reset();
    setenv("VexaroInstallDir", "", 1);
    EXPECT_EQ(SystemInfo::installDir(), "");
}

// Case does not matter, "CoreServer" counts as a server, and an unknown or empty value falls back
// to Client.
TEST_F(SystemInfoTest, TheModuleTypeFromTheEnvironment) {
    struct Case {
        std::string value;
        std::string want;
    };
    const Case cases[] = {{"client", "Client"}, {"CLIENT", "Client"},     {"Server", "Server"},
                          {"server", "Server"}, {"CoreServer", "Server"}, {"other", "Client"},
                          {"", "Client"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        setenv("VexaroModuleType", c.value.c_str(), 1);
        SystemInfo::reset();
        EXPECT_EQ(SystemInfo::moduleType(), c.want);
    }
}

TEST_F(SystemInfoTest, TheRegistryNamesTheModuleWhenTheEnvironmentDoesNot) {
    struct Case {
        std::string clientDir, serverDir;  // InstallDir values; empty: none
        std::string module, installDir;
    };
    // An InstallDir under just one key names both module and directory. The same directory under
    // both settles the directory but not the module, and two different ones settle neither. An
    // empty module therefore expects the default, Client, and PARENT is replaced below by the test
    // directory, whose path is known only at run time.
    const Case cases[] = {
        {"", "/srv/vexaro/", "Server", "/srv/vexaro/"},
        {"/opt/vexaro/", "", "Client", "/opt/vexaro/"},
        {"/same/", "/same/", "", "/same/"},
        {"/one/", "/two/", "", "PARENT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clientDir + "|" + c.serverDir);
        // An empty store: writes make keys, not the store.
        fs::remove_all(dir / "registry");
        fs::create_directories(dir / "registry");
        if (!c.clientDir.empty()) put(kClientKey, "InstallDir", c.clientDir);
        if (!c.serverDir.empty()) put(kServerKey, "InstallDir", c.serverDir);
        // A configuration directory in the environment keeps the search away from the disk.
        const std::string conf = makeDir("conf");
        setenv("VexaroConfDir", conf.c_str(), 1);
        SystemInfo::reset();
        // Not in the registry: the parent of the configuration directory.
        EXPECT_EQ(SystemInfo::installDir(), c.installDir == "PARENT" ? dir.path() : c.installDir);
        EXPECT_EQ(SystemInfo::moduleType(), c.module.empty() ? "Client" : c.module);
        if (c.module == "Server") {
            EXPECT_EQ(SystemInfo::settingsKey(), kServerKey);
        }
    }
}

// When both keys name the same configuration directory, it can be used before the module is known.
// A server.conf in it then decides for Server, even an empty one, and its absence for Client. The
// path comes back as stored, without the slash added to directories from the environment.
TEST_F(SystemInfoTest, TheConfigurationDirectoryFromTheRegistryAndTheServerFile) {
    const std::string conf = makeDir("Configuration");
    put(kClientKey, "ConfigurationDir", conf);
    put(kServerKey, "ConfigurationDir", conf);
    SystemInfo::reset();
    EXPECT_EQ(SystemInfo::confDir(), conf);
    EXPECT_EQ(SystemInfo::installDir(), dir.path());
    EXPECT_EQ(SystemInfo::moduleType(), "Client");

    VexaroTest::writeFile(conf + "/server.conf", "");
    SystemInfo::reset();
    EXPECT_EQ(SystemInfo::moduleType(), "Server");

    // The keys disagree: neither is taken until the module type is known
    // (from the missing server.conf of the still unknown configuration).
    fs::remove(conf + "/server.conf");
    put(kServerKey, "ConfigurationDir", makeDir("other"));
    setenv("VexaroInstallDir", makeDir("inst").c_str(), 1);
    SystemInfo::reset();
    EXPECT_EQ(SystemInfo::moduleType(), "Client");
    EXPECT_EQ(SystemInfo::confDir(), conf);
}

// The search begins in the given directory itself, with or without a closing slash, and climbs
// until one holds a Configuration or an etc. The nearest directory wins, and within one directory
// Configuration goes before etc, as a/b/c shows with both present.
TEST_F(SystemInfoTest, SearchingUpwardForTheConfiguration) {
    makeDir("a/b/c/d");
    makeDir("a/etc");
    makeDir("a/b/Configuration");
    makeDir("a/b/c/etc");
    makeDir("a/b/c/Configuration");
    struct Case {
        std::string from, want;
    };
    const Case cases[] = {
        {"a/b/c/d/", "a/b/c/Configuration"},
        {"a/b/c/", "a/b/c/Configuration"},
        {"a/b/c", "a/b/c/Configuration"},
        {"a/b/", "a/b/Configuration"},
        {"a/", "a/etc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        EXPECT_EQ(SystemInfo::searchUpward(dir / c.from), dir / c.want);
    }
    EXPECT_EQ(SystemInfo::searchUpward("/"), "") << "the system's own /etc is no configuration of ours";
    EXPECT_EQ(SystemInfo::searchUpward(""), "");
}

TEST_F(SystemInfoTest, TheCurrentDirectoryIsSearchedAfterTheProgramsOwn) {
    ASSERT_FALSE(SystemInfo::executableName().empty());
    EXPECT_EQ(SystemInfo::executableName().rfind("test_common", 0), 0u);
    EXPECT_EQ(SystemInfo::executableDir().back(), '/');
    // The program's own directory is searched first. If a configuration is found from there, the
    // current directory is never tried and the rest of the test could not prove anything.
    if (!SystemInfo::searchUpward(SystemInfo::executableDir()).empty()) {
        GTEST_SKIP() << "the build tree lies below a directory with an etc";
    }
    setenv("VexaroModuleType", "Client", 1);
    const std::string start = makeDir("inst/bin/work");
    makeDir("inst/Configuration");
    // The current directory belongs to the whole process, so it is saved here and put back for the
    // tests that follow.
    const auto cwd = fs::current_path();
    fs::current_path(start);
    SystemInfo::reset();
    // From inst/bin/work the search climbs two levels to inst. The expected path is made canonical
    // because the system reports the current directory with symbolic links resolved, while the
    // test directory's own path may contain some.
    EXPECT_EQ(SystemInfo::confDir(), fs::canonical(dir.path()).string() + "/inst/Configuration");
    EXPECT_EQ(SystemInfo::installDir(), fs::canonical(dir.path()).string() + "/inst");
    fs::current_path(cwd);

    // Neither finds one: the installation's own Configuration.
    fs::current_path(dir.path());
    setenv("VexaroInstallDir", (dir / "inst").c_str(), 1);
    SystemInfo::reset();
    EXPECT_EQ(SystemInfo::confDir(), dir / "inst/Configuration");
    fs::current_path(cwd);
}

}  // namespace
