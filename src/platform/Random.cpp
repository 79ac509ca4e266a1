#include "platform/Random.h"

#include <atomic>

namespace Vexaro::Platform {

namespace {

// A linear congruential generator whose 15-bit output has the range the
// callers take modulo their spread; lock-free so that any thread may draw.
class Generator final : public RandomSource {
  public:
    int next() override {
        std::uint32_t seen = state_.load(std::memory_order_relaxed);
        std::uint32_t now;
        do {
            now = seen * 1103515245u + 12345u;
        } while (!state_.compare_exchange_weak(seen, now, std::memory_order_relaxed));
        return static_cast<int>((now >> 16) & MAX);
    }
    void seed(std::uint32_t s) { state_.store(s, std::memory_order_relaxed); }

  private:
    std::atomic<std::uint32_t> state_{1};
};

Generator& generator() {
    static Generator instance;
    return instance;
}

std::atomic<RandomSource*> installed{nullptr};

}  // namespace

int randomNumber() {
    RandomSource* s = installed.load(std::memory_order_acquire);
    const int v = s != nullptr ? s->next() : generator().next();
    return v & RandomSource::MAX;
}

void seedRandom(std::uint32_t seed) { generator().seed(seed); }

RandomSource* installRandomSource(RandomSource* source) {
    return installed.exchange(source, std::memory_order_acq_rel);
}

}  // namespace Vexaro::Platform
