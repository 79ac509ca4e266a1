// The operator's guide (docs/operating.md) against the configuration keys the
// sources read: a key that the code reads and the guide does not name is a
// setting nobody can find, so the two must not drift apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path guideRoot{VEXARO_SOURCE_DIR};

std::string guideReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The contents of the string literals of a C++ source, comments skipped (an
// example in a comment is no key the code reads).
std::vector<std::string> guideStringLiterals(const std::string& source) {
    std::vector<std::string> literals;
    std::size_t i = 0;
    const std::size_t n = source.size();
    while (i < n) {
        const char c = source[i];
        if (c == '/' && i + 1 < n && source[i + 1] == '/') {
            i = source.find('\n', i);
            if (i == std::string::npos) break;
        } else if (c == '/' && i + 1 < n && source[i + 1] == '*') {
            i = source.find("*/", i + 2);
            if (i == std::string::npos) break;
            i += 2;
        } else if (c == '"' || c == '\'') {
            std::string text;
            for (++i; i < n && source[i] != c && source[i] != '\n'; ++i) {
                if (source[i] == '\\' && i + 1 < n) ++i;
                text += source[i];
            }
            ++i;
            if (c == '"') literals.push_back(text);
        } else {
            ++i;
        }
    }
    return literals;
}

// Dotted words read as keys; two words of which the last is one of these name
// a file ("HostPerf.exe", "main.conf"), not a key ("Vexaro.directories.log" is one).
const std::set<std::string> FILE_EXTENSIONS = {
    "bin",  "conf",    "cpp",  "def", "dll", "dword", "error", "exe",   "gz",   "h",
    "hpf",  "json",    "lock", "log", "md",  "mess",  "part",  "pid",   "plan", "py",
    "send", "service", "sh",   "so",  "sz",  "tmp",   "txt",   "vxtmp", "xml",
};

bool guideLooksLikeKey(const std::string& text) {
    static const std::regex shape(R"([A-Za-z][A-Za-z0-9_-]*(\.[A-Za-z][A-Za-z0-9_-]*)+\.?)");
    if (!std::regex_match(text, shape)) return false;
    if (text.back() == '.') return true;  // the fixed part of a composed key
    const std::size_t dot = text.find('.');
    if (text.find('.', dot + 1) != std::string::npos) return true;
    return FILE_EXTENSIONS.count(text.substr(dot + 1)) == 0;
}

bool guideKeyCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
}

// The guide names the key as a whole: "protocol.network.server" would not
// count for "protocol.network.server-name". A key followed by "." counts, as
// the parent of the keys below it; the fixed part of a composed key ("log.channels.")
// only has to begin a name.
bool guideNames(const std::string& guide, const std::string& key) {
    for (std::size_t at = guide.find(key); at != std::string::npos; at = guide.find(key, at + 1)) {
        if (at > 0 && guideKeyCharacter(guide[at - 1])) continue;
        const std::size_t end = at + key.size();
        if (key.back() == '.' || end == guide.size() || guide[end] == '.' || !guideKeyCharacter(guide[end])) {
            return true;
        }
    }
    return false;
}

// Every key-shaped literal of src/, with the first file that names it.
std::map<std::string, std::string> guideKeysInSources() {
    std::map<std::string, std::string> keys;
    for (const auto& entry : fs::recursive_directory_iterator(guideRoot / "src")) {
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
        for (const std::string& literal : guideStringLiterals(guideReadFile(entry.path()))) {
            if (guideLooksLikeKey(literal)) {
                keys.emplace(literal, fs::relative(entry.path(), guideRoot).string());
            }
        }
    }
    return keys;
}

