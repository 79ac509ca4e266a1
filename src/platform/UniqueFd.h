#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace Vexaro::Platform {

// Owns one descriptor (or none, -1) and closes it when it goes away.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Hands the descriptor over without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes what is held, ignoring the result, and takes fd.
    void reset(int fd = -1) noexcept {
        const int old = std::exchange(fd_, fd);
        if (old >= 0) ::close(old);
    }
    // Closes now: 0, or close(2)'s errno (a write error may show only here).
    // The descriptor is gone either way; 0 when none was held.
    int close() noexcept {
        const int fd = release();
        if (fd < 0 || ::close(fd) == 0) return 0;
        return errno;
    }

  private:
    int fd_ = -1;
};

}  // namespace Vexaro::Platform
