/*
 * Answers whether an IPv4 peer is served, by looking its address up in an immutable set that is
 * replaced whole under a mutex. Callers ask admit, which builds the set if nothing has yet, then
 * answers from the current one and leaves later name lookups to a background thread. That thread
 * works on copies of the sources and resolver and touches only the state behind shared. Refusal
 * reporting is separate: shouldWarn passes a refusal or counts it, and takeHeldBack hands out the
 * counts of finished minutes. Members outside shared have no lock and belong to one thread.
 */
#include "network/TrustedPeers.h"

#include <algorithm>
#include <utility>

#include "config/ConfReader.h"
#include "network/ProtocolHandler.h"
#include "network/ProtocolLog.h"
#include "platform/Clock.h"
#include "platform/Host.h"

namespace Vexaro {

namespace {

// A failed lookup and a name without addresses look the same to the caller: an empty list.
std::vector<std::uint32_t> platformResolve(const std::string& name) {
    std::vector<std::uint32_t> out;
    const auto found = Platform::Host::resolveIpv4(name);
    if (!found) return out;
    for (const std::string& text : *found) {
        if (const auto a = TrustedPeers::parseAddress(text)) out.push_back(*a);
    }
    return out;
}

std::int64_t clockMillis() { return Platform::currentClock().monotonicMillis(); }

}  // namespace

TrustedPeers::TrustedPeers() : TrustedPeers(platformResolve, clockMillis) {}

TrustedPeers::TrustedPeers(Resolver resolver, std::function<std::int64_t()> monotonicMillis)
    : resolve(std::move(resolver)), now(std::move(monotonicMillis)), shared(std::make_shared<Shared>()) {}

std::optional<std::uint32_t> TrustedPeers::parseAddress(const std::string& text) {
    std::uint32_t address = 0;
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
        std::uint32_t part = 0;
        std::size_t digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            part = part * 10 + static_cast<std::uint32_t>(text[i] - '0');
            // Checked at each digit, so part cannot overflow: "256" fails at its third digit,
            // "0001" at its fourth.
            if (++digits > 3 || part > 255) return std::nullopt;
            ++i;
        }
        address = (address << 8) | part;
        if (++parts < 4) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
    }
    // Text left over, as in "1.2.3.4.5", makes it no address; makeSet then treats the entry as a
    // name.
    if (i != text.size()) return std::nullopt;
    return address;
}

std::vector<std::string> TrustedPeers::splitList(const std::string& text) {
    std::vector<std::string> out;
    std::string entry;
    for (const char c : text) {
        if (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            // The exchange empties entry for the next one, and a run of separators adds nothing:
            // "a, b" gives two entries.
            if (!entry.empty()) out.push_back(std::exchange(entry, std::string()));
        } else {
            entry += c;
        }
    }
    if (!entry.empty()) out.push_back(entry);
    return out;
}

// Uses its arguments alone, so the refresher can run it without a lock while resolve blocks.
std::shared_ptr<const TrustedPeers::Set> TrustedPeers::makeSet(const Sources& sources, const Resolver& resolve) {
    auto next = std::make_shared<Set>();
    next->addresses.insert(LOOPBACK);
    auto add = [&](const std::string& entry) {
        if (entry.empty()) return;
        if (entry == "*") {
            next->anyone = true;
        } else if (const auto a = parseAddress(entry)) {
            next->addresses.insert(*a);
        } else {
            for (const std::uint32_t found : resolve(entry)) next->addresses.insert(found);
        }
    };
    for (const std::string& address : sources.interfaces) add(address);
    add(sources.serverName);
    for (const std::string& entry : sources.allowed) add(entry);
    return next;
}

TrustedPeers::~TrustedPeers() = default;

void TrustedPeers::build(const Sources& sources) {
    // Made before the lock is taken: lookups may be slow, and the mutex should cover just the
    // pointer swap.
    std::shared_ptr<const Set> next = makeSet(sources, resolve);
    {
        std::lock_guard<std::mutex> guard(shared->mutex);
        shared->set = std::move(next);
    }
    built = true;
    builtAt = now();
}

// The returned pointer keeps its set alive even if the refresher stores a new one meanwhile.
std::shared_ptr<const TrustedPeers::Set> TrustedPeers::currentSet() const {
    std::lock_guard<std::mutex> guard(shared->mutex);
    return shared->set;
}

bool TrustedPeers::contains(std::uint32_t address) const {
    if (isThisHost(address)) return true;
    const std::shared_ptr<const Set> set = currentSet();
    return set && (set->anyone || set->addresses.count(address) != 0);
}

bool TrustedPeers::isThisHost(std::uint32_t address) {
    if ((address >> 24) != (LOOPBACK >> 24)) return false;
    // The predicate runs with this non-recursive mutex held, so it must not call isThisHost or
    // create a ScopedUntrusted.
    std::lock_guard<std::mutex> guard(untrustedMutex);
    return !untrustedForTests || !untrustedForTests(address);
}

// Scopes nest by saving the predicate they replace, so they must end in reverse order of creation.
TrustedPeers::ScopedUntrusted::ScopedUntrusted(std::function<bool(std::uint32_t)> untrusted) {
    std::lock_guard<std::mutex> guard(untrustedMutex);
    previous = std::exchange(untrustedForTests, std::move(untrusted));
}

TrustedPeers::ScopedUntrusted::~ScopedUntrusted() {
    std::lock_guard<std::mutex> guard(untrustedMutex);
    untrustedForTests = std::move(previous);
}

bool TrustedPeers::servesAnyone() const {
    const std::shared_ptr<const Set> set = currentSet();
    return set && set->anyone;
}

