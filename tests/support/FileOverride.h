#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace VexaroTest {

// For its life the calling thread meets permission bits even as root (the
// capabilities that pass them over are out of its effective set), as a
// service run under another user does. active() is false where that cannot be.
class ThreadWithoutFileOverride {
  public:
    ThreadWithoutFileOverride() {
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~ThreadWithoutFileOverride() {
        if (active_) ::syscall(SYS_capset, &header_, saved_);
    }
    ThreadWithoutFileOverride(const ThreadWithoutFileOverride&) = delete;
    ThreadWithoutFileOverride& operator=(const ThreadWithoutFileOverride&) = delete;
    bool active() const { return active_; }

  private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2] = {};
    bool active_ = false;
};

}  // namespace VexaroTest
