#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/DOMNode.h"
#include "platform/Thread.h"

namespace Vexaro {

// Who the listener serves. A request may restart the service, reconfigure it,
// start jobs and place files, so only trusted peers get a connection thread:
// this host (all of 127.0.0.0/8 and the addresses of its interfaces), the
// addresses of protocol.network.server-name, and the addresses and names
// listed in protocol.network.allowed-peers ("*" serves anyone). Any local
// process may bind any 127/8 source address, and could use 127.0.0.1 anyway.
//
// The set is built once, names included, before the listener accepts. After
// that no lookup runs on the listener's thread: a peer not in the set is
// refused at once and wakes a refresher (a thread of its own, at most once a
// minute, one at a time) whose result replaces the set whole, so a server
// whose address changed is served again soon and a hanging name server holds
// up nobody. A changed configuration wakes the refresher too. Refusals are
// reported at most once a minute per address, from a bounded table, and at
// most MAX_WARNINGS_PER_MINUTE of them a minute in all: the rest are counted
// and reported in one line when the minute is over, so that refusals from many
// addresses cannot flood the log. Used by the listener thread alone; the
// refresher shares only the set.
class TrustedPeers {
  public:
    static constexpr const char* ALLOWED_PEERS_KEY = "protocol.network.allowed-peers";
    static constexpr const char* SERVER_NAME_KEY = "protocol.network.server-name";
    static constexpr std::uint32_t LOOPBACK = 0x7F000001;
    static constexpr std::int64_t LOOKUP_INTERVAL_MS = 60 * 1000;
    static constexpr std::int64_t WARNING_INTERVAL_MS = 60 * 1000;
    static constexpr std::size_t MAX_WARNED = 256;
    static constexpr std::uint32_t MAX_WARNINGS_PER_MINUTE = 10;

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
    bool servesAnyone() const;

    // The listener's question for an accepted peer; never looks a name up.
    // Builds the set on first use; a configuration change or a refusal (at
    // most once a minute) starts a refresh in the background.
    bool admit(std::uint32_t address);
    // Builds the set from the configuration now, on the calling thread.
    void buildNow();
    // Refreshes started so far (tests).
    std::uint32_t refreshes() const { return refreshCount; }
    // Waits until no refresh runs (tests): false when time ran out.
    bool waitRefreshed(std::int64_t timeoutMs);
    // Whether a refusal of this address is to be reported now; remembers it.
    // One held back by the bound for all addresses is counted instead.
    bool shouldWarn(std::uint32_t address);
    // The refusals held back once their minute is over (0: none, or not yet);
    // the count starts again.
    std::uint32_t takeHeldBack();
    // Milliseconds until takeHeldBack has a count to give; -1 when none is held back.
    std::int64_t heldBackDueIn() const;

    // 127.0.0.0/8 but for what a test marked untrusted.
    static bool isThisHost(std::uint32_t address);
    // Tests: 127/8 addresses for which the predicate holds are strangers for
    // the scope's life, unless the set lists them (127.0.0.1 it always does).
    class ScopedUntrusted {
      public:
        explicit ScopedUntrusted(std::function<bool(std::uint32_t)> untrusted);
        ~ScopedUntrusted();
        ScopedUntrusted(const ScopedUntrusted&) = delete;
        ScopedUntrusted& operator=(const ScopedUntrusted&) = delete;

      private:
        std::function<bool(std::uint32_t)> previous;
    };

    // The sources as configured now (server name, allowed-peers) plus the
    // interfaces.
    static Sources configuredSources();
    // Entries of a list separated by commas and blanks.
    static std::vector<std::string> splitList(const std::string& text);
    // A dotted IPv4 address (exactly four decimal parts of 0..255).
    static std::optional<std::uint32_t> parseAddress(const std::string& text);

    ~TrustedPeers();
    TrustedPeers(const TrustedPeers&) = delete;
    TrustedPeers& operator=(const TrustedPeers&) = delete;

  private:
    struct Set {
        std::set<std::uint32_t> addresses;
        bool anyone = false;
    };
    // What the refresher shares with the listener; it outlives both.
    struct Shared {
        std::mutex mutex;
        std::shared_ptr<const Set> set;
        bool refreshing = false;
    };
    static std::shared_ptr<const Set> makeSet(const Sources& sources, const Resolver& resolve);
    std::shared_ptr<const Set> currentSet() const;
    void startRefresh();
    // Adds an address to the bounded table of reported ones.
    void remember(std::uint32_t address, std::int64_t t);
    // Ends the bound's minute once it is over.
    void rollMinute(std::int64_t t);

    Resolver resolve;
    std::function<std::int64_t()> now;
    std::shared_ptr<Shared> shared;
    std::unique_ptr<Platform::Thread> refresher;
    std::uint32_t refreshCount = 0;
    bool built = false;
    // When the last refresh was started (or the set built).
    std::int64_t builtAt = 0;
    // The configuration tree the set was made from: a new one rebuilds it.
    std::shared_ptr<const DOMNode> builtFrom;
    // Address -> when its refusal was last reported.
    std::map<std::uint32_t, std::int64_t> warned;
    // The minute of the bound for all addresses: when it began, what it showed.
    std::int64_t minuteStart = 0;
    std::uint32_t shownThisMinute = 0;
    std::uint32_t heldBack = 0;
    // Held back in minutes that are over, not taken yet.
    std::uint32_t heldBackDue = 0;

    static inline std::mutex untrustedMutex;
    static inline std::function<bool(std::uint32_t)> untrustedForTests;
};

}  // namespace Vexaro
