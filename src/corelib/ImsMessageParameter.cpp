/*
 * Gives the payload base's virtual destructor its one out-of-line definition.
 */
#include "corelib/ImsMessageParameter.h"

namespace VexaroCorelib {

ImsMessageParameter::~ImsMessageParameter() = default;

}  // namespace VexaroCorelib
