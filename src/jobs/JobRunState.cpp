/*
 * Decodes the arguments of job statements: slotIndex turns a slot code into a checked index, and
 * textArgument builds on it to fetch a string variable or a literal.
 */
#include "jobs/JobRunState.h"

namespace Vexaro {

// One to three digits are taken: "s03" gives 3, "s4" fails for a count of 4, and index stays
// untouched on failure.
bool JobRunState::slotIndex(const std::string& argument, std::size_t count, std::size_t& index) {
    if (argument.size() < 2 || argument.size() > 4) return false;
    std::size_t value = 0;
    for (std::size_t i = 1; i < argument.size(); ++i) {
        const char c = argument[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    if (value >= count) return false;
    index = value;
    return true;
}

bool JobRunState::textArgument(const std::string& argument, std::string& out) const {
    if (argument.empty()) return false;
    if (argument[0] == 'q') {
        out = argument.substr(1);
        return true;
    }
    std::size_t index = 0;
    if (argument[0] != 's' || !slotIndex(argument, STRING_VARS, index)) return false;
    out = stringVars[index];
    return true;
}

}  // namespace Vexaro
