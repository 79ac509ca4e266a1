#pragma once

#include <cstdint>
#include <string>

namespace VexaroCorelib {

// A yearly change of the clock: the week-th weekday (0 Monday to 6 Sunday;
// week 5 is the last) of a month at a whole hour. All zero is no rule. Text
// form "3M5W6D2H": the last Sunday of March at 02:00.
struct DstRule {
    std::int8_t month = 0;
    std::int8_t week = 0;
    std::int8_t weekday = 0;
    std::int8_t hour = 0;

    // Digits are collected until one of the letters M, W, D, H stores them in
    // its field; other characters are collected too, and fields whose letter
    // never comes stay 0. A value that does not fit the field is stored as -1,
    // so that it stays out of range.
    static DstRule parse(const std::string& text);

    bool isSet() const { return month != 0 || week != 0 || weekday != 0 || hour != 0; }
    // Month 1-12, week 1-5, weekday 0-6, hour 0-23.
    bool inRange() const;

    bool operator==(const DstRule&) const = default;
};

}  // namespace VexaroCorelib
