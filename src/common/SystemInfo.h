#pragma once

#include <string>

#include "platform/Registry.h"

namespace Vexaro {

// Environment variables and the registry values of the module's settings key,
// and, once per process, which module this process is and where its
// installation and configuration directories are. Nothing here logs or throws.
//
// Registry reads answer 0 ok, 1 out of memory, 2 key or value missing or
// unreadable, 3 another type; writes 0 ok, 1 failed. A read that fails leaves
// its output untouched, so callers preset defaults.
class SystemInfo {
  public:
    // Exact name first, then one that ignores case. Set (even to an empty
    // text): true and out = the value; unset: false, out untouched.
    static bool getEnv(const std::string& name, std::string& out);

    // Selects the hive ("HKEY_LOCAL_MACHINE", "HKEY_CLASSES_ROOT",
    // "HKEY_CURRENT_CONFIG", "HKEY_CURRENT_USER", "HKEY_USERS", exact) for the
    // calling thread's later registry calls; other threads keep theirs. Any
    // other name: false, nothing changed. Every thread starts with HKEY_LOCAL_MACHINE.
    static bool setRootKey(const std::string& name);
    static std::string rootKey();

    // Never true here: there is no 32-bit view of the registry.
    static bool isWow64();

    // Values under the settings key of the module type. String values may
    // refer to other values as "${name}" (REG_EXPAND_SZ is not expanded and a
    // multi-string keeps the NULs between its strings).
    static int getString(const std::string& name, std::string& out);
    static int getDword(const std::string& name, unsigned long& out);
    // The key is created when missing. A DWORD above 4294967295 is refused (1).
    // A failed write (1) leaves errno saying why.
    static int setString(const std::string& name, const std::string& value);
    static int setDword(const std::string& name, unsigned long value);
    // A string value at an explicit key path under the calling thread's hive.
    static int writeString(const std::string& key, const std::string& name, const std::string& value,
                           bool wow64);

    // The settings key: the key named by VEXARO_ENV when that key exists;
    // otherwise "SOFTWARE\Vexaro\" and the module word ("Client", "Server",
    // or "Resources" when the module's key did not exist at the first call).
    // An empty module word stands for the module type.
    static std::string settingsKey(const std::string& module = std::string());

    // The lower layer of the reads and writes above, at an explicit key path.
    static int readString(const std::string& key, const std::string& name, std::string& out, bool wow64);
    static int readDword(const std::string& key, const std::string& name, unsigned long& out, bool wow64);
    // A key that cannot be created prints "Failed to set key "<key>"="<name>""
    // on standard output.
    static int writeValue(const std::string& key, const std::string& name, Platform::Registry::Type type,
                          const std::string& data, bool wow64);
    // The same under an explicit hive, whatever the calling thread selected:
    // for a value that lives under another root than the settings.
    static int writeValueIn(const std::string& hive, const std::string& key, const std::string& name,
                            Platform::Registry::Type type, const std::string& data, bool wow64);
    static bool keyExists(const std::string& key, bool wow64);

    // The discovery, once per process (later calls return at once).
    static void init();
    // What the discovery found; each call runs init() first.
    static std::string moduleType();
    static std::string installDir();
    static std::string confDir();
    static std::string executableDir();
    static std::string executableName();

    // The first directory from dir upwards that holds "Configuration" or "etc"
    // (that subdirectory, joined with one separator); empty when none does.
    // The file-system root is not searched: its etc is the system's own.
    static std::string searchUpward(std::string dir);

    // Forgets the discovery and the key presence, so that the next call runs
    // them again. Tests only: no other thread may use SystemInfo meanwhile.
    static void reset();

  private:
    static int getStringAt(const std::string& name, std::string& out, int depth, int& budget);
    static int readStringAt(const std::string& key, const std::string& name, std::string& out, int depth,
                            int& budget);
    static int getClientString(const std::string& name, std::string& out);
    static int getServerString(const std::string& name, std::string& out);
    static void findExecutable();
    static std::string moduleTypeFromEnv();
    static std::string installDirFromEnv();
    static std::string confDirFromEnv();
    static std::string installDirFromRegistry();
    static std::string confDirFromRegistry();
};

}  // namespace Vexaro
