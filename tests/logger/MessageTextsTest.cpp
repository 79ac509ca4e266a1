// The message files of conf/LogMessages against the numbered messages the
// system logs: every message has a text, and the text's placeholders take the
// parameters its callers pass, in order ("s" a text, "n" a number).
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "logger/handle/LogCommons.h"
#include "logger/handle/MessageLoadResult.h"

using namespace Vexaro;

namespace {

// One row for each message, used in three ways: each row must have a text, each loaded text must
// have a row, and each call found in the sources must fit its row. A new message therefore needs
// its line in conf/LogMessages and its row here together.
struct Signature {
    int module;
    int number;
    // The parameters the text takes.
    const char* params;
    // Another parameter list some caller passes; the text shows its first
    // parameters and drops the rest.
    const char* alsoCalledWith = nullptr;
};

// Modules: 0 Core, 1 Configuration, 2 Logger, 3 Protocol (server protocol and
// job functions), 5 Cron, 6 IPC.
const Signature SIGNATURES[] = {
    {0, 2, "s"},   {0, 3, "s"},       {0, 4, ""},     {0, 5, ""},      {0, 6, ""},      {0, 7, ""},
    {0, 8, ""},    {0, 9, ""},        {0, 10, ""},    {0, 11, ""},     {0, 12, ""},     {0, 13, ""},
    {0, 15, "s"},  {0, 16, "s"},      {0, 19, ""},    {0, 20, ""},     {0, 22, "ss"},   {0, 25, "n"},
    {0, 30, ""},   {0, 31, "s"},      {0, 32, "ssss"}, {0, 33, "ss"},   {0, 40, "s"},    {0, 41, "ss"},
    {0, 42, "sss"}, {0, 43, "ss"}, {0, 44, "ss"}, {0, 45, "n"},

    {1, 1, "ss"},  {1, 2, "ss"},      {1, 3, "s"},    {1, 4, "sns"},   {1, 5, "ssss"},  {1, 6, "sss"},
    {1, 7, "s"},   {1, 15, ""},

    {2, 1, "s"},   {2, 3, "s"},       {2, 26, "s"},   {2, 4, "sss"},   {2, 27, "ss"},   {2, 28, "sss"},

    {3, 1, "s"},   {3, 2, "s", "ss"},  // the socket layer adds the error text
    {3, 3, "ss"},  {3, 4, "s"},       {3, 5, "s"},    {3, 6, ""},      {3, 7, "s"},     {3, 8, "n"},
    {3, 9, "sn"},  {3, 10, "sn"},     {3, 11, "s"},   {3, 12, "s"},    {3, 14, "s"},    {3, 15, "s"},
    {3, 19, "sn"}, {3, 20, "s"},      {3, 21, ""},    {3, 22, "sn"},   {3, 23, "s"},    {3, 24, "s"},
    {3, 25, "s"},  {3, 26, "s"},      {3, 29, "s"},   {3, 30, "s"},    {3, 31, "ss"},   {3, 32, "s"},
    {3, 33, "s"},  {3, 34, "s"},      {3, 35, "s"},   {3, 36, "s"},    {3, 37, "s"},    {3, 38, "s"},
    {3, 39, "s"},  {3, 40, "sss"},    {3, 41, ""},       {3, 42, ""},    {3, 43, "n"},    {3, 44, "ss"},   {3, 45, ""},
    {3, 47, "s"},  {3, 48, "s"},      {3, 49, ""},    {3, 50, "s"},    {3, 51, ""},     {3, 52, "s"},
    {3, 53, ""},   {3, 54, "s"},      {3, 55, ""},    {3, 56, "s"},    {3, 57, ""},     {3, 58, ""},
    {3, 59, ""},   {3, 61, "ss"},     {3, 62, "s"},   {3, 63, "ssnn"}, {3, 64, "ssns"}, {3, 65, "ssn"},
    {3, 66, "sn"}, {3, 67, "sss"},    {3, 68, "sss"}, {3, 69, "s"},    {3, 70, "ss"},   {3, 71, ""},
    {3, 72, "s"},  {3, 76, "s"},      {3, 80, "sss"}, {3, 81, ""},     {3, 82, "s"},    {3, 90, "s"},
    {3, 91, "ss"}, {3, 92, "s"},      {3, 93, "n"},   {3, 94, "sss"},  {3, 95, "ss"},   {3, 97, "nn"},
    {3, 98, "sns"}, {3, 99, "snss"},

    {5, 1, "s"},   {5, 2, "ss"},      {5, 3, ""},     {5, 4, "ss"},    {5, 5, "s"},     {5, 6, "s"},
    {5, 8, "s"},   {5, 9, "s"},       {5, 10, ""},    {5, 11, "s"},    {5, 12, "ss"},   {5, 13, "ss"},
    {5, 14, "s"},  {5, 15, "ss"},     {5, 16, "ss"},  {5, 17, ""},     {5, 21, "sn"},    {5, 22, "n"},

    {6, 1, "sss"},
};

// The parameter letters a text takes, "?" for a directive that no parameter
// of the system's fits.
std::string placeholders(const std::string& text) {
    // "%s took %i, 100%%" gives "sn".
    std::string letters;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        // A lone % at the end has no letter after it, and reading on would run past the text.
        if (i + 1 == text.size()) {
            letters += '?';
            break;
        }
        // Stepping over the letter keeps the second % of "%%s" from starting a directive, so that
        // text takes no parameter.
        const char d = text[++i];
        if (d == '%') continue;
        // A directive is exactly one character, so "%5i" gives "?" for the 5 and the i is read as
        // plain text.
        letters += d == 's' ? 's' : d == 'i' ? 'n' : '?';
    }
    return letters;
}

