#include "platform/Environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <strings.h>

extern char** environ;

namespace Vexaro::Platform {

std::optional<std::string> getEnv(const std::string& name) {
    if (name.empty() || name.find('=') != std::string::npos) return std::nullopt;
    if (const char* v = std::getenv(name.c_str())) return std::string(v);
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (!eq) continue;
        const std::size_t len = static_cast<std::size_t>(eq - *e);
        if (len == name.size() && strncasecmp(*e, name.c_str(), len) == 0) return std::string(eq + 1);
    }
    return std::nullopt;
}

bool setEnv(const std::string& name, const std::string& value) {
    return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

namespace {

bool makeDirs(const std::string& path, mode_t mode) {
    if (path.empty()) return false;
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The directories made (or found) since the process started or since a use
// found one gone: made once, not again for every lock taken.
std::mutex madeMutex;
std::set<std::string>& madeDirs() {
    // Never destroyed: a thread still taking a lock at exit finds it intact.
    static union Holder {
        std::set<std::string> dirs;
        Holder() : dirs() {}
        ~Holder() {}
    } holder;
    return holder.dirs;
}

// 0 once the directory is there, else why it could not be made.
int ensureDir(const std::string& dir) {
    std::lock_guard lk(madeMutex);
    if (madeDirs().count(dir) != 0) return 0;
    errno = 0;
    if (!makeDirs(dir, 0700)) return errno != 0 ? errno : ENOTDIR;
    madeDirs().insert(dir);
    return 0;
}

std::string chosenRuntimeDir(RuntimeDirSource& source) {
    std::string dir;
    if (auto v = getEnv("VEXARO_RUNTIME_DIR"); v && !v->empty()) {
        source = RuntimeDirSource::Variable;
        dir = *v;
    } else if (::geteuid() == 0) {
        source = RuntimeDirSource::RootDefault;
        dir = "/run/vexaro";
    } else if (auto x = getEnv("XDG_RUNTIME_DIR"); x && !x->empty()) {
        source = RuntimeDirSource::XdgRuntimeDir;
        dir = *x + "/vexaro";
    } else {
        source = RuntimeDirSource::UserDefault;
        dir = "/tmp/vexaro-" + std::to_string(::geteuid());
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

}  // namespace

void runtimeDirGone() {
    std::lock_guard lk(madeMutex);
    madeDirs().clear();
}

std::string runtimeDir(int& error) {
    RuntimeDirSource source{};
    const std::string dir = chosenRuntimeDir(source);
    error = ensureDir(dir);
    return dir;
}

std::string runtimeDir() {
    int ignored = 0;
    return runtimeDir(ignored);
}

RuntimeDirSource runtimeDirSource() {
    RuntimeDirSource source{};
    chosenRuntimeDir(source);
    return source;
}

std::string runtimeSubdir(const std::string& name) {
    const std::string dir = runtimeDir() + "/" + name;
    if (const int error = ensureDir(dir); error != 0) {
        errno = error;
        return {};
    }
    return dir;
}

}  // namespace Vexaro::Platform
