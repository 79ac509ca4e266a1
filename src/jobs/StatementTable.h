#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/ProcessInstance.h"
#include "cron/JobStatement.h"
#include "jobs/JobRunState.h"

namespace Vexaro {

// What each statement code of a job definition does, and the one dispatch
// table through which the interpreter reaches the job functions that other
// libraries build (launchers, server conversations, summarizing).
//
// Those libraries, or the Core, register their functions at start-up, before
// jobs run; entries may be read and written from any thread. A statement
// whose function is not registered ends its run with an ERROR that says so.
class StatementTable {
  public:
    // A launcher or server conversation. It owns the statement's adopted
    // process from the call on (null when there is none, or for a statement
    // that never passes one). A non-zero result ends the run with that value.
    using JobFunction = std::int32_t (*)(std::unique_ptr<ProcessInstance> process);
    // A statement function: works on the run's state; the interpreter
    // ignores its result. Arguments: the state, the run name, the statement,
    // the whole program (its header names the job).
    using StatementFunction = std::int32_t (*)(JobRunState& state, const std::string& runName,
                                               const JobStatement& statement,
                                               const std::vector<JobStatement>& program);

    enum class Kind {
        Nothing,            // no effect (server-side tool words, unused codes)
        Header,             // code 0: an error in the middle of a program
        Inline,             // executed by the interpreter itself
        Builtin,            // getconf, readdir, sendfiles: statement functions of this library
        JobWithProcess,     // registered job function, given the statement's process
        JobWithoutProcess,  // registered job function, always given null
        Statement,          // registered statement function (summarize)
    };

    struct Entry {
        Kind kind = Kind::Nothing;
        // The word of "Running function <word>."; null when the interpreter
        // logs none.
        const char* logWord = nullptr;
    };

    // Codes 0 to 49 are dispatched; higher ones do nothing.
    static constexpr std::int32_t CODES = 50;

    static Entry entry(std::int32_t code);

    // Registers a function for its code (null empties the entry). False, and
    // nothing changed, when the code's kind is not that of the function.
    static bool setJobFunction(std::int32_t code, JobFunction function);
    static bool setStatementFunction(std::int32_t code, StatementFunction function);
    static JobFunction jobFunction(std::int32_t code);
    static StatementFunction statementFunction(std::int32_t code);
    // Empties every entry (tests).
    static void clear();
};

}  // namespace Vexaro
