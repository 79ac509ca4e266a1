/*
 * Defines the exception for job specifications used in the wrong state or with wrong parameters,
 * told apart by code.
 */
#pragma once

#include "common/Exception.h"

namespace Vexaro {

// Misuse of a job specification.
class JobSpecException : public Exception {
  public:
    static constexpr int JB_NONE = 0;
    // The counterpart of JS_NOT_LOCKED: arguments change only before locking, instances are made
    // only after it.
    static constexpr int JS_LOCKED = 1;
    static constexpr int JS_NOT_LOCKED = 2;
    static constexpr int JS_PARAM_NOT_SET = 3;
    static constexpr int JS_UNABLE_TO_ALLOCATE = 4;
    static constexpr int JS_WRONG_TYPE = 5;

    static constexpr int CATEGORY = 62;

    using Exception::Exception;

    std::string toString() const override;
    int category() const override;
};

}  // namespace Vexaro
