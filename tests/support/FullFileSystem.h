#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace VexaroTest {

// A small tmpfs at `path` (made when missing), filled up: a file system with no
// block left, for what a full /run does. Mounted in a mount namespace of the
// calling process's own, so it goes with the process and child processes
// started afterwards see it; needs a process without threads yet and the
// right to mount (root). The reason when it cannot be had, else empty.
// removeFiller() gives the blocks back, fill() takes them again.
class FullFileSystem {
  public:
    explicit FullFileSystem(const std::string& path) : path_(path), filler_(path + "/filler") {
        ::mkdir(path.c_str(), 0700);
        if (::unshare(CLONE_NEWNS) != 0) {
            reason_ = "no mount namespace of its own (unshare: " + std::to_string(errno) +
                      "; needs root and a process without threads)";
            return;
        }
        // Nothing mounted here may reach the rest of the system.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
            reason_ = "no tmpfs can be mounted (" + std::to_string(errno) + ")";
            return;
        }
        mounted_ = true;
        if (!fill()) reason_ = "the tmpfs could not be filled";
    }

    // Gone before the test's directory is removed, so that nothing stays behind.
    ~FullFileSystem() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    FullFileSystem(const FullFileSystem&) = delete;
    FullFileSystem& operator=(const FullFileSystem&) = delete;

    const std::string& unavailable() const { return reason_; }
    void removeFiller() const { ::unlink(filler_.c_str()); }
    // Takes every block left (again, after removeFiller); false when it could not.
    bool fill() const {
        const int fd = ::open(filler_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const std::vector<char> block(4096, 'x');
        bool full = false;
        while (fd >= 0) {
            const ssize_t n = ::write(fd, block.data(), block.size());
            if (n > 0 || (n < 0 && errno == EINTR)) continue;
            full = n < 0 && errno == ENOSPC;
            break;
        }
        if (fd >= 0) ::close(fd);
        return full;
    }

  private:
    std::string path_;
    std::string filler_;
    std::string reason_;
    bool mounted_ = false;
};

}  // namespace VexaroTest
