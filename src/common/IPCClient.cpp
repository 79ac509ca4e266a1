/*
 * Formats a message as one ESC-separated text line and writes it to the mailslot of a single
 * target. send builds the line from its fields and hands it to sendLine, which makes the mailslot
 * when there is none and then writes.
 */
#include "common/IPCClient.h"

#include "common/IPCException.h"
#include "common/MailSlot.h"

namespace Vexaro {

namespace {

constexpr char ESC = '\x1b';

void appendField(std::string& line, const std::string& field) {
    for (const char c : field) line.push_back(c == ESC || c == '\0' ? ' ' : c);
    line.push_back(ESC);
}

}  // namespace

IPCClient::IPCClient(const std::string& target) : target_(target) {}

IPCClient::~IPCClient() = default;

std::string IPCClient::line(const std::string& type, const std::string& id, const std::string& message,
                            const std::string& from) {
    std::string out;
    // The 16 covers the six letters of "Vexaro" and at most five ESC bytes, 11 in all.
    out.reserve(16 + type.size() + id.size() + message.size() + from.size());
    appendField(out, "Vexaro");
    appendField(out, type);
    appendField(out, id);
    appendField(out, message);
    if (!from.empty()) appendField(out, from);
    return out;
}

bool IPCClient::send(const std::string& type, const std::string& id, const std::string& message,
                     const std::string& from) {
    try {
        return sendLine(line(type, id, message, from));
    } catch (IPCException& e) {
        e.addLocation(__FILE__, __LINE__);
        throw;
    }
}

bool IPCClient::sendLine(const std::string& text) {
    if (!mailslot_) {
        try {
            // If this throws, mailslot_ stays null, so a later call tries again.
            mailslot_ = std::make_unique<MailSlot>(IPC::SENDER, target_);
        } catch (IPCException& e) {
            e.addLocation(__FILE__, __LINE__);
            throw;
        }
    }
    try {
        mailslot_->send(text);
        return true;
    } catch (IPCException& e) {
        e.addLocation(__FILE__, __LINE__);
        // A failed write ends here as false, while a failed creation above leaves as an exception.
        return false;
    }
}

}  // namespace Vexaro
