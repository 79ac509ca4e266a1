#pragma once

#include <list>
#include <string>

namespace Vexaro {

// A one-line message transport between programs on this machine.
class IPC {
  public:
    // The mode: a receiver owns a mailslot and reads it; a sender writes to
    // the mailslot of a name on this machine, or on every machine of the
    // domain (which this system cannot reach).
    static constexpr int RECEIVER = 0;
    static constexpr int SENDER = 1;
    static constexpr int DOMAIN_SENDER = 2;

    explicit IPC(int mode) : mode_(mode) {}
    virtual ~IPC() = default;
    IPC(const IPC&) = delete;
    IPC& operator=(const IPC&) = delete;

    virtual void send(const std::string& text) = 0;
    // Appends the waiting messages to out, oldest first; never waits.
    virtual void receive(std::list<std::string>& out) = 0;

    int mode() const { return mode_; }

  protected:
    int mode_;
};

}  // namespace Vexaro
