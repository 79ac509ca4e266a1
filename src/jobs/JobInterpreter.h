#pragma once

#include <cstdint>

namespace Vexaro {

// Nested runs (run, if, and job functions that run definitions) deeper than
// this on one thread fail, and with them every run that encloses them.
inline constexpr int MAX_JOB_DEPTH = 16;

// The interpreter of job definitions, in the form of a thread procedure.
// program: a const std::vector<JobStatement>* (a definition's statements,
// header first). The result, as the thread's exit code: 0 for a normal end
// (and at once while the job stop flag is set), the non-zero result of a job
// function that ended the run, or 0xFFFFFFFF (-1) for an error. No exception
// leaves it but a termination request of the thread.
std::uint32_t executeJob(void* program);

// name: a const std::string* naming a job definition. Waits for the
// scheduler, then runs the definition as executeJob does; -1 with ERROR 69
// when there is no such definition.
std::uint32_t executeJobByName(void* name);

}  // namespace Vexaro
