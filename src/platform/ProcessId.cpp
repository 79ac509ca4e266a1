#include "platform/ProcessId.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <iterator>
#include <string_view>

#include "platform/UniqueFd.h"

namespace Vexaro::Platform {

std::uint32_t currentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

namespace {

template <typename T>
bool number(std::string_view word, T& out) {
    const auto [end, err] = std::from_chars(word.data(), word.data() + word.size(), out);
    return err == std::errc() && end == word.data() + word.size();
}

// The start of a small file, "" when it cannot be read.
std::string readHead(const char* path, std::size_t limit) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return {};
    std::string buf(limit, '\0');
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n <= 0) return {};
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

// -1: ask /proc/self; else the answer a test put in its place.
std::atomic<int> procIsOwnSeam{-1};

// /proc shows the numbers of this process's own pid namespace: one mounted
// for an outer namespace names this process by another number.
bool procIsOwn() {
    const int seam = procIsOwnSeam.load();
    if (seam >= 0) return seam == 1;
    char self[32];
    const ssize_t n = ::readlink("/proc/self", self, sizeof self - 1);
    if (n <= 0) return false;
    std::uint32_t pid = 0;
    return number(std::string_view(self, static_cast<std::size_t>(n)), pid) && pid == currentProcessId();
}

std::string readBootId() {
    std::string boot = readHead("/proc/sys/kernel/random/boot_id", 64);
    while (!boot.empty() && (boot.back() == '\n' || boot.back() == ' ')) boot.pop_back();
    return boot;
}

}  // namespace

bool readProcessStat(const std::string& pid, ProcessStat& out) {
    const std::string path = "/proc/" + pid + "/stat";
    const std::string line = readHead(path.c_str(), 1024);
    if (line.empty()) return false;
    // "pid (comm) state ppid pgrp ... starttime(22) ...": comm may hold
    // anything, so from its last ')'.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return false;
    // The fields after it, from 3 (the state) on.
    std::string_view rest(line);
    rest.remove_prefix(close + 1);
    std::string_view fields[20];
    std::size_t count = 0;
    while (count < std::size(fields)) {
        const std::size_t from = rest.find_first_not_of(' ');
        if (from == std::string_view::npos) break;
        rest.remove_prefix(from);
        const std::size_t end = std::min(rest.find(' '), rest.size());
        fields[count++] = rest.substr(0, end);
        rest.remove_prefix(end);
    }
    int pgrp = 0;
    unsigned long long start = 0;
    if (count < std::size(fields) || fields[0].size() != 1 || !number(fields[2], pgrp) ||
        !number(fields[19], start)) {
        return false;
    }
    out.state = fields[0][0];
    out.processGroup = pgrp;
    out.startTime = static_cast<std::uint64_t>(start);
    return true;
}

std::optional<std::uint64_t> processStartTime(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
    ProcessStat stat;
    if (!readProcessStat(std::to_string(pid), stat) || stat.state == 'Z' || stat.state == 'X') return std::nullopt;
    return stat.startTime;
}

std::string processSpaceId() {
    // Asked each time but for the boot: a forked child may see other numbers.
    static const std::string boot = readBootId();
    char ns[64];
    if (boot.empty() || !procIsOwn()) return {};
    const ssize_t n = ::readlink("/proc/self/ns/pid", ns, sizeof ns - 1);
    if (n <= 0) return {};
    std::string out = boot + ":" + std::string(ns, static_cast<std::size_t>(n));
    // One word: the text is written in a blank-separated line.
    for (char& c : out) {
        if (c == ' ' || c == '\t' || c == '\n') c = '_';
    }
    return out;
}

void setProcIsOwnForTest(std::optional<bool> own) { procIsOwnSeam.store(own ? (*own ? 1 : 0) : -1); }

}  // namespace Vexaro::Platform
