/*
 * Converts log records to the separated line that carries them and back, formats them for
 * printing, and keeps the catalogue of numbered messages. serialize() and parse() must agree on
 * the order of fields, and asCarried() has to change a record just as that round trip would. The
 * substitute functions put typed parameters into a message text; formatLine() prints the finished
 * record, or its raw parameters when no text was found. The catalogue is filled through
 * addMessageLine(), whether the lines come from a string or from a folder of files, and the first
 * definition of a number stays.
 */
#include "logger/handle/LogCommons.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>

#include "common/FileException.h"
#include "common/FilePlain.h"
#include "common/FileUtils.h"
#include "common/StringOps.h"
#include "common/TimeZoneInfo.h"
#include "logger/handle/ParamStream.h"
#include "platform/ThreadTerminated.h"

namespace Vexaro {

namespace {

constexpr std::string_view TAG = "Vexaro";
constexpr std::string_view KIND_LOG = "LOG";
constexpr std::string_view KIND_DEBUG = "DEBUG";
// Escaped so that no trigraph can be read into it.
constexpr std::string_view MISSING_PARAMETER = "<\?\?\?>";

// The separator also follows the last number of a line, so a record line ends with one. The
// longest value, -2147483648, needs 11 of the 16 characters.
void appendNumber(std::string& line, std::int32_t n) {
    char buf[16];
    const auto res = std::to_chars(buf, buf + sizeof buf, n);
    line.append(buf, res.ptr);
    line += LogCommons::RECORD_SEPARATOR;
}

// Takes fields off the front of a line the way the token cut does: the text
// before the next separator, the whole rest when none is left, "" at the end.
class FieldReader {
  public:
    explicit FieldReader(std::string_view line) : rest_(line) {}

    std::string_view next() {
        const std::size_t sep = rest_.find(LogCommons::RECORD_SEPARATOR);
        std::string_view field = rest_.substr(0, sep);
        // Once the rest is empty, further calls keep returning "", which nextNumber() reads as 0.
        // A line cut short therefore still parses, with zeros at its end.
        rest_ = sep == std::string_view::npos ? std::string_view() : rest_.substr(sep + 1);
        return field;
    }

    std::int32_t nextNumber();

