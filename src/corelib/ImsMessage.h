#pragma once

#include <string>

namespace VexaroCorelib {

class ImsAgent;
class ImsMessageParameter;

// A message on the bus (three type texts, a payload the message does not own
// and the sending agent), or a hook's filter (three globs; an empty one
// accepts any text). Filters order by their globs as texts, general first.
class ImsMessage {
  public:
    ImsMessage() = default;
    ImsMessage(const std::string& general, const std::string& group, const std::string& messageType,
               ImsMessageParameter* parameter = nullptr);

    // "\tGeneral type: ...\n\tGroup type  : ...\n\tMessage type: ..."
    std::string describe() const;

    bool operator<(const ImsMessage& other) const;

    std::string general;
    std::string group;
    std::string messageType;
    ImsMessageParameter* parameter = nullptr;
    ImsAgent* sender = nullptr;
};

}  // namespace VexaroCorelib
