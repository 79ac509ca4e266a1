#pragma once

#include <string>
#include <vector>

namespace Vexaro {

// The description of the host the service runs on: what the hello job sends
// to the server and the protocol layer reports. Free of state; never ends the
// process, never throws, logs nothing.
class InventoryOps {
  public:
    // Never true here: the service runs as a native process.
    static bool isWow64();

    // The operating system as one lower-case word: PRETTY_NAME of os-release
    // and the kernel release, blanks made "_" (debian_gnu/linux_12_(bookworm)_6.1.0-18-amd64);
    // empty when os-release cannot be read.
    static std::string osProductName();

    // Fills the four texts; a text is overwritten only where a value was found
    // (the domain always gets one). Domain: the DNS domain when it is not
    // empty and differs from the host name; else the NIS domain when it is set
    // and differs from the host name; else "N/A". Host: vexaro_hostname, else
    // the computer name. Arch: architectureWord of uname's machine. Os:
    // osProductName, else "Linux " and the kernel release.
    static void getSystemInfo(std::string& domain, std::string& host, std::string& arch, std::string& os);

    // Appends the host's IPv4 addresses in dotted form: those its name resolves
    // to, or, when that gives only loopback addresses or nothing, those of the
    // interfaces that are up. False when there are none to give.
    static bool getLocalIpAddresses(std::vector<std::string>& addresses);

    // The server's word for a machine name: "amd64", "i386", "ia64", "alpha",
    // "mips", "powerpc", "unknown" (empty: the machine is not known), "error"
    // for anything else.
    static std::string architectureWord(const std::string& machine);
};

}  // namespace Vexaro
