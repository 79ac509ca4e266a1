/*
 * Works out once which module the process is and where its installation and configuration
 * directories lie, and reads and writes registry values. The findings sit in one State shared by
 * the process; init fills it under its mutex, and the getters and settingsKey call init first.
 * Values without an explicit key go through settingsKey, whose answer depends on that State.
 * String reads end in readStringAt, which comes back through getStringAt for a "${name}" in a
 * value, and writes end in writeValueIn.
 */
#include "common/SystemInfo.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <iostream>
#include <map>
#include <mutex>
#include <new>

#include "common/FileUtils.h"
#include "common/InventoryOps.h"
#include "common/StringOps.h"
#include "platform/Environment.h"
#include "platform/Host.h"

namespace Vexaro {

namespace {

using Platform::Registry;

// References nest at most this deep; deeper ones stay in the text as written,
// so a value that refers to itself cannot recurse without end.
constexpr int kMaxReferenceDepth = 8;
// Lookups per top-level read: a value whose references fan out (a = "${a}${a}...")
// would otherwise take exponential time before the depth limit stops it.
constexpr int kReferenceBudget = 256;

constexpr const char* kDefaultHive = "HKEY_LOCAL_MACHINE";

thread_local std::string t_rootKey = kDefaultHive;

// The discovery and the key presence: filled once, then only read.
struct State {
    // Recursive because init holds it while its registry steps re-enter init and may lock it again
    // in settingsKey for the presence.
    std::recursive_mutex mutex;
    // ready says the discovery is finished, initialised only that it has begun. The strings below
    // are read without the lock once ready is true, so nothing but reset may change them after
    // that.
    std::atomic<bool> ready{false};
    bool initialised = false;
    std::atomic<bool> presenceReady{false};
    std::map<std::string, bool> keyPresence;
    std::string executableDir;
    std::string executableName;
    std::string moduleType;
    std::string installDir;
    std::string confDir;
};

State& state() {
    static State s;
    return s;
}

int statusNumber(Registry::Status s) {
    switch (s) {
        case Registry::Status::Ok:
            return 0;
        case Registry::Status::OutOfMemory:
            return 1;
        case Registry::Status::NotFound:
            return 2;
        case Registry::Status::WrongType:
            return 3;
    }
    return 2;
}

// dir and name with exactly one separator between them.
std::string join(std::string dir, const std::string& name) {
    FileUtils::removeTrailingSeparators(dir);
    FileUtils::addTrailingSeparator(dir);
    return dir + name;
}

// The first of the variables that is set, as a directory: with a trailing
// separator and '/' separators, and only when it exists.
std::string directoryFromEnv(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        std::string value;
        // The first name that is set decides alone: if its directory does not exist the answer is
        // empty, and later names are not tried.
        if (!SystemInfo::getEnv(name, value)) continue;
        FileUtils::addTrailingSeparator(value);
        FileUtils::normalizeSeparators(value);
        return FileUtils::fileExists(value) ? value : std::string();
    }
    return std::string();
}

}  // namespace

bool SystemInfo::getEnv(const std::string& name, std::string& out) {
    const auto value = Platform::getEnv(name);
    if (!value) return false;
    out = *value;
    return true;
}

bool SystemInfo::setRootKey(const std::string& name) {
    if (!Registry::isHive(name)) return false;
    t_rootKey = name;
    return true;
}

std::string SystemInfo::rootKey() { return t_rootKey; }

bool SystemInfo::isWow64() { return InventoryOps::isWow64(); }

int SystemInfo::getString(const std::string& name, std::string& out) {
    // One budget is passed by reference through the whole recursion, so references side by side
    // draw on the same 256 lookups.
    int budget = kReferenceBudget;
    return getStringAt(name, out, 0, budget);
}

int SystemInfo::getStringAt(const std::string& name, std::string& out, int depth, int& budget) {
    // References are looked up through here, thus under settingsKey(), even when the value holding
    // them was read from another key.
    return readStringAt(settingsKey(), name, out, depth, budget);
}

