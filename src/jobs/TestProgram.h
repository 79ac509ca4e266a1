#pragma once

#include <cstdint>
#include <memory>

#include "common/ProcessInstance.h"

namespace Vexaro {

// Runs the script runner on the configured script and waits for it on the
// job thread, under the launcher's own control word: 0 while the runner
// runs, 1 (or the job stop flag) stops it, 2 once the launcher is done.
// WM_DESTROY stops it too. Result 0 when the runner ended (whatever its exit
// code), was stopped, or at once while the job stop flag is set; -1 when a
// key or the program is missing, the start fails or the stop fails. A handed
// process is let go at once.
std::int32_t executeTestProgram(std::unique_ptr<ProcessInstance> process);

class TestProgram {
  public:
    static constexpr const char* SCRIPT_KEY = "TaskPilot.script";
    static constexpr std::uint32_t STOP_GRACE_MS = 1000;
};

}  // namespace Vexaro