  private:
    std::string_view rest_;
};

// atoi's reading (leading blanks, a sign, digits up to the first other
// character, 0 without digits), saturated to 32 bits instead of overflowing.
std::int32_t readNumber(std::string_view f) {
    std::size_t i = 0;
    while (i < f.size() && (f[i] == ' ' || (f[i] >= '\t' && f[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < f.size() && (f[i] == '+' || f[i] == '-')) {
        negative = f[i] == '-';
        ++i;
    }
    // One more than INT32_MAX, so that -2147483648 can be reached. Capping after each digit keeps
    // the 64-bit value from overflowing: "3000000000" ends as 2147483647 and "-3000000000" as
    // -2147483648.
    constexpr std::int64_t LIMIT = std::int64_t{INT32_MAX} + 1;
    std::int64_t value = 0;
    for (; i < f.size() && f[i] >= '0' && f[i] <= '9'; ++i) {
        value = value * 10 + (f[i] - '0');
        if (value > LIMIT) value = LIMIT;
    }
    if (negative) return static_cast<std::int32_t>(-value);
    return static_cast<std::int32_t>(value > INT32_MAX ? INT32_MAX : value);
}

std::int32_t FieldReader::nextNumber() { return readNumber(next()); }

struct ModuleRow {
    int number;
    std::string_view name;
};

constexpr std::array<ModuleRow, 8> MODULES{{
    {0, "Core"},
    {1, "Configuration"},
    {2, "Logger"},
    {3, "Protocol"},
    {4, "Time"},
    {5, "Cron"},
    {6, "IPC"},
    {7, "ExecInfo"},
}};

// Folds ASCII letters alone, so the result does not depend on the locale. The size check first
// keeps b[i] in range.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The type letter a parameter must start with to suit a directive. An unknown directive gives
// '\0', which substituteParameters() treats as a mismatch.
char expectedLetter(char directive) {
    switch (directive) {
        case 's':
            return 's';
        case 'i':
        case 'f':
            return 'n';
        case 'd':
            return 'e';
        case 'p':
            return 'p';
        default:
            return '\0';
    }
}

}  // namespace

// Writes tag, kind, source, module, seconds, severity or debug level, text and thread, and for a
// LOG record the message number. A new field has to be added to parse() at the same place.
void LogCommons::serialize(const LogRecord& record, std::string& line) {
    const bool isLog = record.kind == LogRecord::KIND_LOG;
    line.clear();
    line.reserve(64 + record.text.size());
    line += TAG;
    line += RECORD_SEPARATOR;
    line += isLog ? KIND_LOG : KIND_DEBUG;
    line += RECORD_SEPARATOR;
    appendNumber(line, record.sourceId);
    appendNumber(line, record.module);
    appendNumber(line, record.time.getSeconds());
    appendNumber(line, isLog ? record.severity : record.debugLevel);
    // A separator inside the text would cut the record and shift its last
    // fields; it goes out as a blank.
    const std::size_t textStart = line.size();
    line += record.text;
    // The search starts at the text, because the separators before it must stay.
    for (std::size_t i = line.find(RECORD_SEPARATOR, textStart); i != std::string::npos;
         i = line.find(RECORD_SEPARATOR, i + 1)) {
        line[i] = ' ';
    }
    line += RECORD_SEPARATOR;
    // A thread id above INT32_MAX goes out negative, and the cast in parse() restores it:
    // 4294967295 travels as -1.
    appendNumber(line, static_cast<std::int32_t>(record.threadId));
    if (isLog) appendNumber(line, record.messageId);
}

// A wrong tag or kind returns false before the record is touched. After that nothing fails, as
// missing or malformed numbers read as 0. What the line does not carry, such as timeMode, keeps
// the value the caller passed in.
bool LogCommons::parse(const std::string& line, LogRecord& record) {
    FieldReader fields(line);
    if (fields.next() != TAG) return false;
    const std::string_view kind = fields.next();
    if (kind == KIND_DEBUG) {
        record.kind = LogRecord::KIND_DEBUG;
    } else if (kind == KIND_LOG) {
        record.kind = LogRecord::KIND_LOG;
    } else {
        return false;
    }
    const bool isLog = record.kind == LogRecord::KIND_LOG;
    record.sourceId = fields.nextNumber();
    record.module = fields.nextNumber();
    record.time.set(fields.nextNumber());
    (isLog ? record.severity : record.debugLevel) = fields.nextNumber();
    record.text = fields.next();
    record.threadId = static_cast<std::uint32_t>(fields.nextNumber());
    record.messageId = isLog ? fields.nextNumber() : LogRecord::NO_MESSAGE;
    return true;
}

void LogCommons::asCarried(LogRecord& record) {
    const bool isLog = record.kind == LogRecord::KIND_LOG;
    // Any kind other than LOG travels as DEBUG, as in serialize().
    record.kind = isLog ? LogRecord::KIND_LOG : LogRecord::KIND_DEBUG;
    // Only the seconds travel, not the zone; nor the time mode.
    record.time.zone = TimeZoneInfo();
    // The fields from here on get the values a freshly parsed record would have. The level that
    // does not belong to the kind is cleared, since the line has room for one of the two.
    record.timeMode = 0;
    (isLog ? record.debugLevel : record.severity) = 0;
    if (!isLog) record.messageId = LogRecord::NO_MESSAGE;
    for (std::size_t i = record.text.find(RECORD_SEPARATOR); i != std::string::npos;
         i = record.text.find(RECORD_SEPARATOR, i + 1)) {
        record.text[i] = ' ';
    }
}

namespace {

// Parameters come as pieces divided by the separator, each led by its type letter, and the
// directives use them up from left to right. With the pieces "sdisk" and "n90", the text "%s at
// %i%%" becomes "disk at 90%". Pieces left over are dropped, and a directive without a piece
// prints the missing-parameter mark.
template <bool Escape>
void substituteParameters(std::string& text, const std::string& params) {
    // This view looks into text itself, so the result is built in out and text is replaced after
    // the loop.
    const std::string_view in(text);
    std::string_view rest(params);
    std::string out;
    out.reserve(text.size() + params.size());
    auto put = [&out](std::string_view value) {
        if constexpr (Escape) {
            LogCommons::appendEscaped(out, value);
        } else {
            out += value;
        }
    };
    std::size_t i = 0;
    while (i < in.size()) {
        if (in[i] != '%') {
            out += in[i++];
            continue;
        }
        // A lone percent sign at the end has no directive to read, so it counts as a missing
        // parameter.
        if (i + 1 == in.size()) {
            out += MISSING_PARAMETER;
            break;
        }
        const char directive = in[i + 1];
        i += 2;
        // A doubled percent sign uses up no parameter.
        if (directive == '%') {
            out += '%';
        } else if (rest.empty()) {
            out += MISSING_PARAMETER;
        } else {
            const std::size_t sep = rest.find(ParamStream::SEPARATOR);
            const std::string_view piece = rest.substr(0, sep);
            rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
            const char wanted = expectedLetter(directive);
            // An empty piece has no type letter, and substr(1) on it would throw.
            const std::string_view value = piece.empty() ? piece : piece.substr(1);
            // A value of the wrong type is still printed, but between backslashes so that the
            // mismatch shows: %i with the piece "sabc" gives \abc\. An unknown directive is
            // handled the same way and also uses up its piece.
            if (wanted != '\0' && !piece.empty() && piece.front() == wanted) {
                put(value);
            } else {
                out += '\\';
                put(value);
                out += '\\';
            }
        }
    }
    text = std::move(out);
}

// Bytes from 0x80 up do not count as control characters, so UTF-8 text passes unchanged. The
// parameter must be unsigned, or those bytes would be negative and compare below 0x20.
constexpr bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The position of the first control character at or after from, npos when
// there is none. Every printed text is looked at: eight bytes at a time.
std::size_t findControl(std::string_view text, std::size_t from) {
    constexpr std::uint64_t ONES = 0x0101010101010101ull;
    constexpr std::uint64_t HIGHS = 0x8080808080808080ull;
    std::size_t i = from;
    for (; i + 8 <= text.size(); i += 8) {
        // memcpy reads the eight bytes without needing an aligned address.
        std::uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        // Some byte below 0x20, or some byte equal to 0x7F (exact as a whole).
        const std::uint64_t del = w ^ (0x7F * ONES);
        // Subtracting 0x20 from a smaller byte borrows into its high bit, and masking with ~w
        // drops bytes that had that bit already. In del a 0x7F byte has become 0, which the second
        // half detects. A borrow can mark a neighbouring byte as well, so the test tells that the
        // word has a hit, not where.
        if ((((w - 0x20 * ONES) & ~w) | ((del - ONES) & ~del)) & HIGHS) break;
    }
    // Finds the exact byte in the word that stopped the loop above, and checks the last seven or
    // fewer bytes of the text.
    for (; i < text.size(); ++i) {
        if (isControl(static_cast<unsigned char>(text[i]))) return i;
    }
    return std::string_view::npos;
}

// Bytes without a short form become two hexadecimal digits, so 0x1B prints as \x1B.
void appendEscapedByte(std::string& out, unsigned char c) {
    constexpr char HEX[] = "0123456789ABCDEF";
    switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default: {
            const char code[] = {'\\', 'x', HEX[c >> 4], HEX[c & 0xF]};
            out.append(code, sizeof code);
        }
    }
}

// The one line break that appendDebugText() lets through inside a text: CR LF followed by this
// indentation.
constexpr std::string_view CONTINUATION = "\r\n  >  ";

}  // namespace

// Leaves control characters in the values as they are; substituteEscaped() makes them visible.
// Neither changes those in the message text itself.
void LogCommons::substitute(std::string& text, const std::string& params) {
    substituteParameters<false>(text, params);
}

void LogCommons::substituteEscaped(std::string& text, const std::string& params) {
    substituteParameters<true>(text, params);
}

void LogCommons::appendEscaped(std::string& out, std::string_view text) {
    // Start of the stretch not yet copied. Stretches without control characters are appended
    // whole.
    std::size_t from = 0;
    for (std::size_t i = findControl(text, 0); i != std::string_view::npos; i = findControl(text, from)) {
        out.append(text.data() + from, i - from);
        appendEscapedByte(out, static_cast<unsigned char>(text[i]));
        from = i + 1;
    }
    out.append(text.data() + from, text.size() - from);
}

std::string LogCommons::escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendEscaped(out, text);
    return out;
}

// Escapes like appendEscaped(), but keeps a CR LF that starts a continuation line or ends the
// text. Any other CR or LF is made visible, so a debug text cannot begin an output line that looks
// like a record of its own.
void LogCommons::appendDebugText(std::string& out, std::string_view text) {
    std::size_t from = 0;
    for (std::size_t i = findControl(text, 0); i != std::string_view::npos; i = findControl(text, i + 1)) {
        if (text[i] == '\r') {
            const std::string_view rest = text.substr(i);
            if (rest.starts_with(CONTINUATION) || rest == CONTINUATION.substr(0, 2)) {
                // from stays where it is, so the kept pair is copied together with the text around
                // it.
                ++i;  // the LF goes out with it
                continue;
            }
        }
        out.append(text.data() + from, i - from);
        appendEscapedByte(out, static_cast<unsigned char>(text[i]));
        from = i + 1;
    }
    out.append(text.data() + from, text.size() - from);
}

std::string LogCommons::moduleName(int module) {
    for (const ModuleRow& row : MODULES) {
        if (row.number == module) return std::string(row.name);
    }
    return "<<Unknown>>";
}

int LogCommons::moduleFromName(const std::string& name) {
    // A second name for module 2, beside "Logger" in the table.
    if (equalsIgnoringCase(name, "log")) return 2;
    for (const ModuleRow& row : MODULES) {
        if (equalsIgnoringCase(name, row.name)) return row.number;
    }
    return UNKNOWN_MODULE;
}

}  // namespace Vexaro

namespace Vexaro {

namespace {

struct SeverityRow {
    int number;
    std::string_view name;
};

// The first five rows must stay in number order without gaps, because severityName() and
// formatLine() use the severity as an index. The last two rows share one number and serve the
// lookup by name.
constexpr std::array<SeverityRow, 7> SEVERITIES{{
    {0, "NOTICE"},
    {1, "WARNING"},
    {2, "ERROR"},
    {3, "CRITICAL"},
    {4, "FATAL"},
    {LogCommons::SEVERITY_NONE, "NONE"},
    {LogCommons::SEVERITY_NONE, "NOTHING"},
}};

constexpr std::string_view MESSAGE_NOT_FOUND = "(Message not found.)";
constexpr std::string_view PARAMETERS = " Parameters: ";
// The length of "CRITICAL", the longest severity name printed; shorter ones are padded so that the
// time stamps line up.
constexpr std::size_t SEVERITY_WIDTH = 8;

void appendDecimal(std::string& out, std::int64_t n) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, res.ptr);
}

// Below 10 (as the caller compares) a number gets a leading "0".
void appendTwoDigits(std::string& out, std::int64_t n, bool belowTen) {
    if (belowTen) out += '0';
    appendDecimal(out, n);
}

// Source 5, module 2 and message 7 give "(5.02.07)". Without a message number it is "(5.02)" and
// three blanks, which take the place of ".07" so that the columns stay aligned.
void appendIdText(std::string& out, int source, int module, int messageId) {
    out += '(';
    appendDecimal(out, source);
    out += '.';
    appendTwoDigits(out, module, module < 10);
    if (messageId == LogRecord::NO_MESSAGE) {
        out += ")   ";
        return;
    }
    out += '.';
    // As an unsigned value a negative number is large, so it gets no leading zero.
    appendTwoDigits(out, messageId, static_cast<unsigned int>(messageId) < 10u);
    out += ')';
}

// The printed second: records come many to the second, so each thread keeps
// the text of its last one (for the zone it was printed in).
void appendStamp(std::string& out, const DateTime& time) {
    struct Stamp {
        bool valid = false;
        std::int32_t seconds = 0;
        TimeZoneInfo zone;
        char text[32] = {};
        std::size_t length = 0;
    };
    // With no destructor to run at thread exit, the stamp can still be used by records logged
    // while a thread is ending.
    static_assert(std::is_trivially_destructible_v<Stamp>);
    thread_local Stamp last;
    const TimeZoneInfo zone = time.timeZone();
    // The zone is compared too, because the same second prints differently in another zone.
    if (!last.valid || last.seconds != time.getSeconds() || !(last.zone == zone)) {
        const std::string text = time.toString(false, false);
        // A text too long for the buffer is printed directly and leaves the stamp invalid, so the
        // next call formats afresh.
        last.valid = text.size() <= sizeof last.text;
        if (!last.valid) {
            out += text;
            return;
        }
        last.seconds = time.getSeconds();
        last.zone = zone;
        last.length = text.copy(last.text, sizeof last.text);
    }
    out.append(last.text, last.length);
}

// Starts at 1 to skip the first type letter. Each separator, 0x1A or 0x1B, becomes two blanks:
// "sdisk", 0x1A, "n90" prints as "disk  90". An empty string prints nothing.
void appendRawParameters(std::string& out, std::string_view params) {
    std::size_t from = 1;
    for (std::size_t i = 1; i < params.size(); ++i) {
        const char c = params[i];
        if (c != '\x1A' && c != '\x1B') continue;
        if (i > from) LogCommons::appendEscaped(out, params.substr(from, i - from));
        out += "  ";
        from = i + 2;  // past the next parameter's type letter
        ++i;
    }
    // from lies past the end when a separator comes last or second to last, and substr() must not
    // be called with it then.
    if (from < params.size()) LogCommons::appendEscaped(out, params.substr(from));
}

}  // namespace

