#pragma once

#include <atomic>

namespace Vexaro::Platform {

// What a test seam holds that fails the next few calls of one kind with an
// error, as a process out of descriptors or ports would see them: a scoped
// object arms it, each call asks it. Process-wide; one scope at a time.
class CountedFault {
public:
    void arm(int error, int count);
    void disarm();
    // The error this call fails with, or 0: the call goes on as usual.
    int take();
    // Calls failed since arm(), and those let through since.
    int failed() const { return done_.load(); }
    int passed() const { return passed_.load(); }

private:
    std::atomic<bool> armed_{false};
    std::atomic<int> error_{0};
    std::atomic<int> left_{0};
    std::atomic<int> done_{0};
    std::atomic<int> passed_{0};
};

}  // namespace Vexaro::Platform
