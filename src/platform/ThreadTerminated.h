#pragma once

#include <cstdint>

namespace Vexaro::Platform {

// Thrown by every blocking wait of the layer (sleepMillis, waitReadable and
// the waits built on them) once the calling thread has been asked to end
// (Thread::requestTermination, requestThreadTermination). Deliberately not
// derived from std::exception, so `catch (const std::exception&)` lets it pass.
//
// A catch-all handler must rethrow it:
//     catch (const Platform::ThreadTerminated&) { throw; }
//     catch (...) { /* report */ }
// The layer's entry wrapper catches it and ends the thread with exitCode().
class ThreadTerminated final {
public:
    explicit ThreadTerminated(std::uint32_t exitCode) noexcept : exitCode_(exitCode) {}
    // The exit code that the termination request asked for.
    std::uint32_t exitCode() const noexcept { return exitCode_; }

private:
    std::uint32_t exitCode_;
};

}  // namespace Vexaro::Platform
