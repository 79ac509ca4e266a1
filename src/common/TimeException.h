/*
 * Error type for rejected dates, times and spans: the thrower picks a code, the inherited
 * constructors carry it, and the overrides supply text and category.
 */
#pragma once

#include "common/Exception.h"

namespace Vexaro {

// Bad dates, times and time spans.
class TimeException : public Exception {
  public:
    static constexpr int TM_NONE = 0;
    static constexpr int TM_DAYS = 1;
    static constexpr int TM_HOURS = 2;
    static constexpr int TM_MINUTES = 3;
    static constexpr int TM_SECONDS = 4;
    static constexpr int TM_YEAR = 5;
    static constexpr int TM_MONTH = 6;
    static constexpr int TM_DAY = 7;
    static constexpr int TM_DATETIME = 8;
    static constexpr int TM_ANCIENT = 9;
    static constexpr int TM_INPUT = 10;

    // Returned by category(), which identifies the family through a base Exception reference.
    static constexpr int CATEGORY = 4;

    using Exception::Exception;

    std::string toString() const override;
    int category() const override;
};

}  // namespace Vexaro
