#pragma once

#include <string>

#include "logger/LogRecord.h"

namespace Vexaro {

// The vocabulary shared by the logging pieces: the record line that carries a
// LogRecord from a unit (or a sibling program) to the log engine, the
// parameter substitution of message texts and the module names.
class LogCommons {
  public:
    // Follows every field of a record line, the last one too.
    static constexpr char RECORD_SEPARATOR = '\x1C';
    // What moduleFromName answers for a name without a row.
    static constexpr int UNKNOWN_MODULE = 64;

    LogCommons() = default;
    virtual ~LogCommons() = default;

    // Writes the record line of record into line (replacing its content).
    static void serialize(const LogRecord& record, std::string& line);
    // Reads a record line; false when line is not one. Fields missing at the
    // end read as "" or 0; anything after the last field is ignored. Numbers
    // saturate at the 32-bit limits; a time before 1970 reads as 1970.
    static bool parse(const std::string& line, LogRecord& record);

    // Replaces the "%" directives of text by the parameters encoded in params
    // (a ParamStream text): "%s" takes a text, "%i" and "%f" a number, "%%" is
    // a percent sign; a missing parameter shows as "<???>", one of the wrong
    // type between two backslashes.
    static void substitute(std::string& text, const std::string& params);

    static std::string moduleName(int module);
    // Ignores ASCII case; UNKNOWN_MODULE for a name without a row.
    static int moduleFromName(const std::string& name);
};

}  // namespace Vexaro
