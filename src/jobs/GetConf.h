#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cron/JobStatement.h"
#include "jobs/JobRunState.h"

namespace Vexaro {

// The statement getconf: copies the configuration value at the key (argument
// 2, a text) into the variable of argument 1; its type decides the value's
// type (datadir takes a directory name). 0 when stored, -1 otherwise (the
// variable keeps its value).
std::int32_t getconf(JobRunState& state, const std::string& runName, const JobStatement& statement,
                     const std::vector<JobStatement>& program);

}  // namespace Vexaro
