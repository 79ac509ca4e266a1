/*
 * Keeps the process id of a lock's holder in a small text file whose name is the lock file's plus
 * ".pid". Recording writes a temporary file and renames it over the old record, so a reader finds
 * a complete number or none. Reading turns anything that is not a positive number into nullopt.
 */
#include "platform/LockHolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/NamedMutex.h"
#include "platform/RuntimeTree.h"
#include "platform/UniqueFd.h"

namespace Vexaro::Platform {

std::string LockHolder::lockPath(const std::string& name) {
    return RuntimeTree::pathOf(RuntimeTree::Folder::Lock) + "/" + NamedMutex::fileName(name);
}

std::string LockHolder::pidPath(const std::string& name) { return lockPath(name) + ".pid"; }

bool LockHolder::record(const std::string& name) {
    if (!RuntimeTree::folder(RuntimeTree::Folder::Lock, RuntimeTree::USE).usable()) return false;
    const std::string path = pidPath(name);
    const std::string temp = path + ".tmp";
    const std::string text = std::to_string(static_cast<long>(::getpid())) + "\n";
    const auto unrecorded = [&] {
        ::unlink(temp.c_str());
        // An old holder's record would name the wrong process; a removal
        // needs no room, so even a full file system keeps no such record.
        ::unlink(path.c_str());
        return false;
    };
    {
        UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!fd.valid()) return unrecorded();
        // A short write counts as failure: "47" left of "4711" would name another process.
        if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return unrecorded();
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) return unrecorded();
    return true;
}

std::optional<long> LockHolder::recorded(const std::string& name) {
    // O_NONBLOCK keeps the open from waiting for a writer should the path be a FIFO.
    UniqueFd fd(::open(pidPath(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) return std::nullopt;
    // One byte less is read than the buffer holds, so strtol always meets a terminating zero.
    char buffer[32] = {};
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
    if (n <= 0) return std::nullopt;
    char* end = nullptr;
    const long pid = std::strtol(buffer, &end, 10);
    // Zero and negative values are refused because calls such as kill() take them as process
    // groups.
    if (pid <= 0 || end == buffer) return std::nullopt;
    return pid;
}

}  // namespace Vexaro::Platform
