/*
 * Publishes each module's logger through an atomic pointer that a registration object sets and
 * clears. The release store pairs with the acquire load, so a thread that sees the pointer also
 * sees the logger fully built.
 */
#include "corelib/ModuleLoggers.h"

#include <atomic>

namespace VexaroCorelib {

namespace {

// Constant-initialized, so they read null before any constructor has run.
constinit std::atomic<Logger*> slots[2] = {nullptr, nullptr};

std::atomic<Logger*>& slotOf(ModuleLogger module) { return slots[static_cast<std::uint8_t>(module)]; }

}  // namespace

Logger* moduleLogger(ModuleLogger module) { return slotOf(module).load(std::memory_order_acquire); }

ModuleLoggerRegistration::ModuleLoggerRegistration(ModuleLogger module, Logger& logger) : module_(module) {
    slotOf(module_).store(&logger, std::memory_order_release);
}

ModuleLoggerRegistration::~ModuleLoggerRegistration() {
    slotOf(module_).store(nullptr, std::memory_order_release);
}

}  // namespace VexaroCorelib
