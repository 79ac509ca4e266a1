/*
 * Builds the text of an error from its code, its message and the places it passed. trace() starts
 * with the virtual toString(), which a subclass can route through formatFromTable() and format()
 * to print its own type word and row text. Locations print in the order addLocation() received
 * them.
 */
#include "common/Exception.h"

namespace Vexaro {

Exception::Exception(int code) : code_(code) {}

Exception::Exception(int code, const std::string& message, const std::string& file, int line)
    : code_(code), message_(message) {
    addLocation(file, line);
}

std::string Exception::toString() const { return format("Exception", "", ""); }

int Exception::category() const { return CATEGORY; }

void Exception::addLocation(const std::string& file, int line) {
    if (file.empty()) {
        return;
    }
    const auto slash = file.find_last_of("\\/");
    std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    // Searched only after the directory is cut off, so a dot in a folder name doesn't count:
    // "src/a.b/TimeSpan.cpp" gives "TimeSpan.".
    const auto dot = name.rfind('.');
    if (dot != std::string::npos) {
        name.resize(dot + 1);
    }
    locations_.push_back({std::move(name), line});
}

// The category comes from a virtual call, so a subclass's override changes the number printed
// here.
std::string Exception::codeText() const { return std::to_string(category()) + "." + std::to_string(code_); }

std::string Exception::trace() const {
    std::string out = toString();
    if (!message_.empty()) {
        out += "\r\n  >  (";
        out += message_;
        out += ")";
    }
    if (!locations_.empty()) {
        out += "\r\n  >  ";
        for (std::size_t i = 0; i < locations_.size(); ++i) {
            if (i > 0) {
                out += " - ";
            }
            out += locations_[i].name;
            out += "(";
            out += std::to_string(locations_[i].line);
            out += ")";
        }
    }
    return out;
}

std::string Exception::format(const std::string& typeWord, const std::string& /*codeName*/,
                              const std::string& rowText) const {
    return typeWord + ": " + (rowText.empty() ? std::string("Unknown error") : rowText) +
           " (Code: " + codeText() + ")";
}

// The first matching row wins; a code without a row still prints, as "Unknown error" with its
// number.
std::string Exception::formatFromTable(const std::string& typeWord, std::span<const CodeRow> table) const {
    for (const CodeRow& row : table) {
        if (row.code == code_) {
            return format(typeWord, row.name, row.text);
        }
    }
    return format(typeWord, "", "");
}

}  // namespace Vexaro