// The source with its comments blanked out, string literals kept.
std::string guideWithoutComments(const std::string& source) {
    std::string out = source;
    std::size_t i = 0;
    const std::size_t n = source.size();
    const auto blank = [&out](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k) {
            if (out[k] != '\n') out[k] = ' ';
        }
    };
    while (i < n) {
        const char c = source[i];
        if (c == '/' && i + 1 < n && source[i + 1] == '/') {
            const std::size_t end = std::min(source.find('\n', i), n);
            blank(i, end);
            i = end;
        } else if (c == '/' && i + 1 < n && source[i + 1] == '*') {
            const std::size_t close = source.find("*/", i + 2);
            const std::size_t end = close == std::string::npos ? n : close + 2;
            blank(i, end);
            i = end;
        } else if (c == '"' || c == '\'') {
            for (++i; i < n && source[i] != c && source[i] != '\n'; ++i) {
                if (source[i] == '\\' && i + 1 < n) ++i;
            }
            ++i;
        } else {
            ++i;
        }
    }
    return out;
}

// The names that a source hands to calls of one kind as a literal (the
// pattern's first group), comments skipped.
std::set<std::string> guideNamesInCalls(const std::string& source, const std::regex& call) {
    std::set<std::string> names;
    const std::string code = guideWithoutComments(source);
    for (std::sregex_iterator it(code.begin(), code.end(), call), end; it != end; ++it)
        names.insert((*it)[1]);
    return names;
}

// The names the code reads that the guide does not give, each with a file that reads it.
using GuideFound = std::map<std::string, std::string>;
std::vector<std::string> guideMissing(const std::string& guide, const GuideFound& found) {
    std::vector<std::string> missing;
    for (const auto& [name, file] : found) {
        if (!guideNames(guide, name)) missing.push_back(name + " (" + file + ")");
    }
    return missing;
}

// Kinds of names that the sources hand to a call, and where the guide gives them.
struct GuideKind {
    const char* what;
    // The folder of src/ scanned.
    const char* folder;
    std::regex call;
    // The part of the guide that must name each (all of it when empty).
    const char* section;
};