TrustedPeers::Sources TrustedPeers::configuredSources() {
    Sources sources;
    const SmartPointer<ConfReader> config = ProtocolHandler::getConfig();
    ConfReader::getString(config, SERVER_NAME_KEY, sources.serverName, true, false);
    std::string allowed;
    ConfReader::getString(config, ALLOWED_PEERS_KEY, allowed, false, false);
    sources.allowed = splitList(allowed);
    sources.interfaces = Platform::Host::interfaceIpv4Addresses();
    return sources;
}

void TrustedPeers::buildNow() {
    // Noted before the sources are read: if the configuration is replaced in between, the next
    // admit sees another root and refreshes.
    builtFrom = ProtocolHandler::getConfig()->getRoot();
    build(configuredSources());
    const std::shared_ptr<const Set> set = currentSet();
    ProtocolLog::debug(4, "listenForConnections: Serving %i trusted addresses%s.",
                       ParamStream::create() << static_cast<int>(set->addresses.size())
                                             << std::string(set->anyone ? " and anyone else" : ""));
}

void TrustedPeers::startRefresh() {
    {
        std::lock_guard<std::mutex> guard(shared->mutex);
        // Leaves builtFrom as it was, so a configuration change noticed during a refresh is tried
        // again by a later admit.
        if (shared->refreshing) return;
        shared->refreshing = true;
    }
    // The sources are read here (no lookup); only the names wait on the refresher.
    builtFrom = ProtocolHandler::getConfig()->getRoot();
    Sources sources = configuredSources();
    // The interval runs from the start of a refresh, and counts even if the thread then fails to
    // start.
    builtAt = now();
    ++refreshCount;
    // The previous refresher is done with the set (refreshing was clear); a
    // thread still on its way out is let go.
    refresher.reset();
    auto thread = std::make_unique<Platform::Thread>();
    const int error = thread->start(
        [state = shared, resolver = resolve, sources = std::move(sources)]() -> std::uint32_t {
            // Clears the flag however the lambda is left. It is declared before the lock guard
            // below, so that guard is released first and this destructor can take the same mutex.
            struct Done {
                Shared& s;
                ~Done() {
                    std::lock_guard<std::mutex> guard(s.mutex);
                    s.refreshing = false;
                }
            } done{*state};
            std::shared_ptr<const Set> next = makeSet(sources, resolver);
            std::lock_guard<std::mutex> guard(state->mutex);
            state->set = std::move(next);
            return 0;
        });
    // Without a thread no Done runs; a flag left set would block every later refresh.
    if (error != 0) {
        std::lock_guard<std::mutex> guard(shared->mutex);
        shared->refreshing = false;
        return;
    }
    refresher = std::move(thread);
}

bool TrustedPeers::waitRefreshed(std::int64_t timeoutMs) {
    if (!refresher) return true;
    return refresher->waitEnded(timeoutMs);
}

bool TrustedPeers::admit(std::uint32_t address) {
    // This host's own requests (the Core's status check) never wait for a lookup.
    if (isThisHost(address)) return true;
    // Lookups block the caller here, unlike in a refresh; calling buildNow beforehand avoids that.
    if (!built) buildNow();
    if (ProtocolHandler::getConfig()->getRoot() != builtFrom) startRefresh();
    if (contains(address)) return true;
    if (now() - builtAt >= LOOKUP_INTERVAL_MS) startRefresh();
    return false;
}

bool TrustedPeers::shouldWarn(std::uint32_t address) {
    const std::int64_t t = now();
    const auto seen = warned.find(address);
    if (seen != warned.end()) {
        if (t - seen->second < WARNING_INTERVAL_MS) return false;
        // Stored even if the overall bound then holds this refusal back, so an address is counted
        // at most once per interval.
        seen->second = t;
    } else {
        remember(address, t);
    }
    // Must come before the bound is tested, or a finished minute's count would hold back refusals
    // of the new one.
    rollMinute(t);
    if (shownThisMinute < MAX_WARNINGS_PER_MINUTE) {
        ++shownThisMinute;
        return true;
    }
    ++heldBack;
    return false;
}

// With a minute begun at 1000, 10 shown and 3 held back, a call at 60999 changes nothing; at 61000
// the 3 are added to heldBackDue and a new minute starts.
void TrustedPeers::rollMinute(std::int64_t t) {
    // A minute begins with the first refusal after a quiet one.
    const bool quiet = shownThisMinute == 0 && heldBack == 0;
    if (!quiet && t - minuteStart < WARNING_INTERVAL_MS) return;
    heldBackDue += std::exchange(heldBack, 0);
    shownThisMinute = 0;
    minuteStart = t;
}

std::uint32_t TrustedPeers::takeHeldBack() {
    if (heldBack == 0 && heldBackDue == 0) return 0;
    // Closes a minute that is over even when no further refusal has come to do it.
    rollMinute(now());
    return std::exchange(heldBackDue, 0);
}

std::int64_t TrustedPeers::heldBackDueIn() const {
    if (heldBackDue > 0) return 0;
    if (heldBack == 0) return -1;
    // A minute begun at 1000 and asked about at 41000 has 20000 left; an overdue one gives 0.
    return std::max<std::int64_t>(0, minuteStart + WARNING_INTERVAL_MS - now());
}

// The address must not be in the table yet, since emplace would keep the old time.
void TrustedPeers::remember(std::uint32_t address, std::int64_t t) {
    if (warned.size() >= MAX_WARNED) {
        // Entries this old no longer suppress a report, so dropping them changes no answer.
        std::erase_if(warned, [t](const auto& entry) { return t - entry.second >= WARNING_INTERVAL_MS; });
    }
    if (warned.size() >= MAX_WARNED) {
        // Still full of recent ones: forget the oldest; at worst it is reported once more.
        warned.erase(std::min_element(warned.begin(), warned.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    warned.emplace(address, t);
}

}  // namespace Vexaro
