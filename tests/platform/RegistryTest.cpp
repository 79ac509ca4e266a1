/*
 * Checks the registry store against real files in a test directory: values are changed through the
 * Registry calls, by hand on disk, or both, and each side must see what the other did. A key is a
 * directory below its hive, and a value is a file whose name carries the value's name and whose
 * suffix carries its type. The fixture prepares the environment before each test, and some tests
 * then repoint VEXARO_REGISTRY at another store. Modification times are set by hand where the
 * newest file or a changed directory decides the outcome. The last tests read one value while two
 * writers, first processes and then threads, keep replacing it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <chrono>
#include <fstream>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Registry.h"
#include "support/FileOverride.h"
#include "support/TestDir.h"

using Vexaro::Platform::Registry;
using Status = Registry::Status;
using Type = Registry::Type;
namespace fs = std::filesystem;

namespace {

const std::string kHive = "HKEY_LOCAL_MACHINE";
const std::string kKey = "SOFTWARE\\Vexaro\\Client";

// gtest builds a new fixture, and so a new directory member, for each test. The environment
// outlives a test, though, so a test that changes VEXARO_REGISTRY relies on the next SetUp() to
// set it again.
class RegistryStore : public ::testing::Test {
  protected:
    void SetUp() override { dir.isolateEnvironment(); }

    // This directory must exist before the first write, because a write makes missing keys but not
    // the store itself.
    std::string store() const { return dir / "registry"; }
    // Spelled as kKey is. The first write or createKey() fixes the spelling on disk, so a test has
    // to make the key through kKey before it uses this path.
    std::string keyDir() const { return store() + "/HKEY_LOCAL_MACHINE/SOFTWARE/Vexaro/Client"; }

    // Every entry under the test directory, relative to it, sorted.
    std::vector<std::string> tree() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
            out.push_back(fs::relative(e.path(), dir.path()).string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // The value files of the key directory (names not beginning with '.').
    std::vector<std::string> valueFiles() const {
        std::vector<std::string> out;
        // The iterator throws when the key directory is missing, so the key must have been made
        // first.
        for (const auto& e : fs::directory_iterator(keyDir())) {
            const std::string n = e.path().filename().string();
            // A value whose own name begins with a dot still counts here, because the store
            // escapes that dot on disk.
            if (n[0] != '.') out.push_back(n);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> hiddenFiles() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(keyDir())) {
            const std::string n = e.path().filename().string();
            // The .lock file may stay in the key directory, so it is no leftover. What remains are
            // temporaries, which a finished write must not leave.
            if (n[0] == '.' && n != ".lock") out.push_back(n);
        }
        return out;
    }

    VexaroTest::TestDir dir;
};

TEST_F(RegistryStore, EveryTypeIsAPlainFileThatReadsBackAsWritten) {
    struct Case {
        Type type;
        std::string name;
        std::string data;
        std::string file;
    };
    // Each byte value once, NUL and line ends included, to show that binary data goes to disk and
    // back unchanged.
    const std::string allBytes = [] {
        std::string s;
        for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
        return s;
    }();
    // The length given for the list keeps its NUL bytes: 3 + 1 + 3 + 1 = 8. Built from the bare
    // literal, the string would end after "one".
    const Case cases[] = {
        {Type::String, "signal", "shutdown", "signal.sz"},
        {Type::String, "Empty", "", "Empty.sz"},
        {Type::ExpandString, "Path", "%SystemRoot%\\x", "Path.expand_sz"},
        {Type::MultiString, "List", std::string("one\0two\0", 8), "List.multi_sz"},
        {Type::Dword, "coreLogCounter", "4294967295", "coreLogCounter.dword"},
        {Type::Binary, "Blob", allBytes, "Blob.binary"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(Registry::write(kHive, kKey, c.name, c.type, c.data));
        // The file holds exactly the data, with no header, terminator or added line end, so other
        // programs can read and write it.
        EXPECT_EQ(VexaroTest::readFile(keyDir() + "/" + c.file), c.data);
        Registry::Value v;
        ASSERT_EQ(Registry::read(kHive, kKey, c.name, v), Status::Ok);
        EXPECT_EQ(v.type, c.type);
        EXPECT_EQ(v.data, c.data);
    }
    EXPECT_TRUE(hiddenFiles().empty()) << "temporary files left behind";
}

TEST_F(RegistryStore, ValuesWrittenByOtherProgramsAreRead) {
    ASSERT_TRUE(Registry::createKey(kHive, kKey));
    VexaroTest::writeFile(keyDir() + "/signal.sz", "shutdown");
    // The line end is deliberate: a number written by a shell command usually has one, and
    // readDword must accept it.
    VexaroTest::writeFile(keyDir() + "/NightlyRunTime.dword", "1700000000\n");
    std::string text;
    EXPECT_EQ(Registry::readString(kHive, kKey, "signal", text), Status::Ok);
    EXPECT_EQ(text, "shutdown");
    std::uint32_t number = 0;
    EXPECT_EQ(Registry::readDword(kHive, kKey, "NightlyRunTime", number), Status::Ok);
    EXPECT_EQ(number, 1700000000u);
}

TEST_F(RegistryStore, KeyAndValueNamesIgnoreCaseAndAWriteTakesItsOwnSpelling) {
    ASSERT_TRUE(Registry::write(kHive, kKey, "InstallDir", Type::String, "/opt/a/"));
    std::string text;
    // Case and the kind of slash may both differ in the key, and case in the value name. Only the
    // hive keeps its exact spelling.
    EXPECT_EQ(Registry::readString("HKEY_LOCAL_MACHINE", "software\\VEXARO/client", "INSTALLDIR", text),
              Status::Ok);
    EXPECT_EQ(text, "/opt/a/");
    EXPECT_TRUE(Registry::keyExists(kHive, "SOFTWARE/vexaro"));

    // The existing directories are found without regard to case and used again, while the value
    // file takes the spelling of this write: InstallDir.sz goes and installdir.sz stays.
    ASSERT_TRUE(Registry::write(kHive, "software\\vexaro\\CLIENT", "installdir", Type::String, "/opt/b/"));
    EXPECT_EQ(valueFiles(), std::vector<std::string>{"installdir.sz"});
    EXPECT_FALSE(fs::exists(store() + "/HKEY_LOCAL_MACHINE/software")) << "a second key directory was made";
    EXPECT_EQ(Registry::readString(kHive, kKey, "InstallDir", text), Status::Ok);
    EXPECT_EQ(text, "/opt/b/");
}

TEST_F(RegistryStore, AWriteReplacesTheValueWhateverItsTypeWas) {
    ASSERT_TRUE(Registry::write(kHive, kKey, "Level", Type::String, "3"));
    ASSERT_TRUE(Registry::writeDword(kHive, kKey, "LEVEL", 4));
    EXPECT_EQ(valueFiles(), std::vector<std::string>{"LEVEL.dword"});
    std::string text;
    // The name is found but holds a dword, which a caller can tell from a value that is not there.
    EXPECT_EQ(Registry::readString(kHive, kKey, "level", text), Status::WrongType);
    std::uint32_t n = 0;
    EXPECT_EQ(Registry::readDword(kHive, kKey, "level", n), Status::Ok);
    EXPECT_EQ(n, 4u);

    // Files that another program left under several spellings all go with one write.
    VexaroTest::writeFile(keyDir() + "/level.sz", "x");
    VexaroTest::writeFile(keyDir() + "/Level.binary", "y");
    // Three files match the name at this point: LEVEL.dword, level.sz and Level.binary. The write
    // must leave only its own, or a later read could pick a stale one.
    ASSERT_TRUE(Registry::write(kHive, kKey, "Level", Type::MultiString, std::string("a\0b", 3)));
    EXPECT_EQ(valueFiles(), std::vector<std::string>{"Level.multi_sz"});
}

TEST_F(RegistryStore, AReaderThatFindsSeveralFilesOfOneNameTakesTheNewest) {
    ASSERT_TRUE(Registry::createKey(kHive, kKey));
    struct Case {
        std::string older, newer;
    };
    // The first two pairs swap the spellings, so neither name order nor an exact match can give
    // the right answer by luck. In the third, taking the older file would end in WrongType.
    const Case cases[] = {{"Mode.sz", "mode.sz"}, {"mode.sz", "Mode.sz"}, {"MODE.dword", "mode.sz"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.older + " then " + c.newer);
        // Files of the case before would match the name too. valueFiles() returns a finished list,
        // so removing files does not disturb the loop.
        for (const std::string& f : valueFiles()) fs::remove(keyDir() + "/" + f);
        VexaroTest::writeFile(keyDir() + "/" + c.older, "1");
        VexaroTest::writeFile(keyDir() + "/" + c.newer, "new");
        // Puts the older file 1000 seconds after the epoch. The other keeps the time of its
        // writing, so the order does not hang on the resolution of file times.
        const timespec times[2] = {{1000, 0}, {1000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (keyDir() + "/" + c.older).c_str(), times, 0), 0);
        std::string text;
        EXPECT_EQ(Registry::readString(kHive, kKey, "MoDe", text), Status::Ok);
        EXPECT_EQ(text, "new");
    }
}

// Sets a file's or directory's modification time to `seconds` ago, so that
// each change below leaves a time of its own, and one old enough to be kept.
void age(const std::string& path, int seconds) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const struct timespec t[2] = {
        {static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count() - seconds), 0},
        {static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count() - seconds), 0}};
    // A failed ASSERT leaves only this function; the calling test records the failure and goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}

// The stream is a temporary, closed at the end of the statement, so a later age() is not undone by
// a late write. Rewriting an existing file leaves its directory's modification time as it was.
void putFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST_F(RegistryStore, AKeptListingSeesEveryFileAddedRemovedOrRenamedByHand) {
    ASSERT_TRUE(Registry::write(kHive, kKey, "a", Type::String, "1"));
    ASSERT_TRUE(Registry::write(kHive, kKey, "b", Type::String, "2"));
    // Turns every status but Ok into "-", which none of the values used here equals.
    const auto read = [](const std::string& name) {
        std::string out;
        return Registry::readString(kHive, kKey, name, out) == Status::Ok ? out : std::string("-");
    };
    // The steps build on each other. After "renamed", for example, the text "1" that was written
    // as a is found under B, and a is gone.
    const struct {
        const char* what;
        std::function<void()> change;
        const char* a;
        const char* b;
        const char* c;
    } steps[] = {
        {"listed", [] {}, "1", "2", "-"},
        {"added", [&] { putFile(keyDir() + "/C.sz", "3"); }, "1", "2", "3"},
        {"removed", [&] { fs::remove(keyDir() + "/b.sz"); }, "1", "-", "3"},
        {"renamed", [&] { fs::rename(keyDir() + "/a.sz", keyDir() + "/B.sz"); }, "-", "1", "3"},
        {"rewritten", [&] { putFile(keyDir() + "/C.sz", "4"); }, "-", "1", "4"},
    };
    // Counts down so that each step gives the directory a later time than the one before: 3600
    // seconds ago, then 3599, and so on. Without this, two quick changes could share one time and
    // the second might pass unnoticed.
    int agedBy = 3600;
    for (const auto& step : steps) {
        step.change();
        age(keyDir(), agedBy--);
        EXPECT_EQ(read("a"), step.a) << step.what;
        EXPECT_EQ(read("B"), step.b) << step.what;
        EXPECT_EQ(read("c"), step.c) << step.what;
    }
}

TEST_F(RegistryStore, AWatchedValueSeesEveryChangeMadeByHand) {
    // The clock a day ahead: every time the store stamps counts as settled,
    // so the watch keeps what it read and relies on the stamps alone.
    const auto realMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    Vexaro::Platform::SimulatedClock clock(realMs + 86400000);
    // Declared after the clock it installs, so it is destroyed first and the clock is still alive
    // then.
    Vexaro::Platform::ScopedClock useClock(clock);
    ASSERT_TRUE(Registry::write(kHive, kKey, "signal", Type::String, "run"));
    // One watch serves all the steps, because what it keeps from an earlier look is exactly what
    // might wrongly be returned later.
    Registry::Watch watch(kHive, kKey, "signal");
    const auto look = [&] {
        Registry::Value v;
        return watch.read(v) == Status::Ok ? v.data : std::string("-");
    };
    const std::string file = keyDir() + "/signal.sz";
    // Files and the directory share this counter, and it is read when a step runs, not when the
    // table is built. The change from "run" to "off" keeps the size at three bytes, so only the
    // time reveals it.
    int agedBy = 3600;
    const struct {
        const char* what;
        std::function<void()> change;
        const char* seen;
    } steps[] = {
        {"unchanged", [] {}, "run"},
        {"unchanged again", [] {}, "run"},
        {"rewritten in place, same size", [&] { putFile(file, "off"); age(file, agedBy--); }, "off"},
        {"rewritten", [&] { putFile(file, "shutdown"); age(file, agedBy--); }, "shutdown"},
        {"renamed", [&] { fs::rename(file, keyDir() + "/SIGNAL.sz"); age(keyDir(), agedBy--); }, "shutdown"},
        {"removed", [&] { fs::remove(keyDir() + "/SIGNAL.sz"); age(keyDir(), agedBy--); }, "-"},
        {"still removed", [] {}, "-"},
        {"added back", [&] { putFile(keyDir() + "/Signal.sz", "run"); age(keyDir(), agedBy--); }, "run"},
        {"added under another spelling, newer",
         [&] {
             putFile(keyDir() + "/sIgNaL.sz", "shutdown");
             // Two files now match the name. This one is put two hours back, so the new spelling
             // is the newest and its text wins.
             age(keyDir() + "/Signal.sz", 7200);
             // Comes after putFile(), because making a file sets the directory's time to the
             // present.
             age(keyDir(), agedBy--);
         },
         "shutdown"},
    };
    for (const auto& step : steps) {
        step.change();
        EXPECT_EQ(look(), step.seen) << step.what;
    }
    // The watch must not hold on to the removed directory: it first reports nothing, then finds
    // the new directory made under the same path.
    fs::remove_all(keyDir());
    EXPECT_EQ(look(), "-") << "the key removed";
    ASSERT_TRUE(Registry::write(kHive, kKey, "signal", Type::String, "again"));
    EXPECT_EQ(look(), "again") << "the key made anew";
}

TEST_F(RegistryStore, ADwordIsANumberFrom0To4294967295OrItHasTheWrongType) {
    ASSERT_TRUE(Registry::createKey(kHive, kKey));
    struct Case {
        std::string text;
        Status status;
        std::uint32_t value;
    };
    // The range ends at 4294967295, so one more is refused. Leading zeros stay decimal, and blanks
    // may stand around the digits but not between them. Signs, a hex prefix, empty text and four
    // raw bytes are all refused.
    const Case cases[] = {
        {"0", Status::Ok, 0},
        {"4294967295", Status::Ok, 4294967295u},
        {"007", Status::Ok, 7},
        {" 42\n", Status::Ok, 42},
        {"4294967296", Status::WrongType, 0},
        {"99999999999999999999999", Status::WrongType, 0},
        {"-1", Status::WrongType, 0},
        {"+1", Status::WrongType, 0},
        {"", Status::WrongType, 0},
        {"0x10", Status::WrongType, 0},
        {"12 34", Status::WrongType, 0},
        {std::string("\x01\0\0\0", 4), Status::WrongType, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        VexaroTest::writeFile(keyDir() + "/Number.dword", c.text);
        // A start value that no case yields, to show that a failed read leaves the caller's
        // variable alone.
        std::uint32_t got = 12345;
        EXPECT_EQ(Registry::readDword(kHive, kKey, "Number", got), c.status);
        EXPECT_EQ(got, c.status == Status::Ok ? c.value : 12345u);
        // The store never writes what it could not read back.
        EXPECT_EQ(Registry::write(kHive, kKey, "Other", Type::Dword, c.text), c.status == Status::Ok);
    }
    // " 42\n" is the last text in the table that is accepted. It was stored without its blanks,
    // and the refused writes after it left the file as it was.
    EXPECT_EQ(VexaroTest::readFile(keyDir() + "/Other.dword"), "42");
}

TEST_F(RegistryStore, NoNameReachesOutsideTheStore) {
    // Each entry is one value name, so a slash inside it separates nothing. "50%" and "%2E%2E"
    // check that a percent sign is escaped as well: unescaping must give back "%2E%2E", not "..".
    const std::vector<std::string> names = {
        "../../../escaped",          "a/b",         "..",    ".",     ".hidden", "50%", "%2E%2E",
        std::string("nul\0byte", 8), "back\\slash", ".lock", ".tmp-1"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(Registry::write(kHive, kKey, name, Type::String, "v:" + name));
        std::string text;
        EXPECT_EQ(Registry::readString(kHive, kKey, name, text), Status::Ok);
        EXPECT_EQ(text, "v:" + name);
        EXPECT_EQ(Registry::unescapeName(Registry::escapeName(name)), name);
    }
    // Reading back right after each write would not show two names using one file, since the later
    // write would simply replace the earlier. The count does: eleven names need eleven files.
    EXPECT_EQ(valueFiles().size(), names.size()) << "two names shared a file";
    // Keys: every part stays a directory of its own below the hive.
    ASSERT_TRUE(Registry::write(kHive, "SOFTWARE\\..\\..\\..\\.", "x", Type::String, "1"));
    for (const std::string& entry : tree()) {
        // rfind() with position 0 can match only at the start, so this asks whether the path
        // begins with the prefix.
        EXPECT_TRUE(entry.rfind("registry", 0) == 0 || entry.rfind("run", 0) == 0) << entry;
        if (entry.find("escaped") != std::string::npos) {
            EXPECT_EQ(fs::path(entry).parent_path(), "registry/HKEY_LOCAL_MACHINE/SOFTWARE/Vexaro/Client");
        }
    }
    // Only the leading dot of a part is escaped, which is enough to make it an ordinary name: ".."
    // becomes "%2E." and "." becomes "%2E".
    EXPECT_TRUE(fs::exists(store() + "/HKEY_LOCAL_MACHINE/SOFTWARE/%2E./%2E./%2E./%2E/x.sz"));
}

TEST_F(RegistryStore, MissingThingsAndBadArguments) {
    ASSERT_TRUE(Registry::write(kHive, kKey, "present", Type::String, "x"));
    std::string text = "untouched";
    Registry::Value v;
    EXPECT_EQ(Registry::readString(kHive, kKey, "absent", text), Status::NotFound);
    EXPECT_EQ(Registry::readString(kHive, "SOFTWARE\\Vexaro\\Server", "present", text), Status::NotFound);
    EXPECT_EQ(Registry::readString("HKEY_USERS", kKey, "present", text), Status::NotFound);
    // Unlike keys and values, hive names are matched with regard to case.
    EXPECT_EQ(Registry::readString("hkey_local_machine", kKey, "present", text), Status::NotFound);
    EXPECT_EQ(Registry::readString("HKEY_NOWHERE", kKey, "present", text), Status::NotFound);
    EXPECT_EQ(Registry::read(kHive, kKey, "", v), Status::NotFound);
    EXPECT_EQ(text, "untouched");

    EXPECT_FALSE(Registry::write("HKEY_NOWHERE", kKey, "a", Type::String, "x"));
    EXPECT_FALSE(Registry::write(kHive, kKey, "", Type::String, "x"));
    // With its 300 characters the name exceeds the 255 bytes Linux file systems commonly allow, so
    // the write has to fail.
    EXPECT_FALSE(Registry::write(kHive, kKey, std::string(300, 'n'), Type::String, "x"));
    EXPECT_FALSE(Registry::keyExists("hkey_local_machine", kKey));
    EXPECT_FALSE(Registry::keyExists(kHive, "SOFTWARE\\Nothing"));
    // An empty key stands for the hive itself, which the first write of this test made.
    EXPECT_TRUE(Registry::keyExists(kHive, ""));
    EXPECT_TRUE(hiddenFiles().empty());

    // A file without a type suffix, or a directory, is no value.
    VexaroTest::writeFile(keyDir() + "/plain", "x");
    // The name looks like a string value, so only the kind of the entry can rule it out.
    fs::create_directory(keyDir() + "/sub.sz");
    EXPECT_EQ(Registry::read(kHive, kKey, "plain", v), Status::NotFound);
    EXPECT_EQ(Registry::read(kHive, kKey, "sub", v), Status::NotFound);
}

// A read that finds nothing says where its look stopped, so that a folder
// the reader cannot enter is never taken for a missing store, key or value.
TEST_F(RegistryStore, AReadThatFindsNothingSaysWhereItsLookStopped) {
    using At = Registry::Stop::At;
    ASSERT_TRUE(Registry::write(kHive, kKey, "InstallDir", Type::String, "/opt/vexaro/"));
    // A second store with a folder of its own above it, so that this folder can be closed without
    // closing the whole test directory.
    const std::string above = dir / "above";
    fs::create_directories(above + "/registry/HKEY_LOCAL_MACHINE");
    const std::string hive = store() + "/HKEY_LOCAL_MACHINE";
    const std::string value = keyDir() + "/InstallDir.sz";
    // A folder with only the read bit can be listed but its entries not reached; with only the
    // search bit it is the other way round. A key needs both, since a lookup that ignores case has
    // to list the names and then open the file.
    const struct {
        const char* name;
        // What is made unusable, its mode, and the store looked into.
        std::string path;
        fs::perms mode;
        std::string storeDir;
        std::string key;
        At at;
        std::string stop;
        int error;
    } cases[] = {
        {"nothing in the way", "", fs::perms::none, store(), kKey, At::Nowhere, "", 0},
        {"no store", "", fs::perms::none, dir / "missing", kKey, At::Store, dir / "missing", ENOENT},
        {"no key", "", fs::perms::none, store(), "SOFTWARE\\Vexaro\\Server", At::Key,
         store() + "/HKEY_LOCAL_MACHINE/SOFTWARE/Vexaro/Server", ENOENT},
        {"a folder above the store", above, fs::perms::none, above + "/registry", kKey, At::AboveStore, above,
         EACCES},
        {"the store", store(), fs::perms::none, store(), kKey, At::Store, store(), EACCES},
        {"the store, readable only", store(), fs::perms::owner_read, store(), kKey, At::Store, store(), EACCES},
        {"the hive", hive, fs::perms::none, store(), kKey, At::Key, hive, EACCES},
        {"a key on the way", hive + "/SOFTWARE", fs::perms::none, store(), kKey, At::Key, hive + "/SOFTWARE",
         EACCES},
        {"the key", keyDir(), fs::perms::none, store(), kKey, At::Key, keyDir(), EACCES},
        {"the key, readable only", keyDir(), fs::perms::owner_read, store(), kKey, At::Key, keyDir(), EACCES},
        {"the key, searchable only", keyDir(), fs::perms::owner_exec, store(), kKey, At::Key, keyDir(), EACCES},
        // Found without regard to case: the path is the one on disk.
        {"the value's file", value, fs::perms::none, store(), "software\\vexaro\\client", At::Value, value,
         EACCES},
    };
    // Root passes over permission bits, so the closed folders would all open and the cases would
    // prove nothing. The object lives until the test ends and so covers the whole loop. For other
    // users the condition stops at geteuid() and it stays empty.
    std::optional<VexaroTest::ThreadWithoutFileOverride> bits;
    if (::geteuid() == 0 && !bits.emplace().active()) {
        GTEST_SKIP() << "this thread cannot give up root's file permissions";
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("VEXARO_REGISTRY", c.storeDir.c_str(), 1);
        // Remembers the present mode so that it can be put back. Cases without a path change
        // nothing, and their value here is not used.
        const fs::perms open = c.path.empty() ? fs::perms::none : fs::status(c.path).permissions();
        if (!c.path.empty()) fs::permissions(c.path, c.mode);
        Registry::Value v;
        Registry::Stop stop;
        const Status status = Registry::read(kHive, c.key, "InstallDir", v, stop);
        // Restored before anything is checked, because the next case and the removal of the test
        // directory need the folders open.
        if (!c.path.empty()) fs::permissions(c.path, open);
        EXPECT_EQ(status, c.at == At::Nowhere ? Status::Ok : Status::NotFound);
        EXPECT_EQ(stop.at, c.at);
        EXPECT_EQ(stop.path, c.stop);
        EXPECT_EQ(stop.error, c.error) << std::strerror(stop.error);
    }
    setenv("VEXARO_REGISTRY", store().c_str(), 1);
    Registry::Value v;
    Registry::Stop stop;
    EXPECT_EQ(Registry::read(kHive, kKey, "absent", v, stop), Status::NotFound);
    EXPECT_EQ(stop.at, At::Value);
    EXPECT_EQ(stop.path, keyDir()) << "a value that is not there names its key";
    EXPECT_EQ(stop.error, ENOENT);
}

TEST_F(RegistryStore, ThePreviousValueSurvivesAFailedWriteAndStaleTemporariesAreCleared) {
    ASSERT_TRUE(Registry::write(kHive, kKey, "kept", Type::String, "old"));
    VexaroTest::writeFile(keyDir() + "/.tmp-999999", "left by a writer that died");
    // The refused write has another type than the stored value. It must fail before kept.sz is
    // touched, not after the old file has made way.
    EXPECT_FALSE(Registry::write(kHive, kKey, "kept", Type::Dword, "not a number"));
    // A successful write to the same key, even of another value, is what clears the stale
    // temporary.
    ASSERT_TRUE(Registry::write(kHive, kKey, "other", Type::String, "x"));
    EXPECT_TRUE(hiddenFiles().empty());
    std::string text;
    EXPECT_EQ(Registry::readString(kHive, kKey, "kept", text), Status::Ok);
    EXPECT_EQ(text, "old");
}

TEST_F(RegistryStore, StoreFollowsTheVariableOnEveryCall) {
    VexaroTest::TestDir other;
    fs::create_directories(other.path() + "/reg");
    // The slash at the end is dropped from the reported directory.
    setenv("VEXARO_REGISTRY", (other.path() + "/reg/").c_str(), 1);
    EXPECT_EQ(Registry::storeDirectory(), other.path() + "/reg");
    ASSERT_TRUE(Registry::write(kHive, kKey, "a", Type::String, "x"));
    EXPECT_TRUE(fs::exists(other.path() + "/reg/HKEY_LOCAL_MACHINE/SOFTWARE/Vexaro/Client/a.sz"));
    unsetenv("VEXARO_REGISTRY");
    // Only the path is asked for. A read or write at this point would go to the machine's real
    // store.
    EXPECT_EQ(Registry::storeDirectory(), "/var/lib/vexaro/registry");
}

TEST_F(RegistryStore, WritesMakeMissingKeysButNeverTheStoreItself) {
    // Below an existing store, a write makes the key and its parents.
    ASSERT_TRUE(Registry::write(kHive, "SOFTWARE\\Vexaro\\Other", "a", Type::String, "x"));
    EXPECT_TRUE(fs::exists(store() + "/HKEY_LOCAL_MACHINE/SOFTWARE/Vexaro/Other/a.sz"));
    // Without the store, every write fails and leaves nothing behind.
    const std::string missing = dir / "gone/registry";
    setenv("VEXARO_REGISTRY", missing.c_str(), 1);
    EXPECT_FALSE(Registry::write(kHive, kKey, "a", Type::String, "x"));
    EXPECT_FALSE(Registry::createKey(kHive, kKey));
    std::string text;
    EXPECT_EQ(Registry::readString(kHive, kKey, "a", text), Status::NotFound);
    // Not even the parent of the missing store may appear.
    EXPECT_FALSE(fs::exists(dir / "gone"));
}

// Two writers with values of their own size, spelling and type; every read sees one whole value.
constexpr int kRounds = 150;
// The two values differ in length and in every character, so a mixture or a cut-off piece equals
// neither.
const std::string kValueA(70000, 'a');
const std::string kValueB(3000, 'b');

// The writers take turns replacing Shared.sz and SHARED.binary, so each write also has to remove
// the file of the other. That is the moment at which a reader could find no value, or two.
void writeRounds(bool first) {
    for (int i = 0; i < kRounds; ++i) {
        if (first) {
            Registry::write(kHive, kKey, "Shared", Type::String, kValueA);
        } else {
            Registry::write(kHive, kKey, "SHARED", Type::Binary, kValueB);
        }
    }
}

// Makes at least ten reads even if the writers finish at once. A failed ASSERT returns to the
// caller, which still has to wait for its writers.
void checkReadsWhileWriting(const std::function<bool()>& writersDone) {
    int reads = 0;
    while (!writersDone() || reads < 10) {
        Registry::Value v;
        const Status s = Registry::read(kHive, kKey, "shared", v);
        ASSERT_EQ(s, Status::Ok) << "the value went missing between writes";
        // The type tells which writer the value came from, and the data must come from that same
        // write.
        if (v.type == Type::String) {
            ASSERT_EQ(v.data, kValueA) << "torn value";
        } else {
            ASSERT_EQ(v.type, Type::Binary);
            ASSERT_EQ(v.data, kValueB) << "torn value";
        }
        ++reads;
    }
}

TEST_F(RegistryStore, WritersInTwoProcessesNeverTearOrLoseAValue) {
    // Gives the reader a value to find before either writer has begun.
    ASSERT_TRUE(Registry::write(kHive, kKey, "Shared", Type::String, kValueA));
    std::vector<pid_t> children;
    for (bool first : {true, false}) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            writeRounds(first);
            // Ends the child without running destructors, which would otherwise remove the test
            // directory under the parent and the other writer.
            _exit(0);
        }
        children.push_back(pid);
    }
    int running = 2;
    checkReadsWhileWriting([&] {
        for (pid_t& pid : children) {
            int status = 0;
            // Polls without blocking so that the reads go on. A pid of 0 must be skipped, since
            // waitpid() would take it to mean any child of the process group.
            if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                // Marks the child as collected, both for the next poll and for the loop after the
                // reads.
                pid = 0;
                --running;
            }
        }
        return running == 0;
    });
    // Collects children still running when a failed read ended the check early.
    for (pid_t pid : children) {
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
    // Whichever write came last, the file of the other spelling and type must be gone.
    EXPECT_EQ(valueFiles().size(), 1u);
    EXPECT_TRUE(hiddenFiles().empty());
}

TEST_F(RegistryStore, WritersInTwoThreadsNeverTearOrLoseAValue) {
    ASSERT_TRUE(Registry::write(kHive, kKey, "Shared", Type::String, kValueA));
    std::atomic<int> done{0};
    std::thread a([&] {
        writeRounds(true);
        ++done;
    });
    std::thread b([&] {
        writeRounds(false);
        ++done;
    });
    checkReadsWhileWriting([&] { return done.load() == 2; });
    // Both joins are reached even after a failed read. They must come before the test returns,
    // because the threads use the local counter and destroying a joinable thread ends the program.
    a.join();
    b.join();
    EXPECT_EQ(valueFiles().size(), 1u);
}

}  // namespace
