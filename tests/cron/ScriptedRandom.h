#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/Random.h"

namespace VexaroTest {

// Hands out the values a test scripted, in order, and counts the draws; past
// the end it repeats the last value (0 when none was given).
class ScriptedRandom final : public Vexaro::Platform::RandomSource {
  public:
    ScriptedRandom() = default;
    explicit ScriptedRandom(std::vector<int> values) : values_(std::move(values)) {}

    int next() override {
        std::lock_guard<std::mutex> l(mutex_);
        const std::size_t i = drawn_++;
        if (values_.empty()) return 0;
        return i < values_.size() ? values_[i] : values_.back();
    }
    std::size_t drawn() {
        std::lock_guard<std::mutex> l(mutex_);
        return drawn_;
    }

  private:
    std::mutex mutex_;
    std::vector<int> values_;
    std::size_t drawn_ = 0;
};

}  // namespace VexaroTest
