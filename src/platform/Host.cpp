#include "platform/Host.h"

#include "platform/NameResolver.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <limits.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace Vexaro::Platform {

namespace {

// Frees the whole chain from its head, so only the head may be owned; the loops walk it with plain
// pointers that must not outlive the list.
struct IfAddrsDeleter {
    void operator()(ifaddrs* p) const { ::freeifaddrs(p); }
};
using IfAddrsList = std::unique_ptr<ifaddrs, IfAddrsDeleter>;

struct AddrInfoDeleter {
    void operator()(addrinfo* p) const { ::freeaddrinfo(p); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// A failed call and a host without interfaces both come back as a null pointer, which callers can
// loop over without a check.
IfAddrsList interfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return IfAddrsList();
    return IfAddrsList(list);
}

std::optional<utsname> unameInfo() {
    utsname u{};
    if (::uname(&u) != 0) return std::nullopt;
    return u;
}

// A field of utsname, whatever the kernel left in it: always terminated.
std::string fieldText(const char* field, std::size_t size) {
    return std::string(field, ::strnlen(field, size));
}

std::optional<std::string> readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    // An empty file gives an empty string rather than nullopt: streaming nothing sets the fail bit
    // on s, but str() still works.
    s << in.rdbuf();
    return s.str();
}

std::string ipv4Text(const in_addr& a) {
    char buf[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &a, buf, sizeof buf)) return std::string();
    return std::string(buf);
}

}  // namespace

std::optional<std::string> Host::computerName() {
    // Room for the longest name, its terminator and one spare byte. gethostname is told of one
    // byte less, so the last byte stays ours for the terminator even if a name was cut.
    char buf[HOST_NAME_MAX + 2] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    buf[sizeof buf - 1] = '\0';
    if (buf[0] == '\0') return std::nullopt;
    return std::string(buf);
}

std::optional<std::string> Host::dnsDomainName() {
    const auto host = computerName();
    if (!host) return std::nullopt;
    // Starting from the host's own name means that a failed lookup can still yield a domain when
    // that name is a full one.
    std::string canonical = *host;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host->c_str(), nullptr, &hints, &res) == 0) {
        AddrInfoList list(res);
        if (list && list->ai_canonname && list->ai_canonname[0] != '\0') {
            const std::string name = list->ai_canonname;
            // The canonical name is often the short name (/etc/hosts); the host's own name may be longer.
            if (name.find('.') != std::string::npos || canonical.find('.') == std::string::npos)
                canonical = name;
        }
    }
    while (!canonical.empty() && canonical.back() == '.') canonical.pop_back();
    // "srv.example.org" has its first dot at 3 and gives "example.org". Trailing dots are gone by
    // now, so "srv." counts as having no domain.
    const std::size_t dot = canonical.find('.');
    return dot == std::string::npos ? std::string() : canonical.substr(dot + 1);
}

std::optional<std::string> Host::workgroupName() {
    char buf[HOST_NAME_MAX + 2] = {};
    if (::getdomainname(buf, sizeof buf - 1) != 0) return std::nullopt;
    buf[sizeof buf - 1] = '\0';
    return std::string(buf);
}

std::optional<std::string> Host::machine() {
    const auto u = unameInfo();
    if (!u) return std::nullopt;
    return fieldText(u->machine, sizeof u->machine);
}

std::optional<std::string> Host::kernelRelease() {
    const auto u = unameInfo();
    if (!u) return std::nullopt;
    return fieldText(u->release, sizeof u->release);
}

std::optional<std::string> Host::osPrettyName() {
    // The first file that opens decides, even if it has no PRETTY_NAME; the second is tried only
    // when the first cannot be opened.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        if (auto text = readFile(path)) return prettyNameOf(*text).value_or("Linux");
    }
    return std::nullopt;
}