// The comparison is exact, so "error" in small letters is unknown.
int LogCommons::severityFromName(const std::string& name) {
    for (const SeverityRow& row : SEVERITIES) {
        if (row.name == name) return row.number;
    }
    return UNKNOWN_SEVERITY;
}

std::string LogCommons::severityName(int severity) {
    if (severity < 0 || severity >= SEVERITY_NONE) return {};
    return std::string(SEVERITIES[static_cast<std::size_t>(severity)].name);
}

std::string LogCommons::idText(int source, int module, int messageId) {
    std::string out;
    appendIdText(out, source, module, messageId);
    return out;
}

std::string LogCommons::rawParameters(const std::string& params) {
    std::string out;
    appendRawParameters(out, params);
    return out;
}

// With a time stamp a line starts with the severity name or "debug-" and the level; without one it
// starts with a single number, 9 standing for debug. Severity 2, source 5, module 2, message 7 and
// thread 42 give "2(5.02.07) 42: " and then the text.
std::string LogCommons::formatLine(const LogRecord& record, bool withTimeStamp, bool found) {
    const bool isLog = record.kind == LogRecord::KIND_LOG;
    std::string out;
    out.reserve(64 + record.text.size());
    if (withTimeStamp) {
        if (isLog) {
            // A severity outside the table leaves the column blank instead of reading past the
            // rows.
            if (record.severity >= 0 && record.severity < SEVERITY_NONE) {
                out += SEVERITIES[static_cast<std::size_t>(record.severity)].name;
            }
        } else {
            out += "debug-";
            appendDecimal(out, record.debugLevel);
        }
        if (out.size() < SEVERITY_WIDTH) out.append(SEVERITY_WIDTH - out.size(), ' ');
        out += ' ';
        appendStamp(out, record.time);
        out += ' ';
    } else if (isLog) {
        appendDecimal(out, record.severity);
    } else {
        out += '9';
    }
    appendIdText(out, record.sourceId, record.module, record.messageId);
    out += ' ';
    appendDecimal(out, static_cast<std::int32_t>(record.threadId));
    out += ": ";
    // With no catalogue text the record still holds its packed parameters, so they are printed for
    // the reader to interpret.
    if (isLog && !found) {
        out += MESSAGE_NOT_FOUND;
        if (!record.text.empty()) {
            out += PARAMETERS;
            appendRawParameters(out, record.text);
        }
    } else if (isLog) {
        // Goes out unchanged: control characters in its values must have been escaped before, as
        // substituteEscaped() does.
        out += record.text;
    } else {
        appendDebugText(out, record.text);
    }
    return out;
}

