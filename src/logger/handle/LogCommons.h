#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "logger/handle/LogRecord.h"
#include "logger/handle/MessageLoadResult.h"

namespace Vexaro {

// The vocabulary shared by the logging pieces: the record line that carries a
// LogRecord from a unit (or a sibling program) to the log engine, the
// parameter substitution of message texts, the severity and module names, the
// printed line; and, as an object, the catalogue of numbered message texts.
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
    // Makes record what parse(serialize(record)) gives, without the line: a
    // record handed on in the process is dispatched as a sibling's line would be.
    static void asCarried(LogRecord& record);

    // Replaces the "%" directives of text by the parameters encoded in params
    // (a ParamStream text): "%s" takes a text, "%i" and "%f" a number, "%%" is
    // a percent sign; a missing parameter shows as "<???>", one of the wrong
    // type between two backslashes.
    static void substitute(std::string& text, const std::string& params);
    // The same for a printed line: the parameters' values are escaped
    // (appendEscaped); the text itself stays as it is.
    static void substituteEscaped(std::string& text, const std::string& params);

    // Appends text with its control characters (below 0x20, and 0x7F) written
    // as "\n", "\r", "\t" or "\xNN" (two upper-case hex digits): a word from
    // outside (a file name, a server's word, a sibling's message, a
    // configuration value) cannot start a line of its own in a log or the
    // system log. Backslashes and bytes above 0x7F stay, so paths stay
    // readable.
    static void appendEscaped(std::string& out, std::string_view text);
    static std::string escaped(std::string_view text);
    // Appends a debug text as it is printed: escaped, except for its own line
    // breaks, which are CR LF followed by the continuation mark "  >  " (the
    // form traces and lists in debug texts use) or CR LF at the very end. So
    // every further line of a debug record begins with that mark, and words
    // joined into the text cannot make a line that reads as a record.
    static void appendDebugText(std::string& out, std::string_view text);

    static std::string moduleName(int module);
    // Ignores ASCII case; UNKNOWN_MODULE for a name without a row.
    static int moduleFromName(const std::string& name);

    // Severities beyond FATAL (4), for thresholds only: NONE lets no LOG
    // record through; UNKNOWN_SEVERITY is what a failed name lookup gives,
    // and as a threshold it lets none through either.
    static constexpr int SEVERITY_NONE = 5;
    static constexpr int UNKNOWN_SEVERITY = 6;

    // "NOTICE", "WARNING", "ERROR", "CRITICAL", "FATAL" give 0 to 4, "NONE"
    // and "NOTHING" 5, any other text 6 (exact: no trimming, no case folding).
    static int severityFromName(const std::string& name);
    // The name of 0 to 4; "" for any other number.
    static std::string severityName(int severity);

    // Names a record: "(1.05.14)"; a record without a message (99999, every
    // DEBUG record) "(1.05)" and three blanks.
    static std::string idText(int source, int module, int messageId);

    // The line an agent writes for a record: with the time stamp (files)
    // "ERROR    2024-01-05T13:45:01 (1.05.14) 1234: text", or short (system
    // log) "2(1.05.14) 1234: text". `found`: whether a LOG record's text is
    // its finished catalogue text (its parameters escaped by
    // substituteEscaped); otherwise the line shows "(Message not found.)" and
    // the raw parameters. A DEBUG record's text goes in as appendDebugText
    // writes it.
    static std::string formatLine(const LogRecord& record, bool withTimeStamp, bool found);

    // Encoded parameters made readable: from the second character on, each
    // 0x1A or 0x1B shows as two blanks and hides the type letter after it;
    // other control characters are escaped (appendEscaped).
    static std::string rawParameters(const std::string& params);

    // The catalogue text of a message; false (text untouched) when absent.
    bool getMessage(int module, int number, std::string& text) const;

    // Adds the message files "<module name>.mess" of directory's LogMessages
    // folder (filter "all", or a text naming the wanted file stems). A key
    // already present keeps its text. A file that cannot be read ends the
    // load: result.ok stays false and result.error tells why; what was
    // added before stays.
    void loadMessageFiles(MessageLoadResult& result, const std::string& directory, const std::string& filter);

    // Adds the lines of a message file's whole text, as loadMessageFiles
    // reads a file of the module; the number of lines counted.
    int addMessageText(int module, const std::string& fileText);

  private:
    // Adds one line of a message file of the module; false for an ignored line.
    bool addMessageLine(int module, const std::string& line);

    // (module, message number) -> text.
    std::map<std::pair<int, int>, std::string> messages_;
};

}  // namespace Vexaro
