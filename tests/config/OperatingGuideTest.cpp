// The operator's guide (docs/operating.md) against the configuration keys the
// sources read: a key that the code reads and the guide does not name is a
// setting nobody can find, so the two must not drift apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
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
