/*
 * Looks up and sets environment variables, picks the runtime directory and names the effective
 * user. Both runtime directory functions run the same selection afresh and keep one half of its
 * answer, so directory and source are sure to agree only while the environment and the effective
 * user stay the same between the calls.
 */
#include "platform/Environment.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace Vexaro::Platform {

std::optional<std::string> getEnv(const std::string& name) {
    if (name.empty() || name.find('=') != std::string::npos) return std::nullopt;
    if (const char* v = std::getenv(name.c_str())) return std::string(v);
    // Among names that differ only in case the first in environ wins: with Path=/a before PATH=/b,
    // asking for path gives /a.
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

std::string chosenRuntimeDir(RuntimeDirSource& source) {
    std::string dir;
    // A variable set to nothing counts as unset, so the choice moves on.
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
    // Trailing slashes are gone by now, but a lone / stays: /srv/x// became /srv/x.
    return dir;
}

}  // namespace

std::string runtimeDir() {
    RuntimeDirSource source{};
    return chosenRuntimeDir(source);
}

RuntimeDirSource runtimeDirSource() {
    RuntimeDirSource source{};
    chosenRuntimeDir(source);
    return source;
}

std::string userName() {
    const uid_t uid = ::geteuid();
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr && found->pw_name[0] != '\0') {
        // The name lies in buffer, so it is copied into the result before buffer goes.
        return found->pw_name;
    }
    return std::to_string(uid);
}

}  // namespace Vexaro::Platform
