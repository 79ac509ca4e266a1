#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/ProcessInstance.h"

namespace Vexaro {

// One statement of a job definition: a job-function code (0 for the header,
// whose one argument is the definition's name) and its argument words, a
// literal as "q" and its text, a variable as its slot code.
//
// Beside them a slot for a running process that the scheduler adopted for the
// statement's launcher. Definitions are shared by every job thread for the
// life of the process, so the slot is only ever changed by an atomic exchange:
// whoever puts a process in frees the one it displaces, and a launcher takes
// the process out, so no two threads ever hold the same one. The stored
// statements are const; the slot is mutable. A copy starts with an empty slot:
// only the statement that received a process owns it.
class JobStatement {
  public:
    JobStatement() = default;
    JobStatement(std::int32_t code, std::vector<std::string> arguments);
    JobStatement(const JobStatement& other);
    JobStatement(JobStatement&& other) noexcept;
    JobStatement& operator=(const JobStatement& other);
    JobStatement& operator=(JobStatement&& other) noexcept;
    // Frees a process still in the slot.
    virtual ~JobStatement();

    // Puts the process (or nothing) into the slot and frees the one it displaces.
    void putProcess(std::unique_ptr<ProcessInstance> instance) const;
    // Empties the slot; the caller owns what it held (null when nothing).
    std::unique_ptr<ProcessInstance> takeProcess() const;
    bool holdsProcess() const { return process.load() != nullptr; }

    std::int32_t code = 0;
    std::vector<std::string> arguments;

  private:
    mutable std::atomic<ProcessInstance*> process{nullptr};
};

}  // namespace Vexaro