// Gives nullptr when there is no such row. The pointer leads into the static table, so it stays
// valid for the whole run.
const Signature* find(int module, int number) {
    for (const Signature& s : SIGNATURES) {
        if (s.module == module && s.number == number) return &s;
    }
    return nullptr;
}

class MessageTextsTest : public ::testing::Test {
  protected:
    // Reads the real files of the source tree and not a test directory, so these tests fail when
    // conf/LogMessages and the table drift apart.
    void SetUp() override {
        catalogue.loadMessageFiles(result, std::string(VEXARO_SOURCE_DIR) + "/conf", "all");
        ASSERT_TRUE(result.ok) << result.error;
    }
    MessageLoadResult result;
    LogCommons catalogue;
};

TEST_F(MessageTextsTest, EveryFileBelongsToAModule) {
    // The list is in name order and complete, so adding a message file means adding its stem here.
    EXPECT_EQ(result.loaded, (std::list<std::string>{"Configuration", "Core", "Cron", "IPC", "Logger", "Protocol"}));
    EXPECT_TRUE(result.rejected.empty());
}

TEST_F(MessageTextsTest, EveryMessageHasATextThatTakesItsParameters) {
    for (const Signature& s : SIGNATURES) {
        SCOPED_TRACE(testing::Message() << "module " << s.module << ", message " << s.number);
        std::string text;
        // A missing text ends the test at once, since the checks below need it; the other checks
        // let the loop go on to the next row.
        ASSERT_TRUE(catalogue.getMessage(s.module, s.number, text));
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(placeholders(text), s.params) << text;
        if (s.alsoCalledWith != nullptr) {
            // Surplus parameters are dropped from the end, so the longer list must begin with what
            // the text takes: "ss" begins with "s" for message 2 of module 3.
            EXPECT_TRUE(std::string(s.alsoCalledWith).starts_with(s.params));
        }
        // Filled with parameters of the right kinds, nothing is left unresolved.
        std::string params;
        // Each parameter is its kind letter, a value and a closing \x1A, so "sn" becomes
        // s1\x1An1\x1A.
        for (const char letter : std::string(s.params)) params += std::string(1, letter) + "1\x1A";
        LogCommons::substitute(text, params);
        // The question marks are escaped so that the literal holds no trigraph.
        EXPECT_EQ(text.find("<\?\?\?>"), std::string::npos) << text;
        EXPECT_EQ(text.find('\\'), std::string::npos) << text;
    }
}

TEST_F(MessageTextsTest, NoTextIsWithoutAMessage) {
    std::size_t lines = 0;
    for (const std::int32_t n : result.counts) lines += static_cast<std::size_t>(n);
    // The total catches what the lookups below cannot see: a second line for a number, which the
    // catalogue drops but still counts, and a number above 999.
    EXPECT_EQ(lines, std::size(SIGNATURES));
    // Modules without rows, such as 4 and 7, are tried too, so a text stored under one of them
    // fails.
    for (int module = 0; module < 8; ++module) {
        for (int number = 0; number < 1000; ++number) {
            std::string text;
            if (catalogue.getMessage(module, number, text)) {
                EXPECT_NE(find(module, number), nullptr) << module << "." << number << ": " << text;
            }
        }
    }
}

