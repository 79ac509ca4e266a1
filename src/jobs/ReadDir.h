#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cron/JobStatement.h"
#include "jobs/JobRunState.h"

namespace Vexaro {

// The statement readdir: lists the directory (argument 1, a text) with the
// pattern (argument 2), puts every regular file with clean content into the
// run's files, renames damaged ones to ".error", and sets the run's data type
// from the two texts (the directory's words below Vexaro.directories.data when
// it lies under it). A folder in the pattern is part of every path it names
// (directory + folder + name). Symbolic links, FIFOs, sockets, devices and
// directories are skipped unread; an empty directory lists nothing (ERROR 95).
// 0, or -1 for an argument error.
std::int32_t readdir(JobRunState& state, const std::string& runName, const JobStatement& statement,
                     const std::vector<JobStatement>& program);

// True when the file cannot be read to its end (a gzip file in its
// decompressed form) or holds a byte below 0x20 other than TAB, LF and CR;
// each such verdict is logged (ERROR 80).
bool hasInvalidChars(const std::string& path);

}  // namespace Vexaro
