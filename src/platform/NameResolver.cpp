/*
 * Keeps one process-wide pair of resolver functions, both empty at first, behind a mutex.
 * ScopedNameResolver swaps its own pair in and puts the previous one back when it ends, so nested
 * scopes must end in reverse order.
 */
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
ReverseResolver& currentReverse() {
    static ReverseResolver resolver;
    return resolver;
}

}  // namespace

bool isDottedAddress(const std::string& text) {
    in_addr a{};
    return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// Returns a copy, so a slow lookup runs without the mutex and is not disturbed when a scope ends
// meanwhile.
NameResolver installedNameResolver() {
    std::lock_guard<std::mutex> guard(resolverMutex);
    return current();
}

ReverseResolver installedReverseResolver() {
    std::lock_guard<std::mutex> guard(resolverMutex);
    return currentReverse();
}

ScopedNameResolver::ScopedNameResolver(NameResolver resolver, ReverseResolver reverse) {
    std::lock_guard<std::mutex> guard(resolverMutex);
    previous_ = std::exchange(current(), std::move(resolver));
    previousReverse_ = std::exchange(currentReverse(), std::move(reverse));
}

ScopedNameResolver::~ScopedNameResolver() {
    std::lock_guard<std::mutex> guard(resolverMutex);
    current() = std::move(previous_);
    currentReverse() = std::move(previousReverse_);
}

}  // namespace Vexaro::Platform
