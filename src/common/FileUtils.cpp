/*
 * Works on path text in memory and hands questions about the disk to FileOps; only readFile opens
 * a stream of its own. The text functions build on each other: directoryPart is the base for
 * patternFolder, parentDirectory and createDirectories, and canonicalPath starts with
 * normalizeSeparators. FileOps in turn calls several of these text functions, so a change to them
 * also alters stat and listings. No state is shared between calls.
 */
#include "common/FileUtils.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/BasicFile.h"
#include "common/FileOps.h"
#include "common/FileStat.h"

namespace Vexaro::FileUtils {

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Independent of the locale; bytes outside A to Z, including those of UTF-8 sequences, are
// compared exactly.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::size_t lastSeparator(const std::string& path) { return path.find_last_of("/\\"); }

// '*' and '?' with backtracking to the last star, which is enough: any later
// fit of an earlier star is covered by stretching the last one.
bool globMatch(const std::string& name, std::size_t plen, const std::string& pattern) {
    // i walks the first plen characters of pattern and j the name. star remembers the last '*' and
    // mark the place in the name where its run currently ends.
    std::size_t i = 0, j = 0;
    std::size_t star = std::string::npos, mark = 0;
    while (j < name.size()) {
        // Tested before the literal comparison, since a '*' inside the name would otherwise use up
        // the wildcard as an ordinary character.
        if (i < plen && pattern[i] == '*') {
            star = i++;
            mark = j;
        } else if (i < plen && (pattern[i] == '?' || lowerAscii(pattern[i]) == lowerAscii(name[j]))) {
            ++i;
            ++j;
        } else if (star != std::string::npos) {
            // Lets the last star take one more character and tries again behind it. With "*.c" and
            // "a.b.c", the first dot fits but 'b' is not 'c', so the star grows until it covers
            // "a.b". mark rises each time, which ends the loop.
            i = star + 1;
            j = ++mark;
        } else {
            return false;
        }
    }
    while (i < plen && pattern[i] == '*') ++i;
    // Pattern left over means no match: "ab?" does not fit "ab".
    return i == plen;
}

}  // namespace

bool fileExists(std::string path) { return FileOps::exists(std::move(path)); }

std::list<DirectoryEntry> listDirectory(const std::string& dir, const std::string& pattern) {
    return FileOps::listDirectory(dir, pattern);
}

std::string patternFolder(const std::string& pattern) {
    std::string folder = directoryPart(pattern);
    // Must replace one character by one: FileOps::listDirectory cuts the pattern at this text's
    // length.
    std::replace(folder.begin(), folder.end(), '\\', '/');
    return folder;
}

// Passes no retry filter, so a rename that cannot succeed returns only after all the waits of
// FileOps::move.
bool renameFile(const std::string& from, const std::string& to, bool replace) {
    return FileOps::move(from, to, replace);
}

bool renameFile(const std::string& from, const std::string& to, bool replace, bool& durable) {
    return FileOps::move(from, to, replace, durable);
}

bool copy(const std::string& from, const std::string& to, bool overwrite) {
    return FileOps::copy(from, to, overwrite);
}

bool removeFile(const std::string& path, bool force) {
    FileStat rec;
    if (!FileOps::stat(path, rec)) return false;
    if (!force) {
        // Needs its own check because POSIX lets a file be unlinked whatever its own write bits
        // say; the directory's permissions decide.
        if (rec.attributes & FileStat::READONLY) return false;
        return FileOps::remove(path);
    }
    if (FileOps::remove(path)) return true;
    // NORMAL lacks the read-only bit, so this gives the owner write permission before the second
    // try. If that try fails too, the changed mode remains.
    if (!FileOps::setAttributes(path, FileStat::NORMAL)) return false;
    return FileOps::remove(path);
}

// 0 can mean an empty file or a path that could not be looked at.
std::uint64_t fileSize(const std::string& path) {
    FileStat rec;
    return FileOps::stat(path, rec) ? rec.size : 0;
}

DateTimeFields lastModified(const std::string& path) {
    FileStat rec;
    FileOps::stat(path, rec);  // a failed one leaves the instant 0 in place
    return rec.modified;
}

DateTimeFields lastAccessed(const std::string& path) {
    FileStat rec;
    FileOps::stat(path, rec);
    return rec.accessed;
}

std::string currentDirectory() { return FileOps::currentDirectory(); }

bool readFile(const std::string& path, std::string& out) {
    BasicFile f;
    if (!f.open(path, BasicFile::MODE_READ)) return false;
    // The size is taken from the path after opening, so bytes appended later are not asked for.
    if (!f.read(out, fileSize(path))) return false;
    f.close();
    return true;
}

bool hasOnlyTextChars(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char ch) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the comparison; with
        // the cast, UTF-8 text passes.
        const auto c = static_cast<unsigned char>(ch);
        return c >= 0x20 || c == '\t' || c == '\n' || c == '\r';
    });
}

