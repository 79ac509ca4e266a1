#pragma once

#include <list>
#include <string>
#include <vector>

#include "common/MailSlot.h"
#include "support/Peers.h"

namespace VexaroTest {

// The fields of the next line that arrives at a receiver; empty after 30 s.
inline std::vector<std::string> receiveLine(Vexaro::MailSlot& slot) {
    std::list<std::string> lines;
    eventually([&] {
        slot.receive(lines);
        return !lines.empty();
    });
    std::vector<std::string> fields;
    if (lines.empty()) return fields;
    std::string field;
    for (const char c : lines.front()) {
        if (c == '\x1b') {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    return fields;
}

}  // namespace VexaroTest
