#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Vexaro::Platform {

// The service's systemd unit: written to and removed from the unit directory
// (VEXARO_UNIT_DIR, else /etc/systemd/system). systemctl is run only when
// systemd manages the machine and no unit directory was given, so a test's
// directory never touches real units.
class ServiceUnit {
  public:
    static constexpr const char* FILE_NAME = "VexaroClient.service";
    static constexpr const char* UNIT_NAME = "VexaroClient";
    // Where the operator's guide (docs/operating.md) is installed.
    static constexpr const char* DOCUMENTATION = "file:/usr/share/doc/vexaro-client/operating.md";
    static constexpr const char* DEFAULT_DIR = "/etc/systemd/system";
    // TimeoutStopSec: how long the service manager lets a stop take before it
    // kills the service. Every wait of the stop is bounded; their sum, with a
    // margin, must stay within it (the core's StopBudget holds them to it).
    static constexpr int STOP_TIMEOUT_S = 300;
    // The drop-in, under the unit directory, that the operator's guide writes
    // to run the service as a user of its own (User=).
    static constexpr const char* USER_DROP_IN = "VexaroClient.service.d/user.conf";

    static std::string unitDir();
    static std::string unitPath();
    static std::string userDropInPath();
    // systemd runs and VEXARO_UNIT_DIR is unset.
    static bool managedBySystemd();

    // The unit's text for the executable at exePath.
    static std::string text(const std::string& exePath, const std::string& description);
    // Whether ExecStart= can carry this path as written: absolute, UTF-8
    // (a unit file is), without quotes, backslashes or control characters
    // (systemd refuses them in an executable's name), and without "${" or
    // "$$" (its command-line substitution rewrites them in the program's own
    // argument). '%' is doubled by execWord; blanks are kept by its quotes.
    static bool runnablePath(const std::string& exePath);
    // The path as one ExecStart word: quoted, with '%' (a specifier) doubled.
    // systemd expands no '$' in the executable's name.
    static std::string execWord(const std::string& exePath);

    // Writes the unit (temporary name, then rename); 0 or an errno value.
    static int write(const std::string& text);
    static bool exists();
    // Removes the guide's User= drop-in, then the unit: 0 or an errno value
    // (the unit stays when the drop-in cannot go). The drop-in's folder goes
    // too when nothing else is left in it. A drop-in left behind would run a
    // later install as that user again.
    static int remove();

    // Runs systemctl with the arguments and the unit's name appended; its
    // exit code, -1 when it could not run.
    static int systemctl(const std::vector<std::string>& args, bool withUnit = true);

    // The running executable's absolute path.
    static std::optional<std::string> executablePath();
    static std::string errorText(int err);
};

}  // namespace Vexaro::Platform
