#include "jobs/DataType.h"

#include <array>

#include "common/FileUtils.h"
#include "common/StringOps.h"
#include "platform/FileSystem.h"

namespace Vexaro {

namespace {

struct Row {
    const char* word;
    const char* name;
};

constexpr std::array<Row, DataType::LAST> ROWS = {{
    {"FL_TY_W2K_PRC", "ProgMeter"},        // 1
    {"FL_TY_W2K_MOD", "Module"},           // 2
    {"FL_TY_IEDATA_", "IE"},               // 3
    {"FL_TY_W2K_HPF", "HostPerf"},         // 4
    {"FL_TY_IDLE___", "Idle"},             // 5
    {"FL_TY_SEATPRB", "SeatProbe"},        // 6
    {"FL_TY_SEATPR2", "SeatProbe"},        // 7
    {"FL_TY_W2K_AIV", "Inventory"},        // 8
    {"FL_TY_VOLSRVY", "VolumeSurvey"},     // 9
    {"FL_TY_DSKROOM", "DiskRoom"},         // 10
    {"FL_TY_LMJOURN", "LmJournal"},        // 11
    {"FL_TY_LMJOURN", "LmQuery"},          // 12
    {"FL_TY_RECORDR", "Recorder"},         // 13
    {"FL_TY_STALL__", "StallWatch"},       // 14
    {"FL_TY_SEATPR2", "UseLedger"},        // 15
    {"FL_TY_UXPROC_", "PerfProc"},         // 16
    {"FL_TY_KSV_RDR", "KeyServerReader"},  // 17
    {"FL_TY_GRT_RPT", "GrantReport"},      // 18
    {"FL_TY_STANDAR", "Standard"},         // 19
}};

// The collectors whose files share the standard type, in the order tried.
constexpr std::array<const char*, 12> STANDARD_FAMILY = {
    "grantbalancer", "tracesweeper", "beatkeeper",   "ambersifter", "cobaltsifter", "pewtersifter",
    "ochresifter",   "slatesifter",  "russetsifter", "umbersifter", "cedarsifter",  "ivorysifter",
};

bool valid(std::int32_t type) { return type >= DataType::FIRST && type <= DataType::LAST; }

// A path spelled one way for the comparison: '/' separators, no "." or
// resolvable "..", one trailing separator.
std::string comparable(std::string path) {
    FileUtils::canonicalPath(path);
    FileUtils::addTrailingSeparator(path);
    return path;
}

// The same, as the file system resolves the path; false when it cannot.
bool resolved(std::string path, std::string& out) {
    FileUtils::normalizeSeparators(path);
    if (Platform::FileSystem::resolvedPath(path, out) != 0) return false;
    FileUtils::addTrailingSeparator(out);
    return true;
}

}  // namespace

std::string DataType::typeWord(std::int32_t type) { return valid(type) ? ROWS[type - 1].word : ""; }

std::string DataType::displayName(std::int32_t type) { return valid(type) ? ROWS[type - 1].name : ""; }

std::int32_t DataType::choose(const std::string& directory, const std::string& pattern,
                              const std::string& dataDirectory) {
    if (dataDirectory.empty() || directory.empty()) return choose(directory, pattern);
    const std::string data = comparable(dataDirectory);
    const std::string dir = comparable(directory);
    if (dir.starts_with(data)) return choose(dir.substr(data.size()), pattern);
    // Spelled another way (through a link, relative to the working directory):
    // the shortest leading part of the job's directory that the file system
    // resolves to the data directory, or below it, is where the data directory
    // ends; the job's own names after it give the words. A folder there may be
    // a link to another (SARL to real): its own name counts, not its target's.
    std::string realData;
    if (!resolved(dataDirectory, realData)) return choose(directory, pattern);
    for (std::size_t slash = dir.find('/'); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
        std::string realPart;
        if (!resolved(dir.substr(0, slash + 1), realPart)) break;
        if (realPart.starts_with(realData)) {
            return choose(realPart.substr(realData.size()) + dir.substr(slash + 1), pattern);
        }
    }
    return choose(directory, pattern);
}

std::int32_t DataType::choose(const std::string& directory, const std::string& pattern) {
    const std::string d = StringOps::toLowerCopy(directory);
    const std::string p = StringOps::toLowerCopy(pattern);
    const auto inD = [&d](const char* word) { return d.find(word) != std::string::npos; };
    const auto inP = [&p](const char* word) { return p.find(word) != std::string::npos; };

    if (inD("progmeter")) {
        if (inP("process")) return 1;
        if (inP("module")) return 2;
        if (inP("perfmon")) return 16;
        return NONE;
    }
    if (inD("sar")) return inP("idle") ? 5 : 4;
    if (inD("idle")) return 5;
    if (inD("seatprobe")) return inD("old") ? 6 : 7;
    if (inD("inventory")) return 8;
    if (inD("volumesurvey")) return 9;
    if (inD("diskroom")) return 10;
    if (inD("lmjournal")) return 11;
    if (inD("lmquer")) return 12;
    if (inD("recorder")) return inP("ielog") ? 3 : 13;
    if (inD("freeze")) return 14;
    if (inD("useledger")) return 15;
    if (inD("keyserverreader")) return 17;
    if (inD("grantreport")) return 18;
    for (const char* word : STANDARD_FAMILY) {
        if (inD(word)) return 19;
    }
    return NONE;
}

}  // namespace Vexaro