bool matchesWildcard(const std::string& name, const std::string& pattern) {
    if (globMatch(name, pattern.size(), pattern)) return true;
    // As the names were matched where the service was designed: a trailing
    // ".*" may also stand for no extension at all.
    const std::size_t n = pattern.size();
    // "*.*" first fails on "README" for want of a dot; shortened to "*" it fits.
    return n >= 2 && pattern[n - 2] == '.' && pattern[n - 1] == '*' && globMatch(name, n - 2, pattern);
}

// For example, "//a///b\c" becomes "//a/b/c", and "///a" becomes "//a".
void normalizeSeparators(std::string& path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.size() < 2) return;
    std::string out(1, path[0]);
    for (std::size_t i = 1; i < path.size(); ++i) {
        // A run that begins at the first character keeps that one and one more.
        if (path[i] == '/' && i >= 2 && path[i - 1] == '/') continue;
        out += path[i];
    }
    path = std::move(out);
}

// Keeping one character leaves the root as "/"; an empty text would mean the current directory to
// createDirectories.
void removeTrailingSeparators(std::string& path) {
    while (path.size() > 1 && isSeparator(path.back())) path.pop_back();
}

void addTrailingSeparator(std::string& path) {
    // A separator added to an empty text would turn a relative path into one from the root.
    if (!path.empty() && !isSeparator(path.back())) path += '/';
}

std::string baseName(const std::string& path) {
    const std::size_t sep = lastSeparator(path);
    return sep == std::string::npos ? path : path.substr(sep + 1);
}

std::string directoryPart(const std::string& path) {
    const std::size_t sep = lastSeparator(path);
    return sep == std::string::npos ? std::string() : path.substr(0, sep + 1);
}

// A bare name and a lone "/" both give the empty text.
std::string parentDirectory(const std::string& path) {
    if (path.empty()) return {};
    std::string p = path;
    if (isSeparator(p.back())) p.pop_back();
    return directoryPart(p);
}

std::string extension(const std::string& path) {
    const std::size_t sep = lastSeparator(path);
    const std::size_t dot = path.rfind('.');
    // A dot in a folder name does not count: "v1.2/readme" has no extension, while ".profile" has
    // "profile".
    if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return {};
    return path.substr(dot + 1);
}

bool isValidFileName(const std::string& name) {
    if (name.find_first_of("?*") != std::string::npos) return false;
    return name.empty() || !isSeparator(name.back());
}

// Climbs until a directory exists, then creates on the way back. For "a/b/c" with nothing there,
// it recurses with "a/b" and "a", then makes "a" and after it "a/b". failedPath and error are
// written only on failure, by the level that failed; the outer levels pass them on.
bool createDirectories(const std::string& path, std::string& failedPath, int& error) {
    if (path.empty()) return true;
    std::string d = directoryPart(path);
    // The recursion depends on this: the directory part of "a/b/" is "a/b/" again, so with the
    // separator left on it would not get shorter.
    removeTrailingSeparators(d);
    // Nothing left: the chain reached the current directory.
    if (d.empty()) return true;
    FileStat rec;
    if (FileOps::stat(d, rec)) {
        if (rec.attributes & FileStat::DIRECTORY) return true;
        failedPath = d;
        error = ENOTDIR;
        return false;
    }
    if (!createDirectories(d, failedPath, error)) return false;
    if (!FileOps::makeDirectory(d)) {
        // FileOps leaves the cause in errno.
        const int made = errno;
        // Another process may have made it in between.
        if (FileOps::stat(d, rec) && (rec.attributes & FileStat::DIRECTORY)) return true;
        failedPath = d;
        error = made;
        return false;
    }
    return true;
}

bool createDirectories(const std::string& path, std::string& failedPath) {
    int ignored = 0;
    return createDirectories(path, failedPath, ignored);
}

bool createDirectories(const std::string& path) {
    std::string dropped;
    return createDirectories(path, dropped);
}

// Purely textual: "/a/./b/../c" becomes "/a/c" even if b is a link to somewhere else.
void canonicalPath(std::string& path) {
    if (path.empty()) return;
    normalizeSeparators(path);
    const bool trailing = path.back() == '/';
    // A path of separators alone has no other character to find, so min turns npos into the full
    // length and everything is root.
    const std::size_t rootLen = std::min(path.find_first_not_of('/'), path.size());
    const std::string root = path.substr(0, rootLen);
    std::vector<std::string> parts;
    std::size_t start = rootLen;
    while (start < path.size()) {
        const std::size_t slash = path.find('/', start);
        std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        const bool last = slash == std::string::npos;
        start = last ? path.size() : slash + 1;
        // "." goes, unless it is the last component with nothing after it.
        if (part == "." && !last) continue;
        if (part == "..") {
            // A ".." cancels a real name but never another "..": "a/../../b" becomes "../b".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
                continue;
            }
            // Nothing lies above the root.
            if (!root.empty()) continue;
        }
        parts.push_back(std::move(part));
    }
    std::string out = root;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    // "a/.." ends up as "." and "a/../" as "./".
    if (out.empty()) out.push_back('.');
    // Puts back the trailing separator lost in splitting; a result that is just the root already
    // ends in one.
    if (trailing && out.back() != '/') out += '/';
    path = std::move(out);
}

}  // namespace Vexaro::FileUtils
