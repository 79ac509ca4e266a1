/*
 * Decides whether a configuration file may take the place of the one in use, and reports the first
 * fault as a line number and a sentence. The file is loaded into a tree, a TreeCheck wraps that
 * tree in a reader, and its checks run in a fixed order until one refuses. They share that one
 * reader, so types and references resolve the same way in each. Two helpers build the refusals:
 * one finds the line to report, the other turns a reader status into a sentence.
 */
#include "network/ReceivedConfiguration.h"

#include <memory>
#include <system_error>

#include "common/SmartPointer.h"
#include "config/ConfReader.h"
#include "config/ConfiguredDirectories.h"
#include "network/Protocol.h"
#include "network/ProtocolHandler.h"

namespace Vexaro {

namespace {

using Refusal = ReceivedConfiguration::Refusal;

class TreeCheck {
  public:
    explicit TreeCheck(std::shared_ptr<const DOMNode> tree)
        : reader_(SmartPointer<ConfReader>::make(std::move(tree))) {}

    std::optional<Refusal> serverName() const {
        const char* key = Protocol::SERVER_NAME_KEY;
        std::string name;
        // As a conversation reads it.
        const int status = reader_->getString(key, name, true, false);
        if (status != ConfReader::OK) return unread(key, status, "String");
        if (name.empty()) return at(key, "The entry \"" + std::string(key) + "\" is empty.");
        return std::nullopt;
    }

    // optional: an entry that is not there is allowed; lowest: the first
    // port that counts.
    std::optional<Refusal> port(const char* key, bool optional, int lowest) const {
        unsigned short port = 0;
        const int status = reader_->getNetworkPort(key, port);
        // Absence is asked of the tree, not taken from the status: NOT_FOUND is also the status of
        // an entry whose reference leads nowhere. Such an entry exists, so it is refused below
        // even when it is optional.
        if (optional && absent(key)) return std::nullopt;
        if (status == ConfReader::OK && port >= lowest) return std::nullopt;
        // BAD_VALUE is kept out of unread so that it gets the range sentence below. A readable
        // port under lowest gets it too: with lowest 1, an entry of 0 reads as OK but is refused
        // as not from 1 to 65535.
        if (status != ConfReader::OK && status != ConfReader::BAD_VALUE)
            return unread(key, status, "NetworkPort");
        return at(key, "The entry \"" + std::string(key) + "\" is \"" + text(key, "NetworkPort") +
                           "\", not a port number from " + std::to_string(lowest) + " to 65535.");
    }

    std::optional<Refusal> bindAttempts() const {
        const char* key = ProtocolHandler::MAX_RETRIES_KEY;
        int attempts = 0;
        const int status = reader_->getInteger(key, attempts);
        // Tested before the status, because an unset entry is allowed while one that is set but
        // unreadable is not.
        if (absent(key)) return std::nullopt;
        if (status != ConfReader::OK) return unread(key, status, "Integer");
        if (attempts > 0) return std::nullopt;
        return at(key, "The entry \"" + std::string(key) + "\" is \"" + text(key, "Integer") +
                           "\", not a number above 0.");
    }

    std::optional<Refusal> directories() const {
        for (const auto& v : ConfiguredDirectories::judge(reader_, ConfiguredDirectories::Missing::Foresee)) {
            if (v.usable()) continue;
            const std::string key = v.key;
            // The order matters: the path is looked at only once the entry was read, and the error
            // is reported only for a path that is not empty.
            if (v.status != ConfReader::OK) return unread(key, v.status, "DirName");
            if (v.path.empty()) return at(key, "The entry \"" + key + "\" is empty.");
            return at(key, "The entry \"" + key + "\" names the directory \"" + v.path +
                               "\", which the start could neither find nor make: " +
                               std::generic_category().message(v.error) + ".");
        }
        return std::nullopt;
    }

  private:
    bool absent(const std::string& key) const { return reader_->findNode(key) == nullptr; }

    // The value as the reader resolves it.
    std::string text(const std::string& key, const char* type) const {
        std::string value;
        reader_->getValue(key, type, value);
        return value;
    }

    // The entry's own line; for a missing one, the line of its enclosing block.
    Refusal at(const std::string& key, std::string cause) const {
        Refusal r;
        r.cause = std::move(cause);
        std::shared_ptr<const DOMNode> node = reader_->findNode(key);
        if (node == nullptr) {
            // Goes up one level only: for a missing "a.b.c" it looks for "a.b". If that is missing
            // too, or the key has no dot, the line stays at its default of 1.
            const std::size_t dot = key.rfind('.');
            if (dot != std::string::npos) node = reader_->findNode(key.substr(0, dot));
        }
        if (node != nullptr && node->getLine() > 0) r.line = node->getLine();
        return r;
    }

    // Why a getter found no value of the type.
    Refusal unread(const std::string& key, int status, const char* type) const {
        const std::string entry = "The entry \"" + key + "\"";
        const std::shared_ptr<const DOMNode> node = reader_->findNode(key);
        // Ruling out a missing entry first leaves NOT_FOUND in the switch with one meaning: the
        // entry is there, but what it refers to is not.
        if (node == nullptr) return at(key, entry + " is missing.");
        switch (status) {
            case ConfReader::NO_VALUE:
                return at(key, node->getType().empty() ? entry + " has no type, and so no value."
                                                       : entry + " refers to an entry without a value.");
            case ConfReader::WRONG_TYPE:
                return at(key, entry + " is of type \"" + node->getType() + "\", not \"" + type + "\".");
            case ConfReader::NOT_FOUND:
                return at(key, entry + " refers to an entry that is missing.");
            case ConfReader::UNTERMINATED_REFERENCE:
                return at(key, entry + " holds a \"${\" without its \"}\", or references that never end.");
            default:
                return at(key, entry + " does not read as " + type + ".");
        }
    }

    SmartPointer<ConfReader> reader_;
};

}  // namespace

std::optional<Refusal> ReceivedConfiguration::check(const std::string& fileName) {
    std::shared_ptr<const DOMNode> tree;
    const ConfReader::LoadFault fault = ConfReader::check(fileName, &tree);
    // The checks need a complete tree, so a load fault ends here with the loader's own line and
    // cause.
    if (fault.kind != ConfReader::LoadFault::NONE) return Refusal{fault.line, fault.cause};
    const TreeCheck check(std::move(tree));
    if (auto r = check.serverName()) return r;
    if (auto r = check.port(Protocol::SERVER_PORT_KEY, false, 1)) return r;
    // Without one the service runs without listening, as it may.
    if (auto r = check.port(ProtocolHandler::CLIENT_PORT_KEY, true, 0)) return r;
    if (auto r = check.bindAttempts()) return r;
    return check.directories();
}

}  // namespace Vexaro
