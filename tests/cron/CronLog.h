#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/SmartPointer.h"
#include "logger/handle/LogCommons.h"
#include "logger/handle/LogMessenger.h"
#include "logger/handle/LogRecord.h"
#include "logger/handle/LoggerCentre.h"

namespace VexaroTest {

// Stands in for the log engine: keeps the record lines the scheduler sends.
class RecordingMessenger final : public Vexaro::LogMessenger {
  public:
    bool send(const std::string& line) override {
        std::lock_guard<std::mutex> l(mutex_);
        lines_.push_back(line);
        return true;
    }

    // Level and text of every DEBUG record, in order.
    std::vector<std::pair<int, std::string>> debugLines() {
        std::lock_guard<std::mutex> l(mutex_);
        std::vector<std::pair<int, std::string>> out;
        for (const std::string& line : lines_) {
            Vexaro::LogRecord r;
            if (Vexaro::LogCommons::parse(line, r) && r.kind == Vexaro::LogRecord::KIND_DEBUG) {
                out.emplace_back(r.debugLevel, r.text);
            }
        }
        return out;
    }
    // Every numbered record as its severity's letter (N, W, E, C, F) and
    // number, then its parameters' values each after a blank:
    // "E15 jobs.conf Ping".
    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> l(mutex_);
        std::vector<std::string> out;
        for (const std::string& line : lines_) {
            Vexaro::LogRecord r;
            if (!Vexaro::LogCommons::parse(line, r) || r.kind != Vexaro::LogRecord::KIND_LOG) continue;
            std::string m = std::string(1, "NWECF"[r.severity < 0 || r.severity > 4 ? 0 : r.severity]) +
                            std::to_string(r.messageId);
            std::size_t start = 0;
            while (start < r.text.size()) {
                std::size_t end = r.text.find('\x1A', start);
                if (end == std::string::npos) end = r.text.size();
                // Each parameter is its type letter and its value.
                m += " " + r.text.substr(start + 1, end - start - 1);
                start = end + 1;
            }
            out.push_back(m);
        }
        return out;
    }
    // The texts alone.
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (auto& [level, text] : debugLines()) out.push_back(text);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> l(mutex_);
        lines_.clear();
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A logging centre whose lines end in a RecordingMessenger.
struct RecordingCentre {
    RecordingCentre()
        : messengerHandle(Vexaro::SmartPointer<Vexaro::LogMessenger>::make<RecordingMessenger>()),
          messenger(static_cast<RecordingMessenger*>(messengerHandle.get())),
          centre(Vexaro::SmartPointer<Vexaro::LoggerCentre>::make(1, messengerHandle)) {}

    Vexaro::SmartPointer<Vexaro::LogMessenger> messengerHandle;
    RecordingMessenger* messenger;
    Vexaro::SmartPointer<Vexaro::LoggerCentre> centre;
};

}  // namespace VexaroTest
