/*
 * Connects an agent to the bus and adds tracing around it. Setting and removing hooks and sending
 * by hook go through bus_, which may be null; sending to a given agent calls its handler directly.
 * Destruction takes the agent's hooks off the bus. Tracing goes to the bus module's logger and is
 * left out for agents named "logger" and, when setting hooks or sending, for the general type
 * "debug".
 */
#include "corelib/ImsAgent.h"

#include "corelib/Ims.h"
#include "corelib/Logger.h"
#include "corelib/ModuleLoggers.h"
#include "corelib/ParamStream.h"

namespace VexaroCorelib {

namespace {

// The bus module's logger when it is alive and wants the level.
Logger* busLogger(std::int32_t level) {
    Logger* logger = moduleLogger(ModuleLogger::Ims);
    // The level is asked first so that callers build parameters only for a trace that is wanted.
    return logger != nullptr && logger->wants(level) ? logger : nullptr;
}

}  // namespace

ImsAgent::Hook_Duplicate::Hook_Duplicate(const std::string& source, const Exception& wrapped)
    : Exception(source, wrapped) {
    setName("Hook_Duplicate");
}

ImsAgent::Hook_Duplicate::~Hook_Duplicate() = default;

ImsAgent::ImsAgent(const std::string& name) : ImsAgent(name, busOrNone()) {}

ImsAgent::ImsAgent(const std::string& name, Ims* bus) : bus_(bus), name_(name), isLogger_(name == "logger") {
    nameBusLogger();
}

// By now the subclass part is gone and virtual calls reach this class's handlers, hence the
// earlier leaveBus in subclasses that use their own members.
ImsAgent::~ImsAgent() { leaveBus(); }

Ims* ImsAgent::busOrNone() {
    try {
        return Ims::instance();
    } catch (const Exception&) {
        // The failure becomes a null bus, so constructing an agent does not fail for want of one.
        return nullptr;
    }
}

void ImsAgent::nameBusLogger() const {
    if (isLogger_) return;
    if (Logger* logger = moduleLogger(ModuleLogger::Ims)) logger->nameIfUnnamed("imsagent");
}

void ImsAgent::leaveBus() {
    if (bus_ != nullptr) bus_->removeAgent(this);
}

std::uint32_t ImsAgent::handleMessage(ImsMessage&) { return 1; }

std::uint32_t ImsAgent::handleHookedMessage(std::uint64_t, ImsMessage&) { return 1; }

std::uint64_t ImsAgent::setMessageHook(bool once, const std::string& general, const std::string& group,
                                       const std::string& messageType, std::int32_t priority) {
    if (!isLogger_ && general != "debug") {
        if (Logger* logger = busLogger(5)) {
            ParamStream parameters;
            parameters << (once ? "yes" : "no") << general << group << messageType;
            logger->log5(
                "ImsAgent::setMessageHook: Setting hook:\n\tHook only once   : %s\n\tGeneral type glob: "
                "%\n\tGroup "
                "type glob  : %\n\tMessage type glob: %",
                parameters);
        }
    }
    if (bus_ == nullptr) {
        throw Ims::Ims_OutOfMemory(Ims::outOfMemoryText, logSource(Ims::sourceFile, setMessageHookLine),
                                   ParamStream());
    }
    try {
        return bus_->setHook(this, once, general, group, messageType, priority);
    } catch (const Exception& e) {
        // The outer exception has the agent's source location and no text; the bus's name and text
        // are found in nested().
        throw Hook_Duplicate(logSource(Ims::sourceFile, setMessageHookLine), e);
    }
}

void ImsAgent::removeMessageHook(std::uint64_t id) {
    if (!isLogger_) {
        if (Logger* logger = busLogger(5)) {
            ParamStream parameters;
            parameters << id;
            logger->log5("ImsAgent::removeMessageHook: Removing hook %", parameters);
        }
    }
    if (bus_ != nullptr) bus_->removeHook(id);
}

bool ImsAgent::sendMessage(ImsMessage& message) {
    if (!isLogger_ && message.general != "debug") {
        if (Logger* logger = busLogger(7)) {
            ParamStream parameters;
            parameters << message.describe();
            logger->log7("ImsAgent::sendMessage:\n%", parameters);
        }
    }
    // Overwrites whatever sender was set, so a handler that forwards a message becomes its sender.
    message.sender = this;
    return bus_ != nullptr && bus_->dispatch(message);
}

bool ImsAgent::sendMessage(ImsAgent& target, ImsMessage& message) {
    if (!isLogger_ && message.general != "debug") {
        if (Logger* logger = busLogger(7)) {
            ParamStream parameters;
            parameters << target.agentName() << message.describe();
            logger->log7("ImsAgent::sendMessage: To \"%\":\n%", parameters);
        }
    }
    message.sender = this;
    // Any answer but 1 counts as handled. No Delivery mark is made on this path, so leaveBus does
    // not wait for a handler called this way.
    return target.handleMessage(message) != 1;
}

}  // namespace VexaroCorelib
