#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Vexaro::Platform {

// The one way from a host name to its IPv4 addresses for both the service's
// connections and the listener's trusted set, and from a peer's address to
// its name. Tests install a stand-in (a lookup that hangs, a name that
// resolves to a chosen address) for a scope. A name of an address of its own
// ("10.0.0.1") needs no stand-in.
using NameResolver = std::function<std::optional<std::vector<std::uint32_t>>(const std::string&)>;
// From an IPv4 address (host order) to its name; nullopt when it has none.
using ReverseResolver = std::function<std::optional<std::string>(std::uint32_t)>;

// "a.b.c.d" as inet_pton reads it: never handed to a stand-in.
bool isDottedAddress(const std::string& text);

// The installed stand-in, or an empty function for the system's resolver.
NameResolver installedNameResolver();
ReverseResolver installedReverseResolver();

class ScopedNameResolver {
public:
    explicit ScopedNameResolver(NameResolver resolver, ReverseResolver reverse = {});
    ~ScopedNameResolver();
    ScopedNameResolver(const ScopedNameResolver&) = delete;
    ScopedNameResolver& operator=(const ScopedNameResolver&) = delete;

private:
    NameResolver previous_;
    ReverseResolver previousReverse_;
};

}  // namespace Vexaro::Platform
