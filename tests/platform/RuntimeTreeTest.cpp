// The runtime directory's tree: every use of a folder (the start's look, a
// lock, a mailslot's sender and receiver) meets one judge, and the start
// looks at the files already in the folders.
#include "platform/RuntimeTree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "platform/Environment.h"
#include "platform/LockHolder.h"
#include "platform/MailslotReceiver.h"
#include "platform/MailslotSender.h"
#include "platform/NamedMutex.h"
#include "support/TestDir.h"

using namespace Vexaro::Platform;

namespace {

// A user the test is not (nobody).
constexpr uid_t TREE_OTHER_USER = 65534;

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class RuntimeTreeTest : public ::testing::Test {
  protected:
    void SetUp() override { dir.isolateEnvironment(); }

    // A runtime directory of this user's alone, named in VEXARO_RUNTIME_DIR.
    std::string freshRuntimeDirectory(const std::string& name) const {
        const std::string run = dir / name;
        std::filesystem::create_directories(run);
        std::filesystem::permissions(run, std::filesystem::perms::owner_all);
        setenv("VEXARO_RUNTIME_DIR", run.c_str(), 1);
        return run;
    }

    VexaroTest::TestDir dir;
};

TEST_F(RuntimeTreeTest, TheTreeFollowsTheVariableAndIsMadePrivate) {
    const std::string want = dir / "rt/nested";
    setenv("VEXARO_RUNTIME_DIR", (want + "/").c_str(), 1);
    EXPECT_EQ(runtimeDir(), want);
    const RuntimeTree::Place place = RuntimeTree::folder(RuntimeTree::Folder::Lock, RuntimeTree::USE);
    ASSERT_TRUE(place.usable()) << place.check.cause();
    EXPECT_EQ(place.path, want + "/lock");
    EXPECT_EQ(modeOf(want), 0700u);
    EXPECT_EQ(modeOf(place.path), 0700u);
    // The start makes the directory, never a folder.
    const std::string other = dir / "rt/other";
    setenv("VEXARO_RUNTIME_DIR", other.c_str(), 1);
    EXPECT_EQ(RuntimeTree::look(), std::nullopt);
    EXPECT_EQ(modeOf(other), 0700u);
    EXPECT_TRUE(std::filesystem::is_empty(other));
}

// A folder spoilt in each way, met by each use of it: the start, a lock, a
// mailslot's sender and its receiver each answer with the same cause; only
// the receiver takes away what its group and others may do in a folder of
// its user's. Nothing after the start is stricter than the start.
TEST_F(RuntimeTreeTest, EveryUseOfAFolderMeetsTheSameJudge) {
    const struct {
        const char* name;
        std::function<void(const std::string&)> spoil;
        int error;
        std::string cause;
        bool receiverTightens = false;
        bool asRoot = false;
    } cases[] = {
        {"a file in its place", [](const std::string& path) { VexaroTest::writeFile(path, "x"); }, ENOTDIR,
         "not a directory"},
        {"a symbolic link in its place",
         [&](const std::string& path) {
             std::filesystem::create_directories(dir / "elsewhere");
             std::filesystem::create_directory_symlink(dir / "elsewhere", path);
         },
         ENOTDIR, "a symbolic link"},
        {"writable by others",
         [](const std::string& path) {
             std::filesystem::create_directory(path);
             ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
         },
         EPERM, "writable by others", true},
        {"writable by its group",
         [](const std::string& path) {
             std::filesystem::create_directory(path);
             ASSERT_EQ(::chmod(path.c_str(), 0770), 0);
         },
         EPERM, "writable by its group", true},
        {"another user's",
         [](const std::string& path) {
             std::filesystem::create_directory(path);
             ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
             ASSERT_EQ(::chown(path.c_str(), TREE_OTHER_USER, TREE_OTHER_USER), 0);
         },
         EPERM, "owned by another user", false, true},
        {"readable by everybody",
         [](const std::string& path) {
             std::filesystem::create_directory(path);
             ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
         },
         0, "", true},
    };
    int n = 0;
    for (const RuntimeTree::Folder folder : {RuntimeTree::Folder::Lock, RuntimeTree::Folder::Mailslot}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(RuntimeTree::name(folder)) + ": " + c.name);
            if (c.asRoot && ::geteuid() != 0) {
                std::printf("skipped \"%s\": only root can give a folder to another user\n", c.name);
                continue;
            }
            const std::string run = freshRuntimeDirectory("run-" + std::to_string(n++));
            const std::string path = run + "/" + RuntimeTree::name(folder);
            c.spoil(path);

            const auto found = RuntimeTree::look();
            if (c.error == 0) {
                EXPECT_EQ(found, std::nullopt);
            } else {
                ASSERT_TRUE(found.has_value());
                EXPECT_EQ(found->what, RuntimeTree::Finding::What::Folder);
                EXPECT_EQ(found->path, path);
                EXPECT_EQ(found->check.cause(), c.cause);
            }
            if (folder == RuntimeTree::Folder::Lock) {
                NamedMutex mutex("Probe");
                EXPECT_EQ(mutex.tryLock(), c.error == 0);
                EXPECT_EQ(mutex.lastError(), c.error);
                if (mutex.held()) {
                    EXPECT_TRUE(mutex.unlock());
                }
                EXPECT_EQ(LockHolder::record("Probe"), c.error == 0);
                continue;
            }
            MailslotSender sender;
            MailslotPath::Failure failure;
            // No receiver yet: a folder that passes leaves nobody to reach.
            EXPECT_EQ(sender.open("Probe", &failure), c.error == 0 ? ENOENT : c.error);
            EXPECT_EQ(failure.cause, c.cause);
            EXPECT_EQ(failure.directory, c.error == 0 ? "" : path);
            MailslotReceiver receiver;
            MailslotPath::Failure refused;
            if (c.receiverTightens) {
                EXPECT_EQ(receiver.open("Probe", &refused), 0) << refused.cause;
                EXPECT_EQ(modeOf(path), 0700u);
            } else {
                EXPECT_EQ(receiver.open("Probe", &refused), c.error);
                EXPECT_EQ(refused.cause, c.cause);
                EXPECT_EQ(refused.directory, path);
            }
        }
    }
}

