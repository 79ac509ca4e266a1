#pragma once

#include <memory>
#include <string>

namespace Vexaro {

class MailSlot;

// The sending side of the mailslot lines: one target, its mailslot made on
// the first send and kept.
class IPCClient {
  public:
    explicit IPCClient(const std::string& target);
    virtual ~IPCClient();
    IPCClient(const IPCClient&) = delete;
    IPCClient& operator=(const IPCClient&) = delete;

    // Sends one IPC line; false when it could not be sent (no such mailslot:
    // the sibling does not run).
    bool send(const std::string& type, const std::string& id, const std::string& message,
              const std::string& from);
    // Sends a line as it is; false when it could not be sent.
    bool sendLine(const std::string& line);

    // "Vexaro" ESC type ESC id ESC message ESC, then from ESC when from is not
    // empty. An ESC or zero byte inside a field becomes a blank, so that no
    // field can forge another or cut the line short.
    static std::string line(const std::string& type, const std::string& id, const std::string& message,
                            const std::string& from);

  private:
    std::unique_ptr<MailSlot> mailslot_;
    std::string target_;
};

}  // namespace Vexaro
