#pragma once

#include <span>
#include <string>
#include <vector>

namespace Vexaro {

// One place an exception passed: a source file's base name without its
// extension (the dot stays, "TimeSpan.") and a line number.
struct ExceptionLocation {
    std::string name;
    int line = 0;

    bool operator==(const ExceptionLocation&) const = default;
};

// Base of every error object the service throws. Deliberately not derived from
// std::exception: handlers catch this family by reference and log its trace.
class Exception {
  public:
    // One row of a class's code table; the name is never printed.
    struct CodeRow {
        int code;
        const char* name;
        const char* text;
    };

    explicit Exception(int code);
    Exception(int code, const std::string& message, const std::string& file, int line);
    Exception(const Exception&) = default;
    Exception(Exception&&) noexcept = default;
    Exception& operator=(const Exception&) = default;
    Exception& operator=(Exception&&) noexcept = default;
    virtual ~Exception() = default;

    // "<type word>: <code text or Unknown error> (Code: <category>.<code>)"
    virtual std::string toString() const;
    virtual int category() const;

    // Catch handlers record themselves before they log or throw on; an empty
    // file records nothing.
    void addLocation(const std::string& file, int line);

    int code() const { return code_; }
    std::string message() const { return message_; }
    const std::vector<ExceptionLocation>& locations() const { return locations_; }

    // "<category>.<code>", both signed decimal: "60.2", "4.-1".
    std::string codeText() const;

    // toString(), then CR LF "  >  (" message ")" when there is a message, then
    // CR LF "  >  " and the locations "Name.(line)" joined by " - ".
    std::string trace() const;

    static constexpr int CATEGORY = 63;

  protected:
    // The one-line form from a type word and a row's text; an empty text
    // (no row) prints as "Unknown error". The code name is not printed.
    std::string format(const std::string& typeWord, const std::string& codeName,
                       const std::string& rowText) const;

    // format() with the row of code_ looked up in a class's table.
    std::string formatFromTable(const std::string& typeWord, std::span<const CodeRow> table) const;

  private:
    int code_;
    std::vector<ExceptionLocation> locations_;
    std::string message_;
};

}  // namespace Vexaro
