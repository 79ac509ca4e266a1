#pragma once

#include <cstdint>
#include <list>

#include "cron/JobSpec.h"

namespace VexaroTest {

// A job of any kind that never runs anything: for the scheduling arithmetic
// and for the store's handling of kinds.
class StubJob : public Vexaro::JobSpec {
  public:
    explicit StubJob(std::int32_t jobKind = 0) { kind = jobKind; }

    std::int32_t run() override { return 0; }
    std::int32_t start() override { return 0; }
    std::list<Vexaro::KilledInstance> kill(std::uint32_t) override { return {}; }
    void checkTimeouts() override {}
    std::int32_t collectFinished(std::list<Vexaro::EndedInstance>&) override { return 0; }
    bool hasInstances() override { return false; }
    std::int32_t countRunning() override { return 0; }
    void takeInstances(Vexaro::JobSpec&) override {}
};

}  // namespace VexaroTest
