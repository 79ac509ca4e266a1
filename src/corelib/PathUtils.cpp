/*
 * Measures files and rewrites path text in place, returning the same string so calls can be
 * chained. The canonical form comes from expanding references first, then resolving "." and ".."
 * parts, with backslashes as the separator throughout. Failures are silent: an unknown reference
 * stays in the text and an unreadable file counts as size 0.
 */
#include "corelib/PathUtils.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "common/SystemInfo.h"
#include "corelib/TextUtils.h"
#include "platform/FileHandle.h"

namespace VexaroCorelib {

namespace {

bool lookupEnv(const std::string& name, std::string& value) {
    return !name.empty() && Vexaro::SystemInfo::getEnv(name, value);
}

// The Windows directory is what SystemRoot names; without it the lookup fails.
bool windowsDirectory(std::string& out) { return Vexaro::SystemInfo::getEnv("SystemRoot", out); }

// With A set to "C:\d", "%A%\x" becomes "C:\d\x" and the search resumes after the inserted value,
// so a '%' inside a value is not expanded again. An unknown or empty name is skipped together with
// its closing '%', which therefore cannot open the next reference.
void expandPercentReferences(std::string& path) {
    std::size_t from = 0;
    for (;;) {
        const std::size_t open = path.find('%', from);
        if (open == std::string::npos) return;
        const std::size_t close = path.find('%', open + 1);
        if (close == std::string::npos) return;
        std::string value;
        if (lookupEnv(path.substr(open + 1, close - open - 1), value)) {
            path.replace(open, close - open + 1, value);
            from = open + value.size();
        } else {
            from = close + 1;
        }
    }
}

// The name runs up to the next backslash, which stays in the path: "$A\x" becomes the value of A
// followed by "\x". Without a later backslash the reference is left as it is.
void expandDollarReferences(std::string& path) {
    std::size_t from = 0;
    for (;;) {
        const std::size_t dollar = path.find('$', from);
        if (dollar == std::string::npos) return;
        const std::size_t end = path.find('\\', dollar + 1);
        if (end == std::string::npos) return;
        std::string value;
        if (lookupEnv(path.substr(dollar + 1, end - dollar - 1), value)) {
            path.replace(dollar, end - dollar, value);
            from = dollar + value.size();
        } else {
            from = end;
        }
    }
}

}  // namespace

std::int64_t fileSize(const std::string& path) {
    using Vexaro::Platform::FileHandle;
    FileHandle file;
    FileHandle::OpenFlags flags;
    // A plain open of a FIFO could block waiting for a writer before the type check below gets to
    // reject it.
    flags.nonBlocking = true;
    if (file.open(path, flags) != 0) return 0;
    bool regular = false;
    if (file.isRegularFile(regular) != 0 || !regular) return 0;
    std::int64_t end = 0;
    if (file.seek(0, SEEK_END, end) != 0) return 0;
    return end;
}

std::string& toBackslashes(std::string& path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

std::string& expandPathReferences(std::string& path) {
    if (path.empty()) return path;
    toBackslashes(path);
    expandPercentReferences(path);
    expandDollarReferences(path);
    // These forms are compared with the whole expanded text, so "\systemroot\x" does not match.
    if (compareNoCase(path, "\\c:") == 0) {
        path = "C:";
    } else if (compareNoCase(path, "\\systemroot") == 0) {
        std::string dir;
        if (windowsDirectory(dir)) path = dir;
    } else if (path == "\\??") {
        path.clear();
    }
    return path;
}

std::string& normalizePath(std::string& path) {
    if (path.empty()) return path;
    toBackslashes(path);
    // Splitting loses the outer separators, so they are noted here and put back when joining.
    const bool endsWithSeparator = path.back() == '\\';
    const bool startsWithSeparator = path.front() == '\\';
    const bool network = path.size() >= 2 && path[0] == '\\' && path[1] == '\\';
    std::vector<std::string> kept;
    for (std::string& part : split(path, '\\', 0, true)) {
        if (part == ".") continue;
        // A ".." with nothing to cancel is kept: "..\..\a" stays as it is, while "a\.\b\..\c\"
        // becomes "a\c\".
        if (part == ".." && !kept.empty() && kept.back() != "..") {
            kept.pop_back();
            continue;
        }
        kept.push_back(std::move(part));
    }
    std::string out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (!out.empty() || startsWithSeparator) out += '\\';
        // The first part of a network path gets a second leading separator, so "\\s\d" keeps both.
        if (i == 0 && network) out += '\\';
        out += kept[i];
    }
    if (endsWithSeparator) out += '\\';
    path = std::move(out);
    return path;
}

std::string& longPathName(std::string& path) {
    if (path.empty()) return path;
    return toBackslashes(path);
}

// Normalizing has to follow expansion because a variable's value can bring in forward slashes or
// ".." parts of its own.
std::string& canonicalPath(std::string& path) {
    expandPathReferences(path);
    normalizePath(path);
    return longPathName(path);
}

}  // namespace VexaroCorelib