int SystemInfo::getDword(const std::string& name, unsigned long& out) {
    return readDword(settingsKey(), name, out, isWow64());
}

int SystemInfo::setString(const std::string& name, const std::string& value) {
    return writeValue(settingsKey(), name, Registry::Type::String, value, isWow64());
}

int SystemInfo::setDword(const std::string& name, unsigned long value) {
    // unsigned long has 64 bits on some platforms, so a value may exceed a DWORD; it is refused
    // before anything is written.
    if (value > 0xFFFFFFFFul) return 1;
    return writeValue(settingsKey(), name, Registry::Type::Dword, std::to_string(value), isWow64());
}

int SystemInfo::writeString(const std::string& key, const std::string& name, const std::string& value,
                            bool wow64) {
    return writeValue(key, name, Registry::Type::String, value, wow64);
}

std::string SystemInfo::settingsKey(const std::string& module) {
    // The module type must be known first. Called from within init, this returns at once and
    // moduleType may still be empty; the word then falls to "Resources" unless module names a
    // present key.
    init();
    const std::string base = std::string("SOFTWARE\\") + (isWow64() ? "Wow6432Node\\" : "") + "Vexaro\\";
    std::string envKey;
    // An existing key named here wins even over an explicit module.
    if (getEnv("VEXARO_ENV", envKey) && keyExists(envKey, isWow64())) return envKey;

    State& s = state();
    // The acquire load pairs with the release store below, so a thread that sees true also sees
    // the filled map and can read it unlocked. The presence is looked up once, under the hive of
    // the thread that gets here first.
    if (!s.presenceReady.load(std::memory_order_acquire)) {
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        if (!s.presenceReady.load(std::memory_order_relaxed)) {
            for (const char* word : {"Resources", "Client", "Server"}) {
                s.keyPresence[word] = keyExists(base + word, isWow64());
            }
            s.presenceReady.store(true, std::memory_order_release);
        }
    }
    auto present = [&s](const std::string& word) {
        // find is used because operator[] would insert a missing word into a map that other
        // threads may be reading.
        const auto it = s.keyPresence.find(word);
        return it != s.keyPresence.end() && it->second;
    };
    std::string word = (!module.empty() && present(module)) ? module : s.moduleType;
    // With module "Client" absent and moduleType "Server" present the result is
    // "SOFTWARE\Vexaro\Server"; if that is absent too, "Resources" is used without a check.
    if (!present(word)) word = "Resources";
    return base + word;
}

int SystemInfo::readString(const std::string& key, const std::string& name, std::string& out, bool) {
    int budget = kReferenceBudget;
    return readStringAt(key, name, out, 0, budget);
}

int SystemInfo::readStringAt(const std::string& key, const std::string& name, std::string& out, int depth,
                             int& budget) {
    try {
        std::string text;
        const Registry::Status status = Registry::readString(t_rootKey, key, name, text);
        if (status != Registry::Status::Ok) return statusNumber(status);
        while (!text.empty() && text.back() == '\0') text.pop_back();

        // Take "${Root}/etc" with Root = "/opt/x": p is 0 and q is 6, the name is the 4 bytes
        // between, and 7 bytes give way to 6, so the search goes on at 6.
        std::size_t p = text.find("${");
        while (p != std::string::npos && p + 3 < text.size()) {
            const std::size_t q = text.find('}', p + 2);
            if (q == std::string::npos) break;
            // A reference that is not replaced stays as written and the search goes on behind its
            // brace. This covers a failed lookup, the depth limit and a spent budget.
            std::size_t next = q + 1;
            if (depth < kMaxReferenceDepth && budget > 0) {
                --budget;
                std::string value;
                if (getStringAt(text.substr(p + 2, q - p - 2), value, depth + 1, budget) == 0) {
                    text.replace(p, q - p + 1, value);
                    // Go on after the inserted value: it is expanded already,
                    // and what followed the reference must not be skipped.
                    next = p + value.size();
                }
            }
            p = text.find("${", next);
        }
        out = std::move(text);
        return 0;
    } catch (const std::bad_alloc&) {
        return 1;
    }
}

