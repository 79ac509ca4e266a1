#pragma once

#include <cstdint>
#include <string>

#include "corelib/Exception.h"
#include "corelib/ImsMessage.h"

namespace VexaroCorelib {

class Ims;

// A participant of the message bus. An agent named "logger" counts as a
// logger: the bus does not trace what it does. An agent cannot be copied (a
// copy would share the original's hooks) and removes its hooks when it is
// destroyed.
//
// A subclass whose handlers use its own members calls leaveBus() first in
// its destructor, so that no other thread is still inside them.
//
// An agent whose bus could not be made: setting a hook throws
// Ims::Ims_OutOfMemory, removing one does nothing, sending through the bus
// returns false; sending straight to an agent works.
class ImsAgent {
  public:
    class Hook_Duplicate : public Exception {
      public:
        Hook_Duplicate(const std::string& source, const Exception& wrapped);
        ~Hook_Duplicate() override;
    };

    static constexpr std::uint32_t setMessageHookLine = 161;

    explicit ImsAgent(const std::string& name);
    ImsAgent(const ImsAgent&) = delete;
    ImsAgent& operator=(const ImsAgent&) = delete;
    virtual ~ImsAgent();

    // A message sent straight to this agent: 1 not handled (here), 2 handled.
    virtual std::uint32_t handleMessage(ImsMessage& message);
    // A message offered through one of this agent's hooks: 1 not handled
    // (here), 2 handled, 3 handled and offered to nobody else.
    virtual std::uint32_t handleHookedMessage(std::uint64_t hookId, ImsMessage& message);

    // Hook_Duplicate (wrapping the bus's exception) when this agent already
    // has a hook of the same globs.
    std::uint64_t setMessageHook(bool once, const std::string& general, const std::string& group,
                                 const std::string& messageType, std::int32_t priority);
    void removeMessageHook(std::uint64_t id);
    // Offers the message on the bus: whether any hook handled it.
    bool sendMessage(ImsMessage& message);
    // Hands the message to one agent: whether it handled it.
    bool sendMessage(ImsAgent& target, ImsMessage& message);

    const std::string& agentName() const { return name_; }
    bool isLogger() const { return isLogger_; }
    Ims* bus() const { return bus_; }

  protected:
    // An agent on the given bus (null: none).
    ImsAgent(const std::string& name, Ims* bus);
    // Removes every hook of this agent and waits for handlers of it running
    // on other threads. Called again by this class's destructor.
    void leaveBus();

  private:
    static Ims* busOrNone();
    void nameBusLogger() const;

    Ims* bus_ = nullptr;
    std::string name_;
    bool isLogger_ = false;
};

}  // namespace VexaroCorelib