// A folder removed after a use (a cleaner of the runtime directory) is made
// again by the next use, the runtime directory with it.
TEST_F(RuntimeTreeTest, AFolderGoneSinceItsLastUseIsMadeAgain) {
    const std::string run = freshRuntimeDirectory("run");
    for (const RuntimeTree::Folder folder : RuntimeTree::FOLDERS) {
        SCOPED_TRACE(RuntimeTree::name(folder));
        ASSERT_TRUE(RuntimeTree::folder(folder, RuntimeTree::USE).usable());
        std::filesystem::remove_all(run);
        const RuntimeTree::Place place = RuntimeTree::folder(folder, RuntimeTree::USE);
        EXPECT_TRUE(place.usable()) << place.check.cause();
        EXPECT_EQ(modeOf(place.path), 0700u);
        // The start's rule leaves a missing folder missing.
        std::filesystem::remove_all(place.path);
        EXPECT_TRUE(RuntimeTree::folder(folder, RuntimeTree::START).missing());
        EXPECT_FALSE(std::filesystem::exists(place.path));
    }
}

// Files of another user in the folders: the start takes those it can read
// and write, and names the first it cannot use; a link of another user's is
// never followed. (Root can open every file: the refusal of one it cannot
// open is the service test's, run as another user.)
TEST_F(RuntimeTreeTest, TheStartNamesAnotherUsersLinkAndTakesAFileItCanOpen) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    const std::string run = freshRuntimeDirectory("run");
    const std::string lock = RuntimeTree::folder(RuntimeTree::Folder::Lock, RuntimeTree::USE).path;
    const std::string log = RuntimeTree::folder(RuntimeTree::Folder::Log, RuntimeTree::USE).path;
    VexaroTest::writeFile(lock + "/VexaroDebug.log.lock", "");
    ASSERT_EQ(::chmod((lock + "/VexaroDebug.log.lock").c_str(), 0600), 0);
    ASSERT_EQ(::chown((lock + "/VexaroDebug.log.lock").c_str(), TREE_OTHER_USER, TREE_OTHER_USER), 0);
    EXPECT_EQ(RuntimeTree::look(), std::nullopt);

    std::filesystem::create_symlink(lock + "/VexaroDebug.log.lock", log + "/VexaroDebug.log");
    ASSERT_EQ(::lchown((log + "/VexaroDebug.log").c_str(), TREE_OTHER_USER, TREE_OTHER_USER), 0);
    const auto found = RuntimeTree::look();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->what, RuntimeTree::Finding::What::File);
    EXPECT_EQ(found->path, log + "/VexaroDebug.log");
    EXPECT_EQ(found->check.error, ELOOP);
    EXPECT_TRUE(std::filesystem::is_symlink(log + "/VexaroDebug.log")) << "the look changes nothing";
}

}  // namespace
