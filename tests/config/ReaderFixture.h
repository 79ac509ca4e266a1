/*
 * Connects a ConfReader to a log kept in memory, so that tests can examine both the tree it builds
 * and what it reports. Lines pass from the reader through a LoggerCentre to the messenger, which
 * parses them into records; the fixture then filters these into debug texts and numbered messages.
 * Trees are flattened to strings by a recursive walk, so a test can compare a whole tree at once.
 */
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/SmartPointer.h"
#include "config/ConfReader.h"
#include "config/DOMNode.h"
#include "logger/handle/LogCommons.h"
#include "logger/handle/LogMessenger.h"
#include "logger/handle/LogRecord.h"
#include "logger/handle/LoggerCentre.h"

namespace VexaroTest {

// Keeps every record line the reader sends, so tests can read its log.
class CaptureMessenger : public Vexaro::LogMessenger {
  public:
    bool send(const std::string& line) override {
        Vexaro::LogRecord record;
        // A line that cannot be parsed is refused and not stored, so it will be absent from the
        // records.
        if (!Vexaro::LogCommons::parse(line, record)) {
            return false;
        }
        std::lock_guard<std::mutex> guard(mutex_);
        records_.push_back(record);
        return true;
    }

    // Returns a copy made under the lock, so callers can loop over it while more lines arrive.
    std::vector<Vexaro::LogRecord> records() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return records_;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        records_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Vexaro::LogRecord> records_;
};

// A numbered message as it was logged: its number and its encoded parameters.
struct Message {
    int id;
    std::string params;
    bool operator==(const Message&) const = default;
};

// "name(type)=[value]{children}" for every entry below node, in order.
inline std::string dump(const Vexaro::DOMNode* node) {
    // Siblings are handled by the loop and children by recursion, so stack use grows with nesting,
    // not with the number of entries. A node without children gives an empty string.
    std::string out;
    for (const Vexaro::DOMNode* c = node->getFirstChild(); c != nullptr; c = c->getNextSibling()) {
        out += c->getName() + "(" + c->getType() + ")=[" + c->getValue() + "]{" + dump(c) + "}";
    }
    return out;
}

class ReaderFixture {
  public:
    ReaderFixture()
        : messenger_(Vexaro::SmartPointer<Vexaro::LogMessenger>::make<CaptureMessenger>()),
          centre_(Vexaro::SmartPointer<Vexaro::LoggerCentre>::make(1, messenger_)),
          reader_(Vexaro::SmartPointer<Vexaro::ConfReader>::make(centre_)) {}

    Vexaro::ConfReader& reader() { return *reader_; }
    Vexaro::SmartPointer<Vexaro::ConfReader>& handle() { return reader_; }
    // The cast holds because the constructor puts a CaptureMessenger in messenger_.
    CaptureMessenger& log() { return static_cast<CaptureMessenger&>(*messenger_); }

    // The current tree in dump form; "-" when the reader has none.
    std::string tree() const {
        auto root = reader_->getRoot();
        return root ? dump(root.get()) : "-";
    }

    std::vector<std::string> debugTexts(int maxLevel = 5) const {
        std::vector<std::string> out;
        for (const auto& r : static_cast<CaptureMessenger&>(*messenger_).records()) {
            // Kind 0 marks debug records; kind 1, used in messages(), marks numbered ones, whose
            // text holds the encoded parameters.
            if (r.kind == 0 && r.debugLevel <= maxLevel) {
                out.push_back(r.text);
            }
        }
        return out;
    }

    std::vector<Message> messages() const {
        std::vector<Message> out;
        for (const auto& r : static_cast<CaptureMessenger&>(*messenger_).records()) {
            if (r.kind == 1) {
                out.push_back({r.messageId, r.text});
            }
        }
        return out;
    }

  private:
    // Declaration order matters: members are initialized in this order whatever the constructor's
    // list says, and each is passed to the next. Destruction runs in reverse, so the fixture
    // releases the reader first.
    Vexaro::SmartPointer<Vexaro::LogMessenger> messenger_;
    Vexaro::SmartPointer<Vexaro::LoggerCentre> centre_;
    Vexaro::SmartPointer<Vexaro::ConfReader> reader_;
};

}  // namespace VexaroTest
