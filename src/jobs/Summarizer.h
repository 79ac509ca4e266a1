#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/ProcessInstance.h"
#include "cron/JobStatement.h"
#include "jobs/JobRunState.h"

namespace Vexaro {

// The statement summarize: every file of the run's list is turned into a file
// of the same base name with the extension "send", by a rename (interval 0)
// or by the sibling summarizer, which writes the ".send" file itself. The
// argument is the interval: "i" and an integer variable's index, or "q" and a
// decimal text. 0, or -1 for an argument error (ERROR 63, 64). The run's list
// is left as it was.
std::int32_t summarizeFiles(JobRunState& state, const std::string& runName, const JobStatement& statement,
                            const std::vector<JobStatement>& program);

// Every file in list order; stops between two files when a WM_DESTROY waits
// in the thread's queue (left there for the interpreter). Always true.
bool summarizeFileList(const std::list<std::string>& files, std::uint32_t interval);

// One file. True when the destination now holds it: renamed (interval 0), or
// summarized and the source deleted. A source that already bears its
// destination name counts as done.
bool summarize(const std::string& source, const std::string& destination, std::uint32_t interval);

class Summarizer {
  public:
    // The summarizer, under Vexaro.directories.bin.
    static constexpr const char* PROGRAM_FILE = "vexaro_tallyroll.exe";
    // Numbered names tried for ".corrupt" before the file is left in place.
    static constexpr int MAX_FREE_NAMES = 10000;
    // How long one wait for the summarizer lasts before the status is asked
    // again; a child that ends ends the wait at once.
    static constexpr int WAIT_SLICE_MS = 1000;

    // The listed path with the extension of its base name replaced by "send".
    static std::string destinationOf(const std::string& path);

    // How the summarizer's process object is made (program, arguments);
    // tests hand in scripted processes. An empty factory restores the real one.
    using ProcessFactory = std::function<std::unique_ptr<ProcessInstance>(
        const std::string& program, const std::vector<std::string>& arguments)>;
    static void setProcessFactory(ProcessFactory factory);

    // The summarizer's path is looked up once per process; tests forget it.
    static void forgetProgramPath();
};

}  // namespace Vexaro
