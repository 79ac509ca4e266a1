#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/ProcessInstance.h"

namespace Vexaro {

// The licence-server pollers: each starts its sibling once from the bin
// directory, waits for it in place on the job thread (looking every 100 ms,
// taking one message off the thread's queue each time), stops it on
// WM_DESTROY, and turns its exit code into a log entry and a result: 0 when
// it ended with 0, when it was stopped on request, or at once while the job
// stop flag is set; -1 on every failure. A handed process is let go at once
// (the process itself runs on).
std::int32_t executeSeatProbe(std::unique_ptr<ProcessInstance> process);
std::int32_t executeKeyServerReader(std::unique_ptr<ProcessInstance> process);

class LicencePollers {
  public:
    static constexpr const char* SEATPROBE_OFFSET_KEY = "jobs.SeatProbe.offset";
    // The sibling's polite stop, then its termination after this long.
    static constexpr std::uint32_t STOP_GRACE_MS = 1000;

    // What a SeatProbe exit code means; "Unknown" for a code it does not
    // define. 0 is success and has no text.
    static std::string seatProbeExitText(std::uint32_t code);
    // SeatProbe's arguments: "-o" and the configured offset's duration text,
    // rebuilt from its value (P90M gives P1H30M); none when the offset
    // cannot be read.
    static std::vector<std::string> seatProbeArguments();
};

}  // namespace Vexaro
