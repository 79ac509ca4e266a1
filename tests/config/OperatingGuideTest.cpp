// The operator's guide (docs/operating.md) against the configuration keys the
// sources read: a key that the code reads and the guide does not name is a
// setting nobody can find, so the two must not drift apart.
#include <gtest/gtest.h>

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
