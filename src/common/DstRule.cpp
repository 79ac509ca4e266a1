/*
 * Writes a clock-change rule as text and reads it back, one number before each letter; parse()
 * accepts numbers out of range, which valid() then detects.
 */
#include "common/DstRule.h"

#include "common/DateTime.h"

namespace Vexaro {

std::string DstRule::toString() const {
    return std::to_string(month) + "M" + std::to_string(week) + "W" + std::to_string(weekday) + "D" +
           std::to_string(hour) + "H";
}

DstRule DstRule::parse(const std::string& text) {
    DstRule rule;
    std::string collected;
    for (const char c : text) {
        std::int32_t* field = nullptr;
        switch (c) {
            case 'M':
                field = &rule.month;
                break;
            case 'W':
                field = &rule.week;
                break;
            case 'D':
                field = &rule.weekday;
                break;
            case 'H':
                field = &rule.hour;
                break;
            default:
                collected += c;
                // Skips the assignment below: in "3M5W" the '3' is only collected, and the 'M'
                // then stores 3 in month.
                continue;
        }
        *field = DateTime::leadingNumber(collected);
        collected.clear();
    }
    return rule;
}

// A text lacking M or W leaves 0 there and fails; one lacking D or H passes as Monday or hour 0.
bool DstRule::valid() const {
    return month >= 1 && month <= 12 && week >= 1 && week <= 5 && weekday >= 0 && weekday <= 6 && hour >= 0 &&
           hour <= 23;
}

}  // namespace Vexaro