// Which module's unit logs the numbered messages of a source folder.
const std::map<std::string, int> MODULE_OF_FOLDER = {
    {"core", 0}, {"config", 1}, {"logger", 2}, {"network", 3}, {"jobs", 3}, {"cron", 5}, {"ipc", 6},
};

// The arguments of a call, from just after its "(" to the matching ")".
std::string callArguments(const std::string& source, std::size_t open) {
    // The opening parenthesis is already behind open, so the depth starts at 1. Parentheses inside
    // string literals do not count.
    int depth = 1;
    bool inString = false;
    std::size_t i = open;
    for (; i < source.size() && depth > 0; ++i) {
        const char c = source[i];
        if (inString) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            --depth;
        }
    }
    // The loop stops one past the matching ")", hence the - 1. For "f(a(b))" with open at 2, i
    // ends at 7 and the four characters "a(b)" are returned.
    return source.substr(open, i - open - 1);
}

// The operands of a "ParamStream::create() << a << b" chain at the top level,
// each as "s" (a string literal), "n" (an integer literal) or "?".
bool visibleParameters(const std::string& arguments, std::string& letters) {
    // A chain << "x" << name << 5 gives "s?n".
    const std::string start = "ParamStream::create()";
    const std::size_t at = arguments.find(start);
    // False means that the call does not show its parameters, which differs from showing an empty
    // list.
    if (at == std::string::npos) return false;
    const std::string chain = arguments.substr(at + start.size());
    std::vector<std::string> operands;
    int depth = 0;
    bool inString = false;
    std::string current;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const char c = chain[i];
        if (inString) {
            current += c;
            if (c == '\\' && i + 1 < chain.size())
                current += chain[++i];
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') inString = true;
        if (c == '(') ++depth;
        if (c == ')') --depth;
        // Only a "<<" outside parentheses and strings separates operands; one inside a nested call
        // belongs to that operand.
        if (depth == 0 && c == '<' && i + 1 < chain.size() && chain[i + 1] == '<') {
            operands.push_back(current);
            current.clear();
            ++i;
            continue;
        }
        current += c;
    }
    // No "<<" follows the last operand, so the loop has not stored it yet.
    operands.push_back(current);
    letters.clear();
    // The first piece is what stood before the first "<<".
    for (std::size_t k = 1; k < operands.size(); ++k) {
        std::string op = operands[k];
        const auto b = op.find_first_not_of(" \t\r\n");
        const auto e = op.find_last_not_of(" \t\r\n");
        op = b == std::string::npos ? std::string() : op.substr(b, e - b + 1);
        // The first character decides, so a literal joined to something else still counts as a
        // text. Anything that is neither this nor a plain integer stays open as "?".
        if (!op.empty() && op.front() == '"')
            letters += 's';
        else if (std::regex_match(op, std::regex("-?[0-9]+[uUlL]*")))
            letters += 'n';
        else
            letters += '?';
    }
    return true;
}

bool fits(const std::string& visible, const std::string& params) {
    // The number of parameters must match even when their kinds are unknown: "s?" fits "ss" and
    // "sn", but not "s".
    if (visible.size() != params.size()) return false;
    for (std::size_t i = 0; i < visible.size(); ++i) {
        if (visible[i] != '?' && visible[i] != params[i]) return false;
    }
    return true;
}

