#include "platform/NameResolver.h"

#include <arpa/inet.h>

#include <mutex>
#include <utility>

namespace Vexaro::Platform {

namespace {

std::mutex resolverMutex;
NameResolver& current() {
    static NameResolver resolver;
    return resolver;
}

}  // namespace

bool isDottedAddress(const std::string& text) {
    in_addr a{};
    return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

NameResolver installedNameResolver() {
    std::lock_guard<std::mutex> guard(resolverMutex);
    return current();
}

ScopedNameResolver::ScopedNameResolver(NameResolver resolver) {
    std::lock_guard<std::mutex> guard(resolverMutex);
    previous_ = std::exchange(current(), std::move(resolver));
}

ScopedNameResolver::~ScopedNameResolver() {
    std::lock_guard<std::mutex> guard(resolverMutex);
    current() = std::move(previous_);
}

}  // namespace Vexaro::Platform