std::optional<std::string> Host::prettyNameOf(const std::string& osReleaseText) {
    std::optional<std::string> result;
    std::istringstream lines(osReleaseText);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::size_t b = line.find_first_not_of(" \t");
        // 12 is the length of "PRETTY_NAME=". The comparison starts at the first non-blank
        // character, so indented assignments count and commented-out ones do not.
        if (b == std::string::npos || line.compare(b, 12, "PRETTY_NAME=") != 0) continue;
        const std::string raw = line.substr(b + 12);
        std::string value;
        // Holds the quote character that is currently open, 0 outside quotes. For "A \"B\"" # x
        // the escaped quotes are kept, the last quote closes the text, and the blank after it ends
        // the value: A "B".
        char quote = 0;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            const char c = raw[i];
            if (quote == 0 && (c == '"' || c == '\'')) {
                quote = c;
            } else if (quote != 0 && c == quote) {
                quote = 0;
            } else if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
                // Advancing i here keeps the escaped character from being read as a quote, blank
                // or comment sign. Inside single quotes a backslash is ordinary text, as is one at
                // the very end of the line.
                value += raw[++i];
            } else if (quote == 0 && (c == ' ' || c == '\t' || c == '#')) {
                break;
            } else {
                value += c;
            }
        }
        result = value;  // the last assignment wins, as in the shell
    }
    return result;
}

std::optional<std::vector<std::string>> Host::resolveIpv4(const std::string& hostName) {
    if (const NameResolver standIn = installedNameResolver(); standIn && !hostName.empty() && !isDottedAddress(hostName)) {
        const auto found = standIn(hostName);
        if (!found || found->empty()) return std::nullopt;
        std::vector<std::string> out;
        for (const std::uint32_t a : *found) {
            in_addr address{};
            address.s_addr = htonl(a);
            const std::string text = ipv4Text(address);
            if (!text.empty() && std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
        }
        return out;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a fixed socket type getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (hostName.empty() || ::getaddrinfo(hostName.c_str(), nullptr, &hints, &res) != 0) return std::nullopt;
    AddrInfoList list(res);
    std::vector<std::string> out;
    for (const addrinfo* a = list.get(); a; a = a->ai_next) {
        if (a->ai_family != AF_INET || !a->ai_addr) continue;
        const std::string text = ipv4Text(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
        if (!text.empty() && std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
    }
    return out;
}

std::vector<std::string> Host::interfaceIpv4Addresses() {
    std::vector<std::pair<unsigned, std::string>> found;
    const IfAddrsList list = interfaces();
    for (const ifaddrs* i = list.get(); i; i = i->ifa_next) {
        // An interface without an address is listed with a null ifa_addr, so this test must come
        // before the family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        const std::string text = ipv4Text(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr);
        if (text.empty()) continue;
        found.emplace_back(::if_nametoindex(i->ifa_name), text);
    }
    // Only the index is compared, and the sort is stable, so several addresses of one interface
    // keep the order the system gave them.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (const auto& f : found) {
        if (std::find(out.begin(), out.end(), f.second) == out.end()) out.push_back(f.second);
    }
    return out;
}

std::optional<std::vector<std::vector<std::uint8_t>>> Host::hardwareAddresses() {
    ifaddrs* raw = nullptr;
    // Called directly rather than through interfaces(), whose null result could not tell a failed
    // call from an empty list.
    if (::getifaddrs(&raw) != 0) return std::nullopt;
    const IfAddrsList list(raw);
    std::vector<std::pair<int, std::vector<std::uint8_t>>> found;
    for (const ifaddrs* i = list.get(); i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET || (i->ifa_flags & IFF_LOOPBACK)) continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
        // The reported length may exceed the 8 bytes sll_addr holds, as with InfiniBand's 20-byte
        // addresses; the copy stops at the array's end.
        const std::size_t len = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
        std::vector<std::uint8_t> address(ll->sll_addr, ll->sll_addr + len);
        // Also true for an empty range, so interfaces with a zero-length address are dropped here
        // too.
        if (std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0; })) continue;
        found.emplace_back(ll->sll_ifindex, std::move(address));
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::vector<std::uint8_t>> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

std::optional<std::string> Host::executablePath() {
    std::string buf(PATH_MAX, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        // readlink neither terminates the text nor reports truncation. A result that fills the
        // buffer exactly may have been cut, so it is read again with twice the room.
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

}  // namespace Vexaro::Platform
