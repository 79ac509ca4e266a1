#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Vexaro::Platform {

// The operating system's id of this process.
std::uint32_t currentProcessId();

// What /proc/<pid>/stat tells of a process.
struct ProcessStat {
    char state = 0;  // 'R', 'S', ...; 'Z' or 'X' for one that has ended
    int processGroup = 0;
    // Clock ticks from the boot to the start: with the number, it names one
    // process, whatever number reuse comes later.
    std::uint64_t startTime = 0;
};

// pid in decimal. False when no process has that number (gone, or never was).
bool readProcessStat(const std::string& pid, ProcessStat& out);

// The start time of a process that has not ended (a zombie has); nullopt
// when there is none under that number.
std::optional<std::uint64_t> processStartTime(std::uint32_t pid);

// Names this host's current boot and the process numbers this process sees:
// processes with the same text see the same numbers, so a number and start
// time recorded by one name the same process for the other. Empty when it
// cannot be told, and when /proc is not that of this process's own pid
// namespace (its numbers are then not the ones this process sees).
std::string processSpaceId();

// Test seam: whether /proc counts as this process's own, in place of asking
// /proc/self. Empty: ask.
void setProcIsOwnForTest(std::optional<bool> own);

}  // namespace Vexaro::Platform
