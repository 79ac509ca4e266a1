/*
 * Writes message files into a test directory, loads them into a LogCommons catalogue and reads the
 * texts back by module and number. The fixture gives each test a new directory and a new
 * catalogue. A test writes its files first, then calls load, then checks both the returned result
 * and the stored texts. A second load in the same test goes into the same catalogue, so earlier
 * texts are still there.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <list>
#include <string>

#include "logger/handle/LogCommons.h"
#include "logger/handle/MessageLoadResult.h"
#include "support/TestDir.h"

using namespace Vexaro;
using VexaroTest::TestDir;
using VexaroTest::writeFile;

namespace {

// A configuration directory whose LogMessages folder the test fills.
class MessageCatalogueTest : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so no test goes on without the
    // folder.
    void SetUp() override { ASSERT_EQ(::mkdir((dir / "LogMessages").c_str(), 0700), 0); }
    void messages(const std::string& file, const std::string& content) {
        writeFile(dir / ("LogMessages/" + file), content);
    }
    // The result is new for each call, so its lists and counts describe one load, while the
    // catalogue keeps growing.
    MessageLoadResult load(const std::string& filter = "all") {
        MessageLoadResult result;
        catalogue.loadMessageFiles(result, dir.path(), filter);
        return result;
    }
    std::string text(int module, int number) {
        std::string t = "<none>";
        catalogue.getMessage(module, number, t);
        return t;
    }

    TestDir dir;
    LogCommons catalogue;
};

using Names = std::list<std::string>;

TEST_F(MessageCatalogueTest, FileNamesChooseTheModuleWhateverTheirCase) {
    // These three names differ only in case, so the test needs a file system that tells them
    // apart; elsewhere they would be one file.
    messages("CORE.mess", "1: upper\n");
    messages("core.mess", "2: lower\n");
    messages("Core.mess", "3: mixed\n");
    messages("log.mess", "4: logger\n");
    messages("Nonsense.mess", "5: never read\n");
    messages("Cron.txt", "6: not a message file\n");
    const MessageLoadResult result = load();
    ASSERT_TRUE(result.ok) << result.error;
    // The names come in byte order, capitals before small letters. Cron.txt is neither loaded nor
    // rejected, because its extension rules it out before its stem matters.
    EXPECT_EQ(result.loaded, (Names{"CORE", "Core", "core", "log"}));
    EXPECT_EQ(result.counts, (std::list<std::int32_t>{1, 1, 1, 1}));
    EXPECT_EQ(result.rejected, (Names{"Nonsense"}));
    EXPECT_EQ(text(0, 1), "upper");
    EXPECT_EQ(text(0, 2), "lower");
    EXPECT_EQ(text(0, 3), "mixed");
    EXPECT_EQ(text(2, 4), "logger");
    EXPECT_EQ(text(5, 6), "<none>");
    // Absent keys leave the text alone.
    std::string untouched = "kept";
    EXPECT_FALSE(catalogue.getMessage(7, 5, untouched));
    EXPECT_EQ(untouched, "kept");
}

TEST_F(MessageCatalogueTest, LinesAreTrimmedCountedAndTheFirstDefinitionWins) {
    messages("Core.mess",
             "// a comment\n"
             "\n"
             "14: first\n"
             "14: second\n"
             "   7 :   word   \n"
             "007: leading zeros\n"
             "20: a: text: with colons\r\n"
             "no number here\n"
             "21\n"
             "  // not a comment once indented\n"
             "22:");
    const MessageLoadResult result = load();
    ASSERT_TRUE(result.ok);
    // Everything but the comment and the empty line counts.
    EXPECT_EQ(result.counts, (std::list<std::int32_t>{9}));
    // 007 and 7 are the same number, so "word" stays. Only the first colon splits a line, and the
    // \r is trimmed. A line without a number lands under 0 with an empty text, and 21 and 22 exist
    // although they have no text.
    const struct {
        int number;
        const char* text;
    } cases[] = {
        {14, "first"}, {7, "word"}, {20, "a: text: with colons"}, {0, ""}, {21, ""}, {22, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text(0, c.number), c.text) << c.number;
}

TEST_F(MessageCatalogueTest, ASecondLoadOnlyAddsNewKeys) {
    messages("Cron.mess", "1: old\n");
    ASSERT_TRUE(load().ok);
    messages("Cron.mess", "1: new\n2: added\n");
    const MessageLoadResult result = load();
    ASSERT_TRUE(result.ok);
    // The count is of lines read, not of keys added: it is 2 although only message 2 is new.
    EXPECT_EQ(result.counts, (std::list<std::int32_t>{2}));
    EXPECT_EQ(text(5, 1), "old");
    EXPECT_EQ(text(5, 2), "added");
}

TEST_F(MessageCatalogueTest, AFilterRejectsTheStemsItDoesNotName) {
    messages("Core.mess", "1: core\n");
    messages("Cron.mess", "1: cron\n");
    // The filter is a comma-separated list of stems. Naming one that has no file, as Protocol
    // here, is no failure.
    const MessageLoadResult result = load("Cron,Protocol");
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.loaded, (Names{"Cron"}));
    EXPECT_EQ(result.rejected, (Names{"Core"}));
    EXPECT_EQ(text(0, 1), "<none>");
}

TEST_F(MessageCatalogueTest, NoFolderLoadsNothingAndIsNoFailure) {
    TestDir empty;
    MessageLoadResult result;
    catalogue.loadMessageFiles(result, empty.path() + "/", "all");
    EXPECT_TRUE(result.ok);
    EXPECT_TRUE(result.loaded.empty());
    EXPECT_TRUE(result.rejected.empty());
}

TEST_F(MessageCatalogueTest, AnUnreadableFileEndsTheLoadAndKeepsWhatCameBefore) {
    messages("Configuration.mess", "1: before\n");
    messages("Cron.mess", "1: after\n");
    // Listed as a file, but it cannot be opened.
    ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "LogMessages/Core.mess").c_str()), 0);
    const MessageLoadResult result = load();
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.error.starts_with("60.")) << result.error;
    EXPECT_EQ(result.loaded, (Names{"Configuration"}));
    EXPECT_EQ(text(1, 1), "before");
    EXPECT_EQ(text(5, 1), "<none>");
}

}  // namespace