std::string readSource(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Message numbers a folder names: "constexpr int NAME = 12;" and its kin.
std::map<std::string, int> numberConstants(const std::vector<std::string>& sources) {
    // Takes int, int32_t and std::int32_t constants set to a plain decimal number. One computed
    // from another constant does not match, and calls that use it are passed over.
    const std::regex constant(R"(\b(?:constexpr|const)\s+(?:std::)?int(?:32_t)?\s+(\w+)\s*=\s*([0-9]+)\s*;)");
    std::map<std::string, int> names;
    for (const std::string& source : sources) {
        for (auto it = std::sregex_iterator(source.begin(), source.end(), constant);
             it != std::sregex_iterator(); ++it) {
            // Names are stored without their class or namespace, so if two files of a folder
            // define the same name, the one read last counts.
            names[(*it)[1].str()] = std::stoi((*it)[2].str());
        }
    }
    return names;
}

// The component a source belongs to: its first folder under src/ (src/logger/engine is "logger").
std::string componentOf(const std::filesystem::path& source) {
    // A file directly under src/ gives ".", which is in no module, so the scan leaves it out.
    const auto relative =
        std::filesystem::relative(source.parent_path(), std::filesystem::path(VEXARO_SOURCE_DIR) / "src");
    return relative.begin()->string();
}

// Message calls of the five severities, and helpers named after them
// ("errorMessage"), whose first argument is a number or a constant of one.
TEST(MessageCallsTest, EveryNumberTheSourcesLogHasAFittingText) {
    namespace fs = std::filesystem;
    // Group 1 is the number or constant; group 2 tells whether the call ends there or more
    // arguments follow. A declaration such as error(int number) does not match, because a name and
    // not "," or ")" comes after "int".
    const std::regex call(
        R"(\b(?:notice|warning|error|critical|fatal)(?:Message)?\s*\(\s*([0-9]+|[A-Za-z_][A-Za-z_0-9:]*)\s*([,)]))");
    // Files are grouped by their own folder, so a constant in a header serves the sources beside
    // it, but not those in a subfolder.
    std::map<fs::path, std::vector<fs::path>> folders;
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(VEXARO_SOURCE_DIR) / "src")) {
        const fs::path& path = entry.path();
        if (!entry.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".h")) continue;
        if (MODULE_OF_FOLDER.count(componentOf(path)) == 0) continue;
        folders[path.parent_path()].push_back(path);
    }
    std::set<std::pair<int, int>> seen;
    for (const auto& [folder, files] : folders) {
        // A folder gets its entry only when a file of a known component is added, so front() has
        // an element and at() finds its key.
        const int module = MODULE_OF_FOLDER.at(componentOf(files.front()));
        std::vector<std::string> sources;
        // sources and files share their index. The texts must also outlive the loops below, since
        // the regex matches point into them.
        for (const fs::path& f : files) sources.push_back(readSource(f));
        const std::map<std::string, int> constants = numberConstants(sources);
        for (std::size_t f = 0; f < files.size(); ++f) {
            const std::string& source = sources[f];
            for (auto it = std::sregex_iterator(source.begin(), source.end(), call);
                 it != std::sregex_iterator(); ++it) {
                std::string first = (*it)[1].str();
                // Constants are looked up by bare name, so "Codes::LIMIT" becomes "LIMIT".
                if (const auto colons = first.rfind("::"); colons != std::string::npos)
                    first.erase(0, colons + 2);
                int number = 0;
                // The cast matters because isdigit is undefined for a negative char.
                if (std::isdigit(static_cast<unsigned char>(first[0]))) {
                    number = std::stoi(first);
                } else if (const auto c = constants.find(first); c != constants.end()) {
                    number = c->second;
                } else {
                    continue;  // not a message number: a helper passing its argument on
                }
                SCOPED_TRACE(testing::Message() << files[f].filename().string() << ": " << it->str());
                const Signature* s = find(module, number);
                // This has to be fatal, because s is dereferenced below.
                ASSERT_NE(s, nullptr)
                    << "module " << module << " logs message " << number << ", which has no text";
                // Recorded before the parameters are looked at, so a call whose parameters cannot
                // be read still counts as seen.
                seen.insert({s->module, s->number});
                std::string visible;
                // The call ends after the number, so the text must take no parameters.
                if ((*it)[2].str() == ")") {
                    EXPECT_STREQ(s->params, "");
                    continue;
                }
                // The match ends with the comma, so open is still inside the call's parenthesis,
                // as callArguments expects.
                const std::size_t open = static_cast<std::size_t>(it->position(0) + it->length(0));
                std::string arguments = callArguments(source, open);
                // Leading blanks and line breaks go first, or the starts_with below would miss an
                // empty stream on the next line.
                arguments.erase(0, arguments.find_first_not_of(" \t\r\n"));
                if (arguments.starts_with("ParamStream()")) {
                    visible.clear();
                } else if (!visibleParameters(arguments, visible)) {
                    // The parameters are put together elsewhere, so for this call only the number
                    // has been checked.
                    continue;
                }
                // A "?" fits either kind, so this fails only on a wrong count or on a literal of
                // the wrong kind.
                const bool ok = fits(visible, s->params) ||
                                (s->alsoCalledWith != nullptr && fits(visible, s->alsoCalledWith));
                EXPECT_TRUE(ok) << "passes \"" << visible << "\", the text takes \"" << s->params << "\"";
            }
        }
    }
    // The engine's own messages are always there: the scan works.
    for (const int number : {1, 3, 26}) EXPECT_TRUE(seen.count({2, number})) << number;
}

}  // namespace
