/*
 * Holds the process-wide stop flag and the launchers' control words, and makes the numbered run
 * names. signalStop and resetStopSignal change flag and words together, one atomic store after
 * another, so a reader may briefly see a mixture.
 */
#include "jobs/JobControl.h"

#include "network/Protocol.h"
#include "network/ProtocolLog.h"

namespace Vexaro {

std::atomic<bool> jobStopFlag{false};
std::array<std::atomic<std::int32_t>, LAUNCHER_WORDS> launcherControl = {
    CONTROL_IDLE, CONTROL_IDLE, CONTROL_IDLE, CONTROL_IDLE, CONTROL_IDLE, CONTROL_IDLE,
    CONTROL_IDLE, CONTROL_IDLE, CONTROL_IDLE, CONTROL_IDLE, CONTROL_IDLE, CONTROL_IDLE,
};
std::atomic<std::uint32_t> jobRunCounter{0};

void signalStop() {
    jobStopFlag.store(true);
    for (auto& word : launcherControl) word.store(CONTROL_STOP);
    ProtocolLog::debug(1, "Got signal to stop.");
}

void resetStopSignal() {
    jobStopFlag.store(false);
    for (auto& word : launcherControl) word.store(CONTROL_IDLE);
}

// A failed exchange reloads current, and the next value is computed anew, so two threads cannot
// take the same step of the counter. After 4294967294 comes 1.
std::string makeRunName(const std::string& base, std::atomic<std::uint32_t>* counter) {
    std::uint32_t current = counter->load();
    std::uint32_t next = 0;
    do {
        next = current + 1;
        if (next == 0xFFFFFFFFu) next = 1;
    } while (!counter->compare_exchange_weak(current, next));
    return base + "-" + std::to_string(next);
}

// The word is checked once, on the first call; being static, it keeps the returned pointer valid
// afterwards.
const char* helloRequestWord() {
    static const std::string word = Protocol::checkType("HEL_WLD3_REQ_");
    return word.c_str();
}

}  // namespace Vexaro
