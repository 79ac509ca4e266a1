/*
 * Describes the host in the words the server expects: architecture, system name, host name, domain
 * and IPv4 addresses. The raw values come from Platform::Host, mostly as optionals, and the code
 * here picks among them, falls back and rewrites. getSystemInfo draws on architectureWord and
 * osProductName; getLocalIpAddresses works on its own.
 */
#include "common/InventoryOps.h"

#include <algorithm>

#include "common/StringOps.h"
#include "common/SystemInfo.h"
#include "platform/Host.h"

namespace Vexaro {

namespace {

using Platform::Host;

// The processor architecture numbers the server's words were defined by.
constexpr int kArchIntel = 0;
constexpr int kArchMips = 1;
constexpr int kArchAlpha = 2;
constexpr int kArchPowerPc = 3;
constexpr int kArchIa64 = 6;
constexpr int kArchAmd64 = 9;
constexpr int kArchUnknown = 0xFFFF;
// Has no case in architectureWordOf and so ends as "error": "aarch64" gives -1, then "error".
constexpr int kArchOther = -1;

int architectureNumber(const std::string& machine) {
    if (machine.empty()) return kArchUnknown;
    if (machine == "x86_64" || machine == "amd64") return kArchAmd64;
    // Matches i386 to i686. The length is tested first, so the index reads stay inside the text.
    if (machine.size() == 4 && machine[0] == 'i' && machine[1] >= '3' && machine[1] <= '6' &&
        machine.compare(2, 2, "86") == 0) {
        return kArchIntel;
    }
    if (machine == "ia64") return kArchIa64;
    if (machine == "alpha") return kArchAlpha;
    if (machine == "mips" || machine == "mipsel") return kArchMips;
    if (machine == "ppc" || machine == "powerpc") return kArchPowerPc;
    return kArchOther;
}

// The case numbers are the kArch values above; a changed constant needs its case changed too.
const char* architectureWordOf(int number) {
    switch (number) {
        case 0:
            return "i386";
        case 1:
            return "mips";
        case 2:
            return "alpha";
        case 3:
            return "powerpc";
        case 6:
            return "ia64";
        case 9:
            return "amd64";
        case 10:
            return "ia32_on_win64";
        case 0xFFFF:
            return "unknown";
        default:
            return "error";
    }
}

bool isLoopback(const std::string& address) { return address.rfind("127.", 0) == 0; }

}  // namespace

bool InventoryOps::isWow64() { return false; }

std::string InventoryOps::osProductName() {
    auto name = Host::osPrettyName();
    // Returns before the kernel release is looked at: an empty result tells getSystemInfo to use
    // its own fallback.
    if (!name || name->empty()) return std::string();
    std::string text = *name;
    if (const auto release = Host::kernelRelease(); release && !release->empty()) text += " " + *release;
    // Runs after the release was appended, so the blank that joins the two parts becomes "_" as
    // well.
    StringOps::replaceAll(text, " ", "_");
    StringOps::toLower(text);
    return text;
}

std::string InventoryOps::architectureWord(const std::string& machine) {
    return architectureWordOf(architectureNumber(machine));
}

void InventoryOps::getSystemInfo(std::string& domain, std::string& host, std::string& arch, std::string& os) {
    arch = architectureWord(Host::machine().value_or(std::string()));

    os = osProductName();
    // The fallback keeps its capital and its blank, as in "Linux 6.1.0", unlike the text of
    // osProductName.
    if (os.empty()) {
        if (const auto release = Host::kernelRelease(); release && !release->empty())
            os = "Linux " + *release;
    }

    // The host name has to be settled before the domain, which is compared with it below.
    if (!SystemInfo::getEnv("vexaro_hostname", host)) {
        if (const auto name = Host::computerName()) host = *name;
    }

    if (const auto dns = Host::dnsDomainName()) domain = *dns;
    if (!domain.empty() && domain != host) return;
    // Set first, so that it stands when the NIS domain is missing, empty, "(none)" or just the
    // host name again.
    domain = "N/A";
    // Debian answers "(none)" when no NIS domain is set.
    const auto workgroup = Host::workgroupName();
    if (workgroup && !workgroup->empty() && *workgroup != "(none)" && *workgroup != host) domain = *workgroup;
}

bool InventoryOps::getLocalIpAddresses(std::vector<std::string>& addresses) {
    const auto name = Host::computerName();
    std::vector<std::string> found;
    if (name) {
        if (auto resolved = Host::resolveIpv4(*name)) found = std::move(*resolved);
    }
    // Debian maps the host name to 127.0.1.1: no address another host could reach.
    if (std::all_of(found.begin(), found.end(), isLoopback)) {
        // An empty list gets here too, since all_of is true when there is nothing to test.
        std::vector<std::string> up = Host::interfaceIpv4Addresses();
        // With no interface address, loopback addresses found by name stay and are returned.
        if (!up.empty()) found = std::move(up);
    }
    if (found.empty()) return false;
    // Entries the caller already had are kept; on a false return the list is untouched.
    addresses.insert(addresses.end(), found.begin(), found.end());
    return true;
}

}  // namespace Vexaro
