/*
 * Supplies the text and category of job failures; the number and name of each code come from the
 * class, the wording from the table here.
 */
#include "common/JobException.h"

namespace Vexaro {

namespace {

// Some texts point to the OS error code. toString passes on only this table, so that number has to
// be read through systemError().
constexpr Exception::CodeRow kCodes[] = {
    {JobException::JB_NONE, "JB_NONE", "No exception!"},
    {JobException::JB_NEVER_STARTED, "JB_NEVER_STARTED",
     "The job was never started. execute() missing or failed"},
    {JobException::JB_UNABLE_TO_START, "JB_UNABLE_TO_START",
     "Unable to start the job. Consult OS error code for more details."},
    {JobException::JB_UNABLE_TO_TERMINATE, "JB_UNABLE_TO_TERMINATE",
     "Unable to terminate the job. Consult OS error code for more details."},
    {JobException::JB_STILL_RUNNING, "JB_STILL_RUNNING",
     "The job is still running. This is not compatible with this method."},
    {JobException::JB_UNKNOWN_ERROR, "JB_UNKNOWN_ERROR",
     "An unknown error occured. Consult OS error code and contact developer."},
    {JobException::JB_MEM, "JB_MEM", "Out of memory."},
    {JobException::JB_PROCESS, "JB_PROCESS", "Unable to access external process."},
    {JobException::JB_THREAD, "JB_THREAD", "Unable to access thread in external process."},
};

}  // namespace

std::string JobException::toString() const { return formatFromTable("Job", kCodes); }

// Needed beside the code: 4 means JB_STILL_RUNNING here but IC_NOT_RECEIVER in IPCException.
int JobException::category() const { return CATEGORY; }

}  // namespace Vexaro
