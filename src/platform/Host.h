#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Vexaro::Platform {

// Queries about the host behind the host description. None of them ends the
// process or throws; nullopt (or an empty list) when the system cannot tell.
// Every text is whole: a name the system truncated is still terminated.
class Host {
  public:
    // gethostname(), as `hostname` prints it.
    static std::optional<std::string> computerName();

    // The DNS domain of the host's canonical name (the part after its first
    // dot, without a trailing dot); empty when the name has none.
    static std::optional<std::string> dnsDomainName();

    // getdomainname() as it is: Debian gives "(none)" when it is not set.
    static std::optional<std::string> workgroupName();

    // uname's machine ("x86_64", "i686", "aarch64", ...) and kernel release.
    static std::optional<std::string> machine();
    static std::optional<std::string> kernelRelease();

    // PRETTY_NAME of /etc/os-release, else of /usr/lib/os-release; "Linux" when
    // the file has no PRETTY_NAME. nullopt when neither file can be read.
    static std::optional<std::string> osPrettyName();
    // PRETTY_NAME of an os-release text (shell-style quoting and escapes undone).
    static std::optional<std::string> prettyNameOf(const std::string& osReleaseText);

    // The dotted IPv4 addresses the name resolves to, in resolver order, each once.
    static std::optional<std::vector<std::string>> resolveIpv4(const std::string& hostName);
    // The IPv4 addresses of the interfaces that are up, loopback left out,
    // sorted by interface index.
    static std::vector<std::string> interfaceIpv4Addresses();

    // Network hardware addresses, sorted by interface index; loopback and
    // all-zero addresses left out. nullopt when the interfaces cannot be read.
    static std::optional<std::vector<std::vector<std::uint8_t>>> hardwareAddresses();

    // The running program's absolute path (/proc/self/exe).
    static std::optional<std::string> executablePath();
};

}  // namespace Vexaro::Platform
