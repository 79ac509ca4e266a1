/*
 * Numbers the configuration failures from 0; other exception classes reuse the same numbers, so
 * only category and code together identify a failure.
 */
#pragma once

#include "common/Exception.h"

namespace Vexaro {

// Failures while reading the configuration.
class ConfigException : public Exception {
  public:
    static constexpr int CF_MEM = 0;
    static constexpr int CF_CONF = 1;
    static constexpr int CF_CANNOT_UNCOMPRESS = 2;

    static constexpr int CATEGORY = 1;

    using Exception::Exception;

    std::string toString() const override;
    int category() const override;
};

}  // namespace Vexaro