int SystemInfo::readDword(const std::string& key, const std::string& name, unsigned long& out, bool) {
    std::uint32_t value = 0;
    const Registry::Status status = Registry::readDword(t_rootKey, key, name, value);
    if (status == Registry::Status::OutOfMemory) return 2;
    if (status != Registry::Status::Ok) return statusNumber(status);
    out = value;
    return 0;
}

int SystemInfo::writeValue(const std::string& key, const std::string& name, Registry::Type type,
                           const std::string& data, bool wow64) {
    return writeValueIn(t_rootKey, key, name, type, data, wow64);
}

int SystemInfo::writeValueIn(const std::string& hive, const std::string& key, const std::string& name,
                             Registry::Type type, const std::string& data, bool) {
    if (!Registry::isHive(hive)) return 1;
    if (!Registry::createKey(hive, key)) {
        // The caller may ask errno why.
        const int error = errno;
        std::cout << "Failed to set key \"" << key << "\"=\"" << name << "\"" << std::flush;
        errno = error;
        return 1;
    }
    return Registry::write(hive, key, name, type, data) ? 0 : 1;
}

bool SystemInfo::keyExists(const std::string& key, bool) { return Registry::keyExists(t_rootKey, key); }

int SystemInfo::getClientString(const std::string& name, std::string& out) {
    return readString(settingsKey("Client"), name, out, isWow64());
}

int SystemInfo::getServerString(const std::string& name, std::string& out) {
    return readString(settingsKey("Server"), name, out, isWow64());
}

void SystemInfo::init() {
    State& s = state();
    if (s.ready.load(std::memory_order_acquire)) return;
    // A second thread waits here until the first has finished, then leaves at initialised. The
    // working thread passes the lock on re-entry and leaves there too, with State only partly
    // filled.
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    // Set before the work: the registry steps below come back here through settingsKey.
    if (s.initialised) return;
    s.initialised = true;

    if (s.executableName.empty() && s.executableDir.empty()) findExecutable();
    // The environment comes before the registry, and that before the directory search; each step
    // fills only what is still empty. The module type is asked first because it selects which key
    // the registry steps read.
    if (s.moduleType.empty()) s.moduleType = moduleTypeFromEnv();
    if (s.installDir.empty()) s.installDir = installDirFromEnv();
    if (s.confDir.empty()) s.confDir = confDirFromEnv();
    // Runs before confDirFromRegistry because it can settle an unknown module type, which that one
    // then uses.
    if (s.installDir.empty()) s.installDir = installDirFromRegistry();
    if (s.confDir.empty()) s.confDir = confDirFromRegistry();
    if (s.confDir.empty()) {
        s.confDir = searchUpward(s.executableDir);
        if (s.confDir.empty()) s.confDir = searchUpward(FileUtils::currentDirectory());
        if (s.confDir.empty() && !s.installDir.empty()) {
            const std::string candidate = join(s.installDir, "Configuration");
            if (FileUtils::fileExists(candidate)) s.confDir = candidate;
        }
    }
    if (!s.confDir.empty() && s.installDir.empty()) {
        std::string parent = join(s.confDir, "..");
        FileUtils::canonicalPath(parent);
        s.installDir = parent;
    }
    // After this step the module type is not empty: server.conf in the configuration directory
    // means Server, anything else Client.
    if (s.moduleType.empty()) {
        s.moduleType = (!s.confDir.empty() && FileUtils::fileExists(join(s.confDir, "server.conf")))
                           ? "Server"
                           : "Client";
    }
    // A second try can succeed because the type is now known: with "/a" under Client and "/b"
    // under Server the first try had to answer empty, but now the type picks one.
    if (s.installDir.empty()) s.installDir = installDirFromRegistry();
    if (s.confDir.empty()) s.confDir = confDirFromRegistry();
    s.ready.store(true, std::memory_order_release);
}

