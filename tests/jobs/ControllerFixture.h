#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "jobs/JobControl.h"
#include "jobs/ProcessController.h"
#include "network/NetworkFixture.h"
#include "platform/Clock.h"

namespace VexaroTest {

// A capturing protocol logger on a simulated clock that starts at a whole
// second; leaves the process-wide job state as it found it.
class ControllerTest : public NetworkTest {
  protected:
    static constexpr std::int64_t T0 = 1'700'000'000;  // seconds since 1970

    ControllerTest() {
        Vexaro::resetStopSignal();
        configure("");
    }
    void TearDown() override {
        Vexaro::resetStopSignal();
        Vexaro::ProcessController::forgetTempDirectory();
        NetworkTest::TearDown();
    }

    // Debug lines of a level, in order.
    std::vector<std::string> debugAt(int level) const {
        std::vector<std::string> out;
        for (const auto& [l, text] : debugLines()) {
            if (l == level) out.push_back(text);
        }
        return out;
    }
    // The numbers of the numbered messages, in order.
    std::vector<int> messageIds() const {
        std::vector<int> out;
        for (const NetMessage& m : messages()) out.push_back(m.id);
        return out;
    }
    // Whether some debug line contains the text.
    bool debugContains(const std::string& text) const {
        for (const auto& [l, line] : debugLines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    // The run name of the first controller line ("processController-<n>").
    std::string controllerRunName() const {
        for (const auto& [l, line] : debugLines()) {
            if (line.rfind("processController-", 0) == 0) return line.substr(0, line.find(':'));
        }
        return {};
    }

    Vexaro::Platform::SimulatedClock clock{T0 * 1000};
    Vexaro::Platform::ScopedClock useClock{clock};
};

}  // namespace VexaroTest