bool LogCommons::getMessage(int module, int number, std::string& text) const {
    const auto it = messages_.find({module, number});
    if (it == messages_.end()) return false;
    text = it->second;
    return true;
}

// "12 : Disk %s: full" defines message 12 as "Disk %s: full", since the first colon alone divides.
// Without a colon the text is empty, and a number without digits reads as 0. The comment mark must
// stand at the very start of the line.
bool LogCommons::addMessageLine(int module, const std::string& fileLine) {
    std::string line = fileLine;
    StringOps::chomp(line);
    if (line.empty() || line.starts_with("//")) return false;
    const std::size_t colon = line.find(':');
    std::string number = line.substr(0, colon);
    std::string text = colon == std::string::npos ? std::string() : line.substr(colon + 1);
    StringOps::trim(number);
    StringOps::trim(text);
    // The first definition of a key wins.
    messages_.emplace(std::make_pair(module, readNumber(number)), std::move(text));
    // Also true when an earlier definition was kept, so the callers count definitions read, not
    // keys added.
    return true;
}

int LogCommons::addMessageText(int module, const std::string& fileText) {
    int count = 0;
    std::size_t begin = 0;
    while (begin < fileText.size()) {
        std::size_t end = fileText.find('\n', begin);
        if (end == std::string::npos) end = fileText.size();
        if (addMessageLine(module, fileText.substr(begin, end - begin))) ++count;
        // For a last line without a line feed this passes the size and ends the loop.
        begin = end + 1;
    }
    return count;
}

