/*
 * Builds a message or filter, formats its three type texts for traces and orders it.
 */
#include "corelib/ImsMessage.h"

#include <tuple>

namespace VexaroCorelib {

ImsMessage::ImsMessage(const std::string& general, const std::string& group, const std::string& messageType,
                       ImsMessageParameter* parameter)
    : general(general), group(group), messageType(messageType), parameter(parameter) {}

std::string ImsMessage::describe() const {
    return "\tGeneral type: " + general + "\n\tGroup type  : " + group + "\n\tMessage type: " + messageType;
}

bool ImsMessage::operator<(const ImsMessage& other) const {
    // The parameter and sender are left out, so filters with equal globs share one key in the
    // bus's tables.
    return std::tie(general, group, messageType) < std::tie(other.general, other.group, other.messageType);
}

}  // namespace VexaroCorelib
