// The check of distributed file names and the placement of received files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "NetworkFixture.h"
#include "network/DistributedFiles.h"
#include "logger/handle/LoggerUnit.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"

using namespace Vexaro;
namespace fs = std::filesystem;

namespace {

// The accepting half of the check: separators are unified, but the name is not otherwise
// normalised, so "./a.conf" keeps its dot.
TEST(DistributedNameTest, AcceptedNamesComeBackRelativeWithSlashes) {
    struct Case {
        std::string received;
        std::string relative;
    };
    // The two long entries sit exactly on the limits. One component may have 255 bytes, and the
    // whole name 1,024: four parts of 200, one of 220 and four slashes. The refused names below go
    // one byte past each.
    const Case cases[] = {
        {"main.conf", "main.conf"},
        {"Components\\x.xml", "Components/x.xml"},
        {"/etc/x", "etc/x"},  // a leading separator goes
        {"\\\\server\\share\\x.dll", "server/share/x.dll"},
        {"a//b\\\\c.conf", "a/b/c.conf"},  // runs of separators count once
        {"./a.conf", "./a.conf"},
        {"noext", "noext"},
        {"caf\xC3\xA9.xml", "caf\xC3\xA9.xml"},  // bytes above 0x7F pass
        {std::string(255, 'n'), std::string(255, 'n')},
        {std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(200, 'c') + "/" +
             std::string(200, 'd') + "/" + std::string(220, 'e'),
         std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(200, 'c') + "/" +
             std::string(200, 'd') + "/" + std::string(220, 'e')},  // 1024 bytes in all
    };
    for (const Case& c : cases) {
        // Names here and below run to hundreds or thousands of bytes, so the trace shows just the
        // first 40.
        SCOPED_TRACE(c.received.substr(0, 40));
        // A value that no case expects, so a check that returned true without writing its output
        // would fail the comparison.
        std::string relative = "untouched";
        ASSERT_TRUE(DistributedFiles::checkName(c.received, relative));
        EXPECT_EQ(relative, c.relative);
    }
}

// A refused name must not half-fill the output, so a caller's string keeps its old value when
// checkName returns false.
TEST(DistributedNameTest, RefusedNamesLeaveTheOutputAlone) {
    // Besides "..", these cover reserved characters, control bytes, names whose last component is
    // empty or ".", and lengths over the limits. The explicit length 3 keeps the NUL byte in the
    // string, which a plain literal would end at. "a\x7F" and "b" are separate literals because
    // the hex escape would otherwise take the "b" as another digit.
    const std::string refused[] = {
        "",
        "..",
        "..\\x",
        "a/../b",
        "x..y.conf",  // ".." anywhere, as the server has always been told
        "a:b",
        "C:\\x.conf",
        "x?.xml",
        "x*.xml",
        "a<b",
        "a>b",
        "a|b",
        "a\"b",
        std::string("a\0b", 3),
        "a\tb",
        "a\nb",
        "a\x7F"
        "b",
        "/",
        "\\\\",
        "dir/",
        ".",
        "dir/.",
        std::string(256, 'n'),
        "a/" + std::string(256, 'n'),
        std::string(1025, 'n'),
        std::string(10 * 1024, 'x'),
    };
    for (const std::string& name : refused) {
        SCOPED_TRACE(name.substr(0, 40));
        std::string relative = "untouched";
        EXPECT_FALSE(DistributedFiles::checkName(name, relative));
        EXPECT_EQ(relative, "untouched");
    }
}

// resolve joins a checked name to a directory, while liesInside judges a finished path. They are
// tested separately because liesInside must also refuse paths that the name check would never let
// through.
TEST(DistributedNameTest, ResolvedPathsLieInsideTheirDirectory) {
    VexaroTest::TestDir dir;
    const std::string conf = dir / "conf/";
    std::string path;
    // The name looks absolute, but its leading slash is dropped before joining, so it lands below
    // conf and not in the system's /etc.
    ASSERT_TRUE(DistributedFiles::resolve(conf, "/etc/x", path));
    EXPECT_EQ(path, conf + "etc/x");
    // The directory is given without its trailing slash here, and resolve has to supply one, or
    // the result would begin "confa/".
    ASSERT_TRUE(DistributedFiles::resolve(dir / "conf", "a\\b.conf", path));
    EXPECT_EQ(path, conf + "a/b.conf");
    EXPECT_FALSE(DistributedFiles::resolve(conf, "..\\x", path));

    EXPECT_TRUE(DistributedFiles::liesInside(conf, conf + "x"));
    EXPECT_TRUE(DistributedFiles::liesInside(conf, conf + "a/./b"));
    // The directory does not count as inside itself, whether named directly or through ".".
    EXPECT_FALSE(DistributedFiles::liesInside(conf, conf));
    EXPECT_FALSE(DistributedFiles::liesInside(conf, conf + "."));
    // One ".." undoes "a" and the next leaves conf, so the path means x beside conf although its
    // text begins with conf.
    EXPECT_FALSE(DistributedFiles::liesInside(conf, conf + "a/../../x"));
    // A sibling whose name merely starts with "conf": comparing prefixes without the separator
    // would let it in.
    EXPECT_FALSE(DistributedFiles::liesInside(conf, dir / "confx/y"));
    EXPECT_FALSE(DistributedFiles::liesInside(conf, "/etc/passwd"));
}

// destination has three answers: nullopt means the file stays where it was received, an empty
// string means it should move but the needed directory is unknown, and anything else is the full
// target path. Callers must tell the first two apart.
TEST(DistributedNameTest, DestinationsByExtensionAndName) {
    const std::optional<std::string> conf = "/c/";
    const std::optional<std::string> bin = "/b/";
    struct Case {
        std::string path;
        std::optional<std::string> destination;
    };
    // Only the base name is carried over, so /c/sub/deep.Xml lands directly in Components and
    // loses "sub". main.conf and vexaro.xml are exceptions to the rule for their extensions and
    // stay. Files for the bin directory get "_unchecked" appended after the extension.
    const Case cases[] = {
        {"/c/jobdefs.conf", "/c/Components/jobdefs.conf"},
        {"/c/AppMapping.CONF", "/c/Components/AppMapping.CONF"},  // compared without case, kept as received
        {"/c/main.conf", std::nullopt},
        {"/c/vexaro.xml", std::nullopt},
        {"/c/VEXARO.XML", std::nullopt},
        {"/c/other.xml", "/c/Components/other.xml"},
        {"/c/sub/deep.Xml", "/c/Components/deep.Xml"},
        {"/c/tool.dll", "/b/tool.dll_unchecked"},
        {"/c/tool.BIN", "/b/tool.BIN_unchecked"},
        {"/c/tool.exe", std::nullopt},
        {"/c/noext", std::nullopt},
        {"/c/x.conf.tmp", std::nullopt},
        {"/c/dir.xml/noext", std::nullopt},  // the extension is the base name's
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(DistributedFiles::destination(c.path, conf, bin), c.destination);
    }
    // The directory a kind needs is not known: an empty destination.
    EXPECT_EQ(DistributedFiles::destination("/c/a.xml", std::nullopt, bin), std::string());
    // A missing directory matters only to the kind that needs it: the .dll fails for want of bin
    // although conf is known, while main.conf below has nowhere to go and so needs neither.
    EXPECT_EQ(DistributedFiles::destination("/c/a.dll", conf, std::nullopt), std::string());
    EXPECT_EQ(DistributedFiles::destination("/c/main.conf", std::nullopt, std::nullopt), std::nullopt);
}

// Placement on disk, with the directories from the configuration.
class PlacementTest : public VexaroTest::NetworkTest {
  protected:
    // Both paths keep their trailing slash because the tests append file names to them directly.
    // Components has to be made here: the placement does not create a missing target directory, as
    // a later test shows.
    void SetUp() override {
        conf = dir / "conf/";
        bin = dir / "bin/";
        fs::create_directories(conf + "Components");
        fs::create_directories(bin);
        // The tests call placeDistributedFile with the path alone, so conf and bin must reach it
        // through this configuration.
        configure("Vexaro()=\"\"{ directories()=\"\"{ conf(DirName)=\"" + conf + "\"{} bin(DirName)=\"" +
                  bin + "\"{} } }");
    }
    // Stands in for the download: writes the file under conf, where a received name resolves to,
    // and returns the path to hand to the placement.
    std::string received(const std::string& name, const std::string& content) {
        const std::string path = conf + name;
        VexaroTest::writeFile(path, content);
        return path;
    }
    std::string conf;
    std::string bin;
};

// Runs the rules of destination on real files and checks the content, so a move that lost or
// truncated data would show.
TEST_F(PlacementTest, EachKindOfFileGoesWhereItBelongs) {
    struct Case {
        std::string name;
        std::string lands;  // relative to the test directory
    };
    const Case cases[] = {
        {"jobdefs.conf", "conf/Components/jobdefs.conf"},
        {"AppMapping.conf", "conf/Components/AppMapping.conf"},
        {"main.conf", "conf/main.conf"},
        {"vexaro.xml", "conf/vexaro.xml"},
        {"VEXARO.XML", "conf/VEXARO.XML"},
        {"apps.xml", "conf/Components/apps.xml"},
        {"tool.dll", "bin/tool.dll_unchecked"},
        {"probe.bin", "bin/probe.bin_unchecked"},
        {"tool.exe", "conf/tool.exe"},
        {"readme", "conf/readme"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = received(c.name, "content of " + c.name);
        DistributedFiles::placeDistributedFile(path);
        EXPECT_EQ(VexaroTest::readFile(dir / c.lands), "content of " + c.name);
        // A file that stays has its received path as its landing place, so only for the moved ones
        // must the source be gone.
        if (c.lands != "conf/" + c.name) {
            EXPECT_FALSE(fs::exists(path));
        }
    }
    // The capture is not cleared within the loop, so the line from the tool.dll case can still be
    // found here.
    EXPECT_TRUE(logged(3, "Moving file \"" + conf + "tool.dll\" to \"" + bin + "tool.dll_unchecked\"."));
}

// Covers both target directories: the older file's content must give way completely and no second
// copy may remain in conf.
TEST_F(PlacementTest, AnOlderFileIsReplaced) {
    VexaroTest::writeFile(bin + "tool.dll_unchecked", "old");
    VexaroTest::writeFile(conf + "Components/apps.xml", "old");
    DistributedFiles::placeDistributedFile(received("tool.dll", "new dll"));
    DistributedFiles::placeDistributedFile(received("apps.xml", "new xml"));
    EXPECT_EQ(VexaroTest::readFile(bin + "tool.dll_unchecked"), "new dll");
    EXPECT_EQ(VexaroTest::readFile(conf + "Components/apps.xml"), "new xml");
    EXPECT_FALSE(fs::exists(conf + "tool.dll"));
    EXPECT_FALSE(fs::exists(conf + "apps.xml"));
}

TEST_F(PlacementTest, AReadOnlyDestinationIsKeptBesideTheNewFile) {
    const std::string old = bin + "tool.dll_unchecked";
    VexaroTest::writeFile(old, "old");
    // Renaming over a file needs write permission on its directory, not on the file, so the mode
    // alone would not stop the move. The placement has to look for a read-only destination itself.
    ASSERT_EQ(::chmod(old.c_str(), 0444), 0);
    const std::string path = received("tool.dll", "new");
    DistributedFiles::placeDistributedFile(path);
    EXPECT_EQ(VexaroTest::readFile(old), "old");
    EXPECT_EQ(VexaroTest::readFile(path), "new");
    EXPECT_TRUE(logged(
        1, "Distributed file \"" + path + "\" stays where it was received: \"" + old + "\" is read-only."));
}

// Source and destination are the same file here, so treating the destination as an older file to
// clear away would destroy the only copy.
TEST_F(PlacementTest, AFileThatIsAlreadyInPlaceStays) {
    // Received as Components\x.xml: its destination is its own path.
    for (const std::string& name :
         {std::string("Components/x.xml"), std::string("Components//jobdefs.conf")}) {
        // The second name has a doubled slash, so its path differs as text from the computed
        // destination while meaning the same file.
        SCOPED_TRACE(name);
        const std::string path = received(name, "kept");
        DistributedFiles::placeDistributedFile(path);
        EXPECT_EQ(VexaroTest::readFile(path), "kept");
    }
}

TEST_F(PlacementTest, WithoutItsDirectoryTheFileStaysAtOnce) {
    // A rename's retries would sleep on this clock: none may.
    Platform::SimulatedClock clock(1'000'000'000'000);
    // Installed for the whole test, so a wait would be counted on the simulated clock instead of
    // holding up the run.
    Platform::ScopedClock scoped(clock);
    struct Case {
        std::string name;
        std::string target;
        std::string inTheWay;  // a plain file where the directory belongs, or none
    };
    // In the first and third cases the target directory is missing. In the second a plain file has
    // its name, so the rename fails for a different reason but must end the same way.
    const Case cases[] = {
        {"apps.xml", conf + "Components/apps.xml", ""},
        {"jobdefs.conf", conf + "Components/jobdefs.conf", conf + "Components"},
        {"tool.dll", bin + "tool.dll_unchecked", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Also removes the plain file that the previous case may have put in place of Components.
        fs::remove_all(conf + "Components");
        fs::remove_all(bin);
        if (!c.inTheWay.empty()) VexaroTest::writeFile(c.inTheWay, "not a directory");
        capture().clear();
        const std::string path = received(c.name, "waiting");
        DistributedFiles::placeDistributedFile(path);
        EXPECT_EQ(VexaroTest::readFile(path), "waiting");
        // The count runs on across the cases, so zero here means that none so far has waited.
        EXPECT_EQ(clock.sleptMillis(), 0);
        EXPECT_TRUE(logged(1, "Failed to move distributed file \"" + path + "\" to \"" + c.target + "\"."));
        // The file stayed in conf by design, so it is cleared away before the next case.
        fs::remove(path);
    }
}

// Only a failure that may pass is tried again, 2 s apart on the process's
// clock; any other ends the placement at once and the file stays.
TEST_F(PlacementTest, OnlyARenameFailureThatMayPassIsTriedAgain) {
    Platform::SimulatedClock clock(1'000'000'000'000);
    Platform::ScopedClock scoped(clock);
    struct Case {
        int error;
        bool retried;
    };
    // Busy, text-busy and interrupted are conditions that can clear by themselves. The others
    // describe the target or the permissions, where waiting 2 s would change nothing.
    const Case cases[] = {
        {EBUSY, true},    {ETXTBSY, true}, {EINTR, true},  {EISDIR, false},
        {ENOTDIR, false}, {EACCES, false}, {EPERM, false}, {EROFS, false},
    };
    const std::string target = conf + "Components/apps.xml";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::generic_category().message(c.error));
        capture().clear();
        const std::string path = received("apps.xml", "waiting");
        int tries = 0;
        // The hook's return value is the error that the move reports, and 0 lets the real move go
        // ahead. Moves from other paths pass through uncounted, so tries covers this file alone.
        Platform::FileSystem::ScopedMoveFault failing([&](const std::string& from, const std::string&) {
            if (from != path) return 0;
            ++tries;
            return c.error;
        });
        // The clock is shared by all the cases, so each one measures its own waiting as a
        // difference.
        const std::int64_t before = clock.sleptMillis();
        DistributedFiles::placeDistributedFile(path);
        // One first try and five more make 6, with a wait between each two: 5 times 2,000 ms gives
        // the 10,000 ms expected below.
        EXPECT_EQ(tries, c.retried ? 6 : 1);
        EXPECT_EQ(clock.sleptMillis() - before, c.retried ? 10'000 : 0);
        EXPECT_EQ(VexaroTest::readFile(path), "waiting");
        EXPECT_FALSE(fs::exists(target));
        EXPECT_TRUE(logged(1, "Failed to move distributed file \"" + path + "\" to \"" + target + "\"."));
        // Giving up is reported in the debug log alone; no numbered message may go out.
        EXPECT_TRUE(messages().empty());
    }

    // A failure that passes: placed at the third try, after two waits.
    capture().clear();
    const std::string path = received("apps.xml", "placed");
    int tries = 0;
    // Tries 1 and 2 report EBUSY, and the third gets 0 and really moves the file. The hook from
    // the loop has already gone out of scope, so it cannot interfere.
    Platform::FileSystem::ScopedMoveFault busyTwice(
        [&](const std::string&, const std::string&) { return ++tries <= 2 ? EBUSY : 0; });
    const std::int64_t before = clock.sleptMillis();
    DistributedFiles::placeDistributedFile(path);
    EXPECT_EQ(tries, 3);
    EXPECT_EQ(clock.sleptMillis() - before, 4'000);
    EXPECT_EQ(VexaroTest::readFile(target), "placed");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(logged(1, "Failed to move distributed file \"" + path + "\" to \"" + target + "\"."));
}

// By the time a directory is synced the rename has happened, so a failure there must be reported
// without undoing the move or leaving a second copy.
TEST_F(PlacementTest, AFailedDirectorySyncIsAnErrorButTheFileIsPlaced) {
    struct Case {
        std::string failing;  // the directory whose sync fails
        int error;
        std::string text;
    };
    // A move changes two directories, the one that gains the name and the one that loses it.
    // Failing one at a time shows that both are synced and both failures are reported.
    const Case cases[] = {
        {"Components", EIO, "Input/output error"},
        {"conf", ENOSPC, "No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        capture().clear();
        // The directory is recognised by its last component, and its sync gets the chosen error
        // while any other succeeds.
        Platform::FileSystem::ScopedDirectorySync failing([&c](const std::string& directory) {
            return fs::path(directory).filename() == c.failing ? c.error : 0;
        });
        const std::string path = received("apps.xml", "placed");
        DistributedFiles::placeDistributedFile(path);
        const std::string target = conf + "Components/apps.xml";
        EXPECT_EQ(VexaroTest::readFile(target), "placed");
        EXPECT_FALSE(fs::exists(path));
        // Comparing the whole list also proves that there is exactly one message. Its parameters
        // are source, target and the system's error text, joined with "|".
        EXPECT_EQ(messages(), (std::vector<VexaroTest::NetMessage>{
                                  {40, LoggerUnit::ERROR, path + "|" + target + "|" + c.text}}));
    }
    // Synced: no message.
    capture().clear();
    DistributedFiles::placeDistributedFile(received("tool.dll", "placed"));
    EXPECT_EQ(VexaroTest::readFile(bin + "tool.dll_unchecked"), "placed");
    EXPECT_TRUE(messages().empty());
}

TEST_F(PlacementTest, WithoutTheConfiguredDirectoryTheFileStays) {
    // Replaces the configuration from SetUp with one that lacks bin; the bin directory itself
    // still exists on disk.
    configure("Vexaro()=\"\"{ directories()=\"\"{ conf(DirName)=\"" + conf + "\"{} } }");
    const std::string path = received("tool.dll", "no bin");
    DistributedFiles::placeDistributedFile(path);
    EXPECT_EQ(VexaroTest::readFile(path), "no bin");
    EXPECT_TRUE(
        logged(1, "Distributed file \"" + path + "\" is supposed to be moved, but there was an error."));
    // A file that stays needs no directory at all.
    capture().clear();
    // main.conf stays in conf under any configuration, so the missing bin must not cause even a
    // debug line.
    DistributedFiles::placeDistributedFile(received("main.conf", "x"));
    EXPECT_TRUE(debugLines().empty());
}

// Only the file the reader loads is received beside it, however the path
// that the received name resolved to spells it.
TEST_F(PlacementTest, OnlyTheReadersFileIsReceivedBesideIt) {
    const std::string mainConf = conf + "main.conf";
    // The file has to hold a valid configuration because the reader really loads it next; that
    // load is what makes it the reader's file.
    VexaroTest::writeFile(mainConf, "Vexaro()=\"\"{ directories()=\"\"{ conf(DirName)=\"" + conf +
                                        "\"{} bin(DirName)=\"" + bin + "\"{} } }");
    reader->load(mainConf);
    // Gives conf a second name, so that link/main.conf reaches the same file by a path that no
    // textual clean-up would match.
    fs::create_directory_symlink(conf, dir / "link");
    // Main.conf is a different file here because case counts, unlike in the choice of a
    // destination. Components/main.conf shares only the base name, which is not enough.
    const struct {
        std::string path;
        bool beside;
    } cases[] = {
        {mainConf, true},
        {conf + "./main.conf", true},
        {dir / "link/main.conf", true},
        {conf + "Main.conf", false},
        {conf + "Components/main.conf", false},
        {conf + "main.conf.tmp", false},
        {conf + "jobdefs.conf", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const DistributedFiles::Reception reception(c.path);
        // The suffix is added to the path as it was spelled, not to a resolved form:
        // link/main.conf gives link/main.conf.received. For other files the receiving path is the
        // path itself.
        EXPECT_EQ(reception.receivingPath(), c.beside ? c.path + ".received" : c.path);
    }
}

}  // namespace