// Failures are reported in result, apart from thread termination. Messages added before a failure
// stay in the catalogue, and the files finished by then stay listed.
void LogCommons::loadMessageFiles(MessageLoadResult& result, const std::string& directory,
                                  const std::string& filter) {
    result = MessageLoadResult();
    std::string dir = directory;
    FileUtils::normalizeSeparators(dir);
    FileUtils::addTrailingSeparator(dir);
    const std::string folder = dir + "LogMessages/";
    try {
        for (const DirectoryEntry& entry : FileUtils::listDirectory(folder, "*.mess")) {
            if (!entry.isFile) continue;
            const std::size_t dot = entry.name.rfind('.');
            const std::string stem = dot == std::string::npos ? entry.name : entry.name.substr(0, dot);
            const int module = moduleFromName(stem);
            // Unless the filter is "all", the stem must occur somewhere in it, with the same case:
            // "Core,Time" admits Core and Time but not Cron.
            if (module == UNKNOWN_MODULE || (filter != "all" && filter.find(stem) == std::string::npos)) {
                result.rejected.push_back(stem);
                continue;
            }
            FilePlain file(folder + stem + ".mess");
            file.open(FileBase::ACCESS_READ);
            std::int32_t count = 0;
            while (!file.eof()) {
                const std::string line = file.readLine();
                // An empty read at the end of the file is no line; blank lines further up go on to
                // addMessageLine(), which refuses them.
                if (line.empty() && file.eof()) break;
                if (addMessageLine(module, line)) ++count;
            }
            file.close();
            result.loaded.push_back(stem);
            result.counts.push_back(count);
        }
    } catch (FileException& e) {
        e.addLocation(__FILE__, __LINE__);
        result.error = e.codeText();
        return;
    } catch (const std::bad_alloc&) {
        result.error = "OUT OF MEMORY";
        return;
    } catch (const Platform::ThreadTerminated&) {
        // Has to be passed on ahead of the catch-all below, which would otherwise swallow the
        // request to end the thread.
        throw;
    } catch (...) {
        result.error = "Unknown";
        return;
    }
    // Reached when the whole folder was read; rejected files do not prevent it.
    result.ok = true;
}

}  // namespace Vexaro