// A job's keys are "jobs.<name>." plus a word (src/cron/CronConfig.cpp): the
// guide's Jobs table gives each word. Registry values and environment
// variables are named by literals anywhere in src/.
const std::vector<GuideKind>& guideKinds() {
    static const std::vector<GuideKind> kinds = {
        {"job key", "src/cron", std::regex(R"re((?:prefix \+ |\bspan\()"([A-Za-z][A-Za-z0-9_-]*)")re"),
         "### Jobs"},
        {"registry value", "src",
         std::regex(R"re(SystemInfo::(?:getString|getDword|setString|setDword)\("([^"\\]+)")re"), ""},
        {"environment variable", "src", std::regex(R"re(\b(?:getEnv|getenv)\("([^"\\]+)")re"), ""},
    };
    return kinds;
}

// The section of the guide that begins with the heading line, up to the next heading.
std::string guideSection(const std::string& guide, const std::string& heading) {
    if (heading.empty()) return guide;
    const std::size_t at = guide.find("\n" + heading + "\n");
    if (at == std::string::npos) return std::string();
    const std::size_t next = guide.find("\n#", at + heading.size() + 2);
    return guide.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

GuideFound guideFoundInSources(const GuideKind& kind) {
    GuideFound found;
    for (const auto& entry : fs::recursive_directory_iterator(guideRoot / kind.folder)) {
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
        for (const std::string& name : guideNamesInCalls(guideReadFile(entry.path()), kind.call)) {
            found.emplace(name, fs::relative(entry.path(), guideRoot).string());
        }
    }
    return found;
}

// The guide with every whole mention of a name made into another word.
std::string guideWithout(std::string guide, const std::string& name) {
    for (std::size_t at = guide.find(name); at != std::string::npos; at = guide.find(name, at)) {
        const std::size_t end = at + name.size();
        const bool whole = (at == 0 || !guideKeyCharacter(guide[at - 1])) &&
                           (end == guide.size() || !guideKeyCharacter(guide[end]));
        if (whole) {
            guide.replace(at, name.size(), "REMOVED");
        } else {
            at = end;
        }
    }
    return guide;
}

// A reason a failed start can give, as a startReason call builds it: its
// fixed words (the literal pieces, neighbours joined) in order, with what the
// call fills in between them left out.
struct GuideReason {
    std::vector<std::string> words;
    std::string file;
    int line = 0;

    std::string text() const {
        std::string out;
        for (const std::string& word : words) out += (out.empty() ? "" : "...") + word;
        return out;
    }
};

// The end of the string or character literal that begins at `at`.
std::size_t guideLiteralEnd(const std::string& code, std::size_t at) {
    const char quote = code[at];
    std::size_t i = at + 1;
    while (i < code.size() && code[i] != quote && code[i] != '\n') i += code[i] == '\\' ? 2 : 1;
    return std::min(i + 1, code.size());
}

// The text of an argument made of string literals only ("a" "b" counts as
// one); nothing for any other argument.
std::optional<std::string> guideLiteralText(const std::string& argument) {
    std::string text;
    bool any = false;
    std::size_t i = 0;
    while (i < argument.size()) {
        if (std::isspace(static_cast<unsigned char>(argument[i])) != 0) {
            ++i;
        } else if (argument[i] == '"') {
            const std::vector<std::string> literal =
                guideStringLiterals(argument.substr(i, guideLiteralEnd(argument, i) - i));
            if (literal.size() != 1) return std::nullopt;
            text += literal.front();
            any = true;
            i = guideLiteralEnd(argument, i);
        } else {
            return std::nullopt;
        }
    }
    if (!any) return std::nullopt;
    return text;
}

// Where each startReason call of a source begins and ends, and the reason it
// builds; comments skipped, however the call is laid out. Misbuilt: what in
// it hides words from the check (a first piece that is no literal, a piece
// that joins literals with code).
struct GuideReasonCall {
    std::size_t begin;
    std::size_t end;
    std::vector<std::string> words;
    std::vector<std::string> misbuilt;
};

// Whether the call that begins at `at` is what followedBy is given: a tail
// of another reason ("; see ..."), the one place where a reason may begin
// with words that name nothing.
bool guideInsideFollowedBy(const std::string& code, std::size_t at) {
    const auto skipBlanks = [&code](std::size_t& i) {
        while (i > 0 && std::isspace(static_cast<unsigned char>(code[i - 1])) != 0) --i;
    };
    std::size_t i = at;
    skipBlanks(i);
    if (i == 0 || code[i - 1] != '(') return false;
    --i;
    skipBlanks(i);
    const std::string word = "followedBy";
    if (i < word.size() || code.compare(i - word.size(), word.size(), word) != 0) return false;
    i -= word.size();
    return i == 0 || !(std::isalnum(static_cast<unsigned char>(code[i - 1])) != 0 || code[i - 1] == '_');
}

// Whether a reason's first piece is fixed words that say what failed ("the
// registry store "), not a text made elsewhere or a bare "the ". A tail that
// reasons end with ("; see ") names nothing: only followedBy may take one.
bool guideNamesItsSubject(const std::optional<std::string>& first, bool tail) {
    if (!first) return false;
    if (first->rfind("; ", 0) == 0) return tail;
    const std::size_t begin = first->find_first_not_of(' ');
    const std::size_t end = first->find_last_not_of(' ');
    return begin != std::string::npos && first->substr(begin, end - begin + 1).find(' ') != std::string::npos;
}

std::vector<GuideReasonCall> guideReasonCalls(const std::string& source) {
    static const std::regex call(R"(\bstartReason\s*\()");
    std::vector<GuideReasonCall> calls;
    const std::string code = guideWithoutComments(source);
    for (std::sregex_iterator it(code.begin(), code.end(), call), last; it != last; ++it) {
        const std::size_t begin = static_cast<std::size_t>(it->position());
        std::vector<std::string> arguments{std::string()};
        int depth = 0;
        std::size_t i = begin + static_cast<std::size_t>(it->length());
        for (; i < code.size(); ++i) {
            const char c = code[i];
            if (c == '"' || c == '\'') {
                const std::size_t end = guideLiteralEnd(code, i);
                arguments.back() += code.substr(i, end - i);
                i = end - 1;
                continue;
            }
            if (c == '(' || c == '[' || c == '{') ++depth;
            if (c == ')' || c == ']' || c == '}') {
                if (depth == 0) break;
                --depth;
            }
            if (c == ',' && depth == 0) {
                arguments.emplace_back();
            } else {
                arguments.back() += c;
            }
        }
        GuideReasonCall found{begin, i, {}, {}};
        bool joined = false;
        for (const std::string& argument : arguments) {
            const std::optional<std::string> text = guideLiteralText(argument);
            const std::string piece =
                argument.substr(std::min(argument.find_first_not_of(" \n"), argument.size()));
            if (!text && argument.find('"') != std::string::npos) {
                found.misbuilt.push_back("a piece joins literals with code: " + piece);
            } else if (&argument == &arguments.front() && text && text->rfind("; ", 0) == 0 &&
                       !guideInsideFollowedBy(code, begin)) {
                found.misbuilt.push_back("its first piece is a tail outside followedBy: " + piece);
            } else if (&argument == &arguments.front() &&
                       !guideNamesItsSubject(text, guideInsideFollowedBy(code, begin))) {
                found.misbuilt.push_back("its first piece does not name what failed: " + piece);
            }
            if (text && joined) {
                found.words.back() += *text;
            } else if (text) {
                found.words.push_back(*text);
            }
            joined = text.has_value();
        }
        calls.push_back(std::move(found));
    }
    return calls;
}

int guideLineAt(const std::string& text, std::size_t at) {
    return 1 +
           static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

std::vector<GuideReason> guideReasonsIn(const std::string& source, const std::string& file) {
    std::vector<GuideReason> reasons;
    for (const GuideReasonCall& call : guideReasonCalls(source)) {
        reasons.push_back({call.words, file, guideLineAt(source, call.begin)});
    }
    return reasons;
}

// Where a source names startReason other than as a call the check reads
// (a macro, a pointer, a call written "(startReason)(...)"): a reason could
// be built there unseen. Comments and literals skipped.
std::vector<std::size_t> guideReasonMentionsOutsideCalls(const std::string& code,
                                                         const std::vector<GuideReasonCall>& calls) {
    const std::string name = "startReason";
    const auto identifier = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (code[i] == '"' || code[i] == '\'') {
            i = guideLiteralEnd(code, i) - 1;
            continue;
        }
        if (code.compare(i, name.size(), name) != 0 || (i > 0 && identifier(code[i - 1])) ||
            (i + name.size() < code.size() && identifier(code[i + name.size()]))) {
            continue;
        }
        const bool read = std::any_of(calls.begin(), calls.end(), [i](const GuideReasonCall& c) { return c.begin == i; });
        if (!read) found.push_back(i);
        i += name.size() - 1;
    }
    return found;
}

// Literals of a source that read as the start of a reason ("the ...") but
// stand outside every startReason call, startReason calls whose pieces hide
// words, and mentions of startReason that are no call the check reads: a
// reason built by hand, which the check would not see.
std::vector<std::string> guideReasonsByHand(const std::string& source) {
    // Not reasons: a stop's cause for its NOTICE, and the causes of a restart
    // after a failure for its ERROR (with the names of the silent threads).
    static const std::set<std::string> NOT_REASONS = {"the registry value signal \"shutdown\"",
                                                      "the status check had no answer from ",
                                                      "the Cron thread",
                                                      "the IPCServer thread",
                                                      "the Network Listener thread",
                                                      "the network listener has died",
                                                      "the main cron loop has died",
                                                      "the IPC server has died"};
    const std::vector<GuideReasonCall> calls = guideReasonCalls(source);
    const std::string code = guideWithoutComments(source);
    std::vector<std::string> found;
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (code[i] != '"' && code[i] != '\'') continue;
        const std::size_t end = guideLiteralEnd(code, i);
        const std::vector<std::string> literal = guideStringLiterals(code.substr(i, end - i));
        const bool inCall = std::any_of(calls.begin(), calls.end(),
                                        [i](const GuideReasonCall& c) { return i > c.begin && i < c.end; });
        if (!inCall && !literal.empty() && literal.front().rfind("the ", 0) == 0 &&
            NOT_REASONS.count(literal.front()) == 0) {
            found.push_back("\"" + literal.front() + "\" on line " + std::to_string(guideLineAt(source, i)));
        }
        i = end - 1;
    }
    for (const GuideReasonCall& call : calls) {
        for (const std::string& misbuilt : call.misbuilt) {
            found.push_back("the startReason call on line " +
                            std::to_string(guideLineAt(source, call.begin)) + ": " + misbuilt);
        }
    }
    for (const std::size_t at : guideReasonMentionsOutsideCalls(code, calls)) {
        found.push_back("startReason on line " + std::to_string(guideLineAt(source, at)) +
                        " is no call the check reads");
    }
    return found;
}

// Every reason built in src/, and the sources that build reasons by hand.
struct GuideReasonScan {
    std::vector<GuideReason> reasons;
    std::vector<std::string> byHand;
};

GuideReasonScan guideReasonsInSources() {
    GuideReasonScan scan;
    for (const auto& entry : fs::recursive_directory_iterator(guideRoot / "src")) {
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
        const std::string file = fs::relative(entry.path(), guideRoot).string();
        // The helper's own definition builds no reason.
        if (file == "src/common/StartReason.h") continue;
        const std::string source = guideReadFile(entry.path());
        for (GuideReason& reason : guideReasonsIn(source, file)) scan.reasons.push_back(std::move(reason));
        for (const std::string& literal : guideReasonsByHand(source))
            scan.byHand.push_back(file + ": " + literal);
    }
    return scan;
}

// The first cells of the table of the guide's section on failed starts: the
// reasons as the guide writes them.
std::vector<std::string> guideReasonRows(const std::string& guide) {
    std::vector<std::string> rows;
    std::istringstream lines(guideSection(guide, "## When it does not start"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("| ", 0) != 0) continue;
        const std::size_t end = line.find(" |", 2);
        const std::string cell = line.substr(2, end == std::string::npos ? std::string::npos : end - 2);
        if (cell != "reason") rows.push_back(cell);
    }
    return rows;
}

// Whether a row gives the reason: its fixed words in order, whatever the
// guide writes for what the start fills in ("...", "N", "<cause>"), the first
// of them where the row's reason begins. A tail that reasons end with ("; see
// ...") may stand anywhere.
bool guideRowGives(const std::string& row, const GuideReason& reason) {
    const bool tail = !reason.words.empty() && reason.words.front().rfind("; ", 0) == 0;
    if (!tail && !reason.words.empty() && row.rfind("`" + reason.words.front(), 0) != 0) return false;
    std::size_t at = 0;
    for (const std::string& word : reason.words) {
        at = row.find(word, at);
        if (at == std::string::npos) return false;
        at += word.size();
    }
    return true;
}

// The reasons that no row of the guide's table gives, each with where it is built.
std::vector<std::string> guideReasonsWithoutRow(const std::string& guide,
                                                const std::vector<GuideReason>& reasons) {
    const std::vector<std::string> rows = guideReasonRows(guide);
    std::vector<std::string> missing;
    for (const GuideReason& reason : reasons) {
        const bool given = std::any_of(rows.begin(), rows.end(),
                                       [&](const std::string& row) { return guideRowGives(row, reason); });
        if (!given || reason.words.empty()) {
            missing.push_back(reason.text() + " (" + reason.file + ":" + std::to_string(reason.line) + ")");
        }
    }
    return missing;
}

}  // namespace

TEST(OperatingGuide, NamesEveryKeyTheSourcesRead) {
    const std::string guide = guideReadFile(guideRoot / "docs" / "operating.md");
    ASSERT_FALSE(guide.empty()) << "docs/operating.md cannot be read";
    const std::map<std::string, std::string> keys = guideKeysInSources();
    // A scan that finds none of these is broken, not clean.
    for (const char* known : {"protocol.network.client-port", "log.time", "Vexaro.directories.data"}) {
        ASSERT_EQ(keys.count(known), 1u) << "the scan of src/ missed " << known;
    }
    for (const auto& [key, file] : keys) {
        EXPECT_TRUE(guideNames(guide, key))
            << "the key " << key << " (" << file << ") is not in docs/operating.md: document it there"
            << " (a file name instead: add its extension to FILE_EXTENSIONS)";
    }
}

// Keys whose names the code puts together at run time, as the guide writes
// them, and a piece of the code that composes each: when that piece goes, the
// row is out of date.
TEST(OperatingGuide, NamesEveryComposedKey) {
    struct Composed {
        const char* inGuide;
        const char* source;
        const char* piece;
    };
    const Composed composed[] = {
        {"Vexaro.directories.patches", "src/jobs/Hello.cpp", "getDirectory(\"patches\""},
        {"jobs.<word>.period", "src/jobs/Launchers.cpp", "\".period\""},
        {"weblogreader.sources.<name>", "src/jobs/WebLogReader.cpp", "SOURCES_KEY) + \".\""},
        {"log.channels.<name>.severity", "src/logger/engine/LoggerBase.cpp", "\".severity\""},
        {"log.channels.<name>.debug-level", "src/logger/engine/LoggerBase.cpp", "\".debug-level\""},
        {"log.channels.<name>.target", "src/logger/engine/LoggerBase.cpp", "\".target\""},
        {"log.channels.<name>.buffer-size", "src/logger/engine/LoggerBase.cpp", "\".buffer-size\""},
    };
    const std::string guide = guideReadFile(guideRoot / "docs" / "operating.md");
    ASSERT_FALSE(guide.empty()) << "docs/operating.md cannot be read";
    for (const Composed& c : composed) {
        SCOPED_TRACE(c.inGuide);
        EXPECT_NE(guideReadFile(guideRoot / c.source).find(c.piece), std::string::npos)
            << c.source << " no longer composes it: update this list";
        EXPECT_TRUE(guideNames(guide, c.inGuide)) << "docs/operating.md does not name it";
    }
}

// Job keys, registry values and environment variables: each the sources name
// is in the guide, and a scan that finds none of the known ones is broken.
TEST(OperatingGuide, NamesEveryJobKeyRegistryValueAndEnvironmentVariable) {
    const std::string guide = guideReadFile(guideRoot / "docs" / "operating.md");
    ASSERT_FALSE(guide.empty()) << "docs/operating.md cannot be read";
    const std::map<std::string, std::vector<const char*>> known = {
        {"job key", {"max-concurrent", "die-with-parent", "period", "operation"}},
        {"registry value", {"InstallDir", "StartupDebugLevel", "TransferProtocol"}},
        {"environment variable", {"NOTIFY_SOCKET", "VEXARO_SIBLING_TIMEOUT", "VEXARO_REGISTRY"}},
    };
    for (const GuideKind& kind : guideKinds()) {
        SCOPED_TRACE(kind.what);
        const GuideFound found = guideFoundInSources(kind);
        for (const char* name : known.at(kind.what)) {
            ASSERT_EQ(found.count(name), 1u) << "the scan of " << kind.folder << " missed " << name;
        }
        const std::string part = guideSection(guide, kind.section);
        ASSERT_FALSE(part.empty()) << "docs/operating.md has no section " << kind.section;
        for (const std::string& missing : guideMissing(part, found)) {
            ADD_FAILURE() << "the " << kind.what << " " << missing << " is not in docs/operating.md"
                          << (kind.section[0] != '\0' ? std::string(" (section ") + kind.section + ")" : "")
                          << ": document it there";
        }
    }
}

// The check itself: a guide that lost one entry of a kind, and a source that
// names a new one, each fail it; a name in a comment is none.
TEST(OperatingGuide, CheckFailsOnAGuideMissingAnEntryOrASourceWithANewName) {
    const std::string guide = guideReadFile(guideRoot / "docs" / "operating.md");
    ASSERT_FALSE(guide.empty()) << "docs/operating.md cannot be read";
    struct Case {
        const char* what;
        const char* removed;
        const char* snippet;
        const char* added;
    };
    const Case cases[] = {
        {"job key", "max-concurrent",
         "    if (ConfReader::getBool(config, prefix + \"keep-going\", keep) == ConfReader::OK) {}\n"
         "    // prefix + \"in-a-comment\"\n",
         "keep-going"},
        {"job key", "die-with-parent", "    span(\"grace\", &JobSpec::setGrace, TimeSpan(0), \"grace\");\n",
         "grace"},
        {"registry value", "StartupDebugLevel",
         "    if (SystemInfo::getDword(\"ListenBacklog\", value) == 0) use(value);\n"
         "    /* SystemInfo::getString(\"InAComment\", text); */\n",
         "ListenBacklog"},
        {"environment variable", "NOTIFY_SOCKET", "    const char* name = std::getenv(\"VEXARO_TRACE\");\n",
         "VEXARO_TRACE"},
        {"environment variable", "VEXARO_SIBLING_TIMEOUT",
         "    if (SystemInfo::getEnv(\"VEXARO_SPOOL\", text)) spool = text;\n", "VEXARO_SPOOL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + c.removed);
        const GuideKind* kind = nullptr;
        for (const GuideKind& k : guideKinds()) {
            if (std::string(k.what) == c.what) kind = &k;
        }
        ASSERT_NE(kind, nullptr);
        const GuideFound found = guideFoundInSources(*kind);
        ASSERT_EQ(found.count(c.removed), 1u);
        const std::string part = guideSection(guide, kind->section);
        EXPECT_TRUE(guideMissing(part, found).empty());

        const std::vector<std::string> lost =
            guideMissing(guideSection(guideWithout(guide, c.removed), kind->section), found);
        ASSERT_EQ(lost.size(), 1u);
        EXPECT_EQ(lost.front().substr(0, lost.front().find(' ')), c.removed);

        const std::set<std::string> names = guideNamesInCalls(c.snippet, kind->call);
        EXPECT_EQ(names, std::set<std::string>{c.added});
        GuideFound more = found;
        more.emplace(c.added, "snippet");
        const std::vector<std::string> added = guideMissing(part, more);
        ASSERT_EQ(added.size(), 1u);
        EXPECT_EQ(added.front(), std::string(c.added) + " (snippet)");
    }
}

// Every reason a failed start can give, wherever it is built, has its row in
// the guide's table of failed starts.
TEST(OperatingGuide, HasARowForEveryReasonAFailedStartGives) {
    const std::string guide = guideReadFile(guideRoot / "docs" / "operating.md");
    ASSERT_FALSE(guide.empty()) << "docs/operating.md cannot be read";
    ASSERT_FALSE(guideReasonRows(guide).empty())
        << "docs/operating.md has no table under \"## When it does not start\"";
    const GuideReasonScan scan = guideReasonsInSources();
    // A scan that finds none of these is broken, not clean.
    for (const char* known :
         {"the registry store ", "the configuration builder ", "another instance holds the lock ",
          "the network listener cannot bind the client port ", "the configuration file "}) {
        EXPECT_TRUE(
            std::any_of(scan.reasons.begin(), scan.reasons.end(),
                        [&](const GuideReason& r) { return !r.words.empty() && r.words.front() == known; }))
            << "the scan of src/ missed the reason beginning \"" << known << "\"";
    }
    for (const std::string& missing : guideReasonsWithoutRow(guide, scan.reasons)) {
        ADD_FAILURE()
            << "the reason \"" << missing
            << "\" has no row in the table of docs/operating.md (\"When it does not start\"): add one "
               "that gives its fixed words in order";
    }
    for (const std::string& literal : scan.byHand) {
        ADD_FAILURE() << literal
                      << " reads as a reason built by hand: build it with startReason (common/StartReason.h)";
    }
}

// The reason check itself, on small fixtures: a source with a new reason and
// a guide without one row each fail it, however the call is laid out; a call
// in a comment is none.
TEST(OperatingGuide, ReasonCheckFailsOnAGuideMissingARowOrASourceWithANewReason) {
    const std::string source = R"src(
std::string fault(const std::string& path, int error) {
    // return startReason("the commented ", path, " is none");
    if (error == 0) return startReason("the widget ", path, " is missing");
    if (error < 0)
        return startReason(
            "the widget " "store ", path,
            " cannot be read (", std::generic_category().message(error), ")", seeLog());
    return "the hand-made " + path + " is hidden";
}
)src";
    const std::vector<GuideReason> reasons = guideReasonsIn(source, "fixture.cpp");
    ASSERT_EQ(reasons.size(), 2u);
    EXPECT_EQ(reasons[0].words, (std::vector<std::string>{"the widget ", " is missing"}));
    EXPECT_EQ(reasons[0].line, 4);
    EXPECT_EQ(reasons[1].words, (std::vector<std::string>{"the widget store ", " cannot be read (", ")"}));
    EXPECT_EQ(guideReasonsByHand(source), std::vector<std::string>{"\"the hand-made \" on line 9"});
    // Texts that hide words from the check: one built by hand from a bare
    // "the ", and calls whose pieces do (a text made elsewhere, a bare "the "
    // before it, literals joined with code).
    const std::string hiding = R"src(
StartReason hiding(const std::string& made, int error) {
    if (error == 1) return startReason(made);
    if (error == 2) return startReason("the ", made);
    if (error == 3) throw std::string("the ") + made + " is broken";
    return startReason("the widget ", std::string("is ") + made).followedBy(startReason("; see ", logFile()));
}
)src";
    EXPECT_EQ(guideReasonsByHand(hiding),
              (std::vector<std::string>{
                  "\"the \" on line 5",
                  "the startReason call on line 3: its first piece does not name what failed: made",
                  "the startReason call on line 4: its first piece does not name what failed: \"the \"",
                  "the startReason call on line 6: a piece joins literals with code: std::string(\"is \") + "
                  "made"}));

    const std::string table =
        "# Guide\n\n## When it does not start\n\n| reason | what to do |\n|---|---|\n"
        "| `the widget ... is missing` | make one |\n"
        "| `the widget store ... cannot be read (<cause>)` | mend it |\n\n## Next\n";
    EXPECT_TRUE(guideReasonsWithoutRow(table, reasons).empty());
    // A row's words out of order give nothing; a row outside the section counts not.
    const std::string shuffled =
        "# G\n\n## When it does not start\n\n| `cannot be read (...) the widget store` | x |\n"
        "| `the widget ... is missing` | y |\n## Next\n| `the widget store ... cannot be read (N)` | z |\n";
    EXPECT_EQ(guideReasonsWithoutRow(shuffled, reasons),
              std::vector<std::string>{"the widget store ... cannot be read (...) (fixture.cpp:6)"});

    // The real guide without one of its rows, and the real sources with one reason more.
    const std::string guide = guideReadFile(guideRoot / "docs" / "operating.md");
    const GuideReasonScan scan = guideReasonsInSources();
    ASSERT_TRUE(guideReasonsWithoutRow(guide, scan.reasons).empty());
    const std::string row = "| `the registry store ... does not exist (VEXARO_REGISTRY)` |";
    const std::size_t at = guide.find(row);
    ASSERT_NE(at, std::string::npos);
    std::string lost = guide;
    lost.erase(at, lost.find('\n', at) + 1 - at);
    const std::vector<std::string> missing = guideReasonsWithoutRow(lost, scan.reasons);
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing.front().rfind(
                  "the registry store ... does not exist (VEXARO_REGISTRY) (src/core/", 0),
              0u)
        << missing.front();

    std::vector<GuideReason> more = scan.reasons;
    more.push_back(reasons[0]);
    EXPECT_EQ(guideReasonsWithoutRow(guide, more),
              std::vector<std::string>{"the widget ... is missing (fixture.cpp:4)"});
}

// Three ways to make a reason that the check would not read, each refused: a
// macro that names startReason, a call written "(startReason)(...)", and a
// reason that begins with a tail's "; " outside followedBy (made wholly by
// code). A tail given to followedBy, and a call through the namespace, pass.
TEST(OperatingGuide, ReasonCheckRefusesReasonsMadeWhereItCannotReadThem) {
    const std::string source = R"src(
#define MADE_REASON startReason
StartReason sneaky(const std::string& made) {
    if (made.empty()) return MADE_REASON("a widget broke ", made);
    if (made.size() == 1) return (startReason)("a widget is gone ", made);
    if (made.size() == 2) return Vexaro::startReason("a widget is lost ", made).followedBy(
        startReason("; see ", made));
    return startReason("; ", made);
}
)src";
    EXPECT_EQ(guideReasonsByHand(source),
              (std::vector<std::string>{
                  "the startReason call on line 8: its first piece is a tail outside followedBy: \"; \"",
                  "startReason on line 2 is no call the check reads",
                  "startReason on line 5 is no call the check reads"}));
}
