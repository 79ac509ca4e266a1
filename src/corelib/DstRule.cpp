/*
 * Turns the text form of a clock-change rule into its four small fields and checks their ranges.
 * Parsing does not reject bad text, so a caller learns about it by asking inRange.
 */
#include "corelib/DstRule.h"

#include <cstdlib>
#include <limits>

namespace VexaroCorelib {

namespace {

// atoi's reading (leading blanks, a sign, the digits) without its overflow.
std::int8_t fieldValue(const std::string& text) {
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    // strtoll stops at its own limits on overflow, so huge numbers land here too: "300" gives -1,
    // while text without leading digits gives 0.
    if (value < std::numeric_limits<std::int8_t>::min() || value > std::numeric_limits<std::int8_t>::max()) {
        return -1;
    }
    return static_cast<std::int8_t>(value);
}

}  // namespace

DstRule DstRule::parse(const std::string& text) {
    DstRule rule;
    std::string collected;
    for (const char c : text) {
        std::int8_t* field = nullptr;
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
                // This continue belongs to the for loop and skips the store below, where field
                // would be null.
                collected += c;
                continue;
        }
        *field = fieldValue(collected);
        collected.clear();
    }
    return rule;
}

bool DstRule::inRange() const {
    return month >= 1 && month <= 12 && week >= 1 && week <= 5 && weekday >= 0 && weekday <= 6 && hour >= 0 &&
           hour <= 23;
}

}  // namespace VexaroCorelib
