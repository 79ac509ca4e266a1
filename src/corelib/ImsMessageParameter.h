#pragma once

namespace VexaroCorelib {

// Base of the payloads that messages on the bus point to.
class ImsMessageParameter {
  public:
    ImsMessageParameter() = default;
    ImsMessageParameter(const ImsMessageParameter&) = default;
    ImsMessageParameter& operator=(const ImsMessageParameter&) = default;
    virtual ~ImsMessageParameter();
};

}  // namespace VexaroCorelib