std::string SystemInfo::moduleType() {
    init();
    return state().moduleType;
}

std::string SystemInfo::installDir() {
    init();
    return state().installDir;
}

std::string SystemInfo::confDir() {
    init();
    return state().confDir;
}

std::string SystemInfo::executableDir() {
    init();
    return state().executableDir;
}

std::string SystemInfo::executableName() {
    init();
    return state().executableName;
}

void SystemInfo::reset() {
    State& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.ready.store(false);
    s.initialised = false;
    s.presenceReady.store(false);
    s.keyPresence.clear();
    s.executableDir.clear();
    s.executableName.clear();
    s.moduleType.clear();
    s.installDir.clear();
    s.confDir.clear();
}

void SystemInfo::findExecutable() {
    const auto path = Platform::Host::executablePath();
    if (!path || path->empty()) return;
    state().executableName = FileUtils::baseName(*path);
    state().executableDir = FileUtils::parentDirectory(*path);
}

std::string SystemInfo::moduleTypeFromEnv() {
    std::string value;
    if (!getEnv("VexaroModuleType", value)) return std::string();
    StringOps::toLower(value);
    if (value == "client") return "Client";
    if (value == "server" || value == "coreserver") return "Server";
    return std::string();
}

std::string SystemInfo::installDirFromEnv() {
    return directoryFromEnv({"VexaroInstallDir", "vexaro_installdir", "installdir"});
}

std::string SystemInfo::confDirFromEnv() {
    return directoryFromEnv({"VexaroConfDir", "VexaroConfigDir", "vexaro_confdir", "vexaro_configdir",
                             "vexaro_configurationdir", "confdir", "configdir"});
}

std::string SystemInfo::searchUpward(std::string dir) {
    FileUtils::normalizeSeparators(dir);
    while (!dir.empty()) {
        std::string trimmed = dir;
        FileUtils::removeTrailingSeparators(trimmed);
        // From "/opt/x/bin" the search tries that directory, "/opt/x" and "/opt", in each
        // "Configuration" before "etc", and stops at "/".
        if (trimmed == "/") break;
        for (const char* name : {"Configuration", "etc"}) {
            const std::string candidate = join(dir, name);
            if (FileUtils::fileExists(candidate)) return candidate;
        }
        dir = FileUtils::parentDirectory(dir);
    }
    return std::string();
}

std::string SystemInfo::installDirFromRegistry() {
    State& s = state();
    std::string client, server;
    if (s.moduleType == "Client") {
        getClientString("InstallDir", client);
        return client;
    }
    if (s.moduleType == "Server") {
        getServerString("InstallDir", server);
        return server;
    }
    // With the type unknown both sides are asked. An answer from just one also settles moduleType;
    // equal answers are returned but leave it open, and different ones give an empty result.
    getClientString("InstallDir", client);
    getServerString("InstallDir", server);
    if (!client.empty() && server.empty()) {
        s.moduleType = "Client";
        return client;
    }
    if (client.empty() && !server.empty()) {
        s.moduleType = "Server";
        return server;
    }
    return client == server ? client : std::string();
}

std::string SystemInfo::confDirFromRegistry() {
    const std::string& module = state().moduleType;
    std::string client, server;
    if (module == "Client") {
        getClientString("ConfigurationDir", client);
        return client;
    }
    if (module == "Server") {
        getServerString("ConfigurationDir", server);
        return server;
    }
    // Unlike for the installation directory, a lone answer is not taken and does not settle the
    // type: a filled and an empty string differ, so the result is empty.
    getClientString("ConfigurationDir", client);
    getServerString("ConfigurationDir", server);
    return client == server ? client : std::string();
}

}  // namespace Vexaro
