#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/DOMNode.h"

namespace Vexaro {

// Who the listener serves. A request may restart the service, reconfigure it,
// start jobs and place files, so only trusted peers get a connection thread:
// this host (127.0.0.1 and the addresses of its interfaces), the addresses of
// protocol.network.server-name, and the addresses and names listed in
// protocol.network.allowed-peers ("*" serves anyone). Other 127/8 addresses
// are not trusted.
//
// Names and interfaces are looked up when the configuration changes and again,
// at most once a minute, before an unknown peer is refused, so a server whose
// address changed is not locked out. Refusals are reported at most once a
// minute per address, from a bounded table. Used by the listener thread alone.
class TrustedPeers {
  public:
    static constexpr const char* ALLOWED_PEERS_KEY = "protocol.network.allowed-peers";
    static constexpr const char* SERVER_NAME_KEY = "protocol.network.server-name";
    static constexpr std::uint32_t LOOPBACK = 0x7F000001;
    static constexpr std::int64_t LOOKUP_INTERVAL_MS = 60 * 1000;
    static constexpr std::int64_t WARNING_INTERVAL_MS = 60 * 1000;
    static constexpr std::size_t MAX_WARNED = 256;

    // What the set is made of.
    struct Sources {
        std::string serverName;
        // Entries of allowed-peers: dotted addresses, names or "*".
        std::vector<std::string> allowed;
        // Dotted addresses of this host's interfaces.
        std::vector<std::string> interfaces;
    };
    // Host name -> its IPv4 addresses (host order); empty when it has none.
    using Resolver = std::function<std::vector<std::uint32_t>(const std::string&)>;

    // The platform's resolver and the installed clock.
    TrustedPeers();
    TrustedPeers(Resolver resolver, std::function<std::int64_t()> monotonicMillis);

    // Builds the set from scratch.
    void build(const Sources& sources);
    bool contains(std::uint32_t address) const;
    bool servesAnyone() const { return anyone; }

    // The listener's question for an accepted peer: builds the set when the
    // configuration changed, and looks again (once a minute at most) before
    // it says no.
    bool admit(std::uint32_t address);
    // Whether a refusal of this address is to be reported now; remembers it.
    bool shouldWarn(std::uint32_t address);

    // The sources as configured now (server name, allowed-peers) plus the
    // interfaces.
    static Sources configuredSources();
    // Entries of a list separated by commas and blanks.
    static std::vector<std::string> splitList(const std::string& text);
    // A dotted IPv4 address (exactly four decimal parts of 0..255).
    static std::optional<std::uint32_t> parseAddress(const std::string& text);

  private:
    void rebuild();

    Resolver resolve;
    std::function<std::int64_t()> now;
    std::set<std::uint32_t> addresses;
    bool anyone = false;
    bool built = false;
    std::int64_t builtAt = 0;
    // The configuration tree the set was made from: a new one rebuilds it.
    std::shared_ptr<const DOMNode> builtFrom;
    // Address -> when its refusal was last reported.
    std::map<std::uint32_t, std::int64_t> warned;
};

}  // namespace Vexaro
