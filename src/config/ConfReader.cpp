/*
 * Turns configuration text into a tree of named, typed entries and answers typed lookups by dotted
 * path. A load holds lock_ while rebuild reads the file and parseText drives the recursive
 * parseBlock; the new tree is then swapped in under rootMutex_. Lookups work on a shared snapshot
 * of the tree, so a reload never takes nodes away from under them, and the typed getters go
 * through getValue, which matches the type and expands "${path}" references. What rebuild has to
 * log is collected as notes and written after lock_ is released. check reads and parses the same
 * way without touching a loaded tree.
 */
#include "config/ConfReader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>
#include <system_error>
#include <utility>

#include "common/ConfigException.h"
#include "common/FileBase.h"
#include "common/FileException.h"
#include "common/FilePlain.h"
#include "common/FileUtils.h"
#include "common/StringOps.h"
#include "common/TimeException.h"
#include "common/TimeSpan.h"
#include "config/ConfSearcher.h"

namespace Vexaro {

namespace {

// Ids given to the logger's error and warning; debug notes carry a level in the same number field
// instead.
constexpr int MSG_CANNOT_READ = 1;
constexpr int MSG_SYNTAX = 2;
constexpr int MSG_UNTERMINATED_REFERENCE = 3;
constexpr int MSG_LOCK = 15;
constexpr int MSG_SYNTAX_AT = 4;
constexpr int MSG_BAD_VALUE = 5;
constexpr int MSG_UNKNOWN_TYPE = 6;
constexpr int MSG_EMPTY = 7;

// strtol with base 10, clamped to 32 bits.
int toInteger(const std::string& text) {
    std::size_t i = 0;
    // Space and the range '\t' to '\r' are the blanks strtol skips in the C locale.
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // One past the largest 32-bit value, so that "-2147483648" keeps its full magnitude until the
    // sign is applied.
    constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Held at the limit on each digit, magnitude cannot overflow 64 bits however long the text
        // is: "3000000000" stops at 2147483648 and ends as 2147483647. The first non-digit ends
        // the number, so "12abc" gives 12 and "abc" gives 0.
        magnitude = std::min(limit, magnitude * 10 + (text[i] - '0'));
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                     std::numeric_limits<std::int32_t>::max()));
}

// Accepts either slash, whatever the platform's own separator is.
bool isSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

ConfReader::ConfReader(SmartPointer<LoggerCentre> centre)
    : logger_(SmartPointer<LoggerUnit>::make(std::move(centre), MODULE)) {
    debug(1, "ConfReader: Created.");
}

// Wraps a tree built elsewhere. No logger is given here; the logging helpers return at once on a
// null one.
ConfReader::ConfReader(std::shared_ptr<const DOMNode> tree) : root_(std::move(tree)) {}

// Drops only this reader's share of the tree: a node from findNode or getRoot that a caller still
// holds stays valid.
ConfReader::~ConfReader() {
    publish(nullptr);
    debug(1, "ConfReader: Destroyed.");
}

// ---------------------------------------------------------------- loading

void ConfReader::load(const std::string& fileName) { build(fileName, nullptr); }

void ConfReader::loadText(const std::string& text, const std::string& fileName) { build(fileName, &text); }

// Shared path of load and loadText. text is null when the file itself is to be read; otherwise
// fileName only labels messages and faults.
void ConfReader::build(const std::string& fileName, const std::string* text) {
    debug(2, "ConfReader: Building DOM tree from file \"%s\"...", ParamStream::create() << fileName);
    std::vector<Note> notes;
    {
        // Without the lock nothing is loaded: the current tree, the file name and the last fault
        // stay as they were.
        if (!lock_.enforce()) {
            error(MSG_LOCK, ParamStream());
            return;
        }
        // Releases lock_ on every way out of the block, an exception from rebuild included.
        struct Relax {
            Monopoly& lock;
            ~Relax() { lock.relax(); }
        } relax{lock_};
        rebuild(fileName, text, notes);
    }
    // Runs after lock_ is released, so a slow logger does not hold up another load.
    emit(notes);
}

// The outcomes differ in what they leave behind: an unreadable file keeps the previous tree, while
// a parsed text replaces it, even one with a syntax error. Only file loads warn about an empty
// tree and check the values.
void ConfReader::rebuild(const std::string& fileName, const std::string* given, std::vector<Note>& notes) {
    if (given == nullptr) {
        // Set before reading, so it names the file even when the load fails. loadedFile() reads it
        // under the same mutex.
        std::lock_guard<std::mutex> guard(rootMutex_);
        loadedFile_ = fileName;
    }
    std::string read;
    auto unknownError = [&] {
        notes.push_back({false, MSG_CANNOT_READ, "", ParamStream::create() << fileName << "Unknown"});
        notes.push_back({true, 1, "ConfReader: Unknown error while building DOM tree from file \"%s\".",
                         ParamStream::create() << fileName});
    };
    try {
        if (given == nullptr) {
            readWholeFile(fileName, read);
        }
    } catch (FileException& e) {
        e.addLocation(__FILE__, __LINE__);
        notes.push_back({false, MSG_CANNOT_READ, "", ParamStream::create() << fileName << e.trace()});
        recordFault({LoadFault::UNREADABLE, fileName,
                     e.systemError() != 0 ? std::generic_category().message(e.systemError()) : std::string(), 0,
                     ""});
        return;
    } catch (const Exception&) {
        unknownError();
        recordFault({LoadFault::UNREADABLE, fileName, "", 0, ""});
        return;
    } catch (const std::exception&) {
        unknownError();
        recordFault({LoadFault::UNREADABLE, fileName, "", 0, ""});
        return;
    }
    const std::string& text = given != nullptr ? *given : read;

    std::unique_ptr<DOMNode> root;
    try {
        root = std::make_unique<DOMNode>("Root");
    } catch (const std::bad_alloc&) {
        // With no memory for even a root node the reader is left without a tree, and lookups
        // answer NOT_FOUND.
        publish(nullptr);
        return;
    }

    const Parsed parsed = parseText(fileName, text, root.get());
    LoadFault fault;
    // Only a syntax fault counts for a load. An INCOMPLETE one, such as an unclosed last block, is
    // not copied into fault, so the load ends as NONE; check does report it.
    if (parsed.fault.kind == LoadFault::SYNTAX) {
        if (!parsed.complaint.empty()) {
            notes.push_back({true, 1, parsed.complaint, ParamStream()});
        }
        notes.push_back({false, MSG_SYNTAX, "", ParamStream::create() << fileName << parsed.trace});
        notes.push_back({true, 1, "ConfReader: %s, line %i.",
                         ParamStream::create() << parsed.trace << parsed.fault.line});
        // A file's cause and line at the default debug level too.
        if (given == nullptr) {
            notes.push_back({false, MSG_SYNTAX_AT, "",
                             ParamStream::create() << fileName << parsed.fault.line << parsed.fault.cause});
        }
        fault = parsed.fault;
    } else {
        notes.push_back({true, 2, "ConfReader: DOM tree built.", ParamStream()});
    }
    // True for an incomplete text too, since its fault was not copied.
    const bool wasParsed = fault.kind == LoadFault::NONE;
    // What an operator must hear about a configuration file before anything
    // acts on a value that is not there.
    if (given == nullptr) {
        // A syntax error in the first entry also leaves the tree empty: the
        // file is not empty then, and the syntax error says what is wrong.
        if (wasParsed && root->getFirstChild() == nullptr) {
            notes.push_back({false, MSG_EMPTY, "", ParamStream::create() << fileName});
        }
        checkValues(root.get(), "", notes);
    }
    // Published even after a syntax error: lookups then see the top-level entries finished before
    // it, while the top-level entry in which it lies is lost with all its blocks.
    publish(std::shared_ptr<const DOMNode>(std::move(root)));
    recordFault(std::move(fault));
}

namespace {

// Stricter than toInteger: apart from blanks around it and one sign, the whole text must be
// digits, and the number must lie within low and high.
bool readsAsInteger(const std::string& text, long long low, long long high) {
    std::string value = text;
    StringOps::trim(value);
    std::size_t i = 0;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) ++i;
    // With at most 18 digits stoll cannot go out of range, as 999999999999999999 is below the
    // 64-bit limit of about 9.22e18. Leading zeros count towards the 18.
    if (i == value.size() || value.size() - i > 18) return false;
    for (std::size_t j = i; j < value.size(); ++j) {
        if (value[j] < '0' || value[j] > '9') return false;
    }
    const long long n = std::stoll(value);
    return n >= low && n <= high;
}

bool readsAsReal(const std::string& text) {
    std::string value = text;
    StringOps::trim(value);
    if (value.empty()) return false;
    char* end = nullptr;
    std::strtod(value.c_str(), &end);
    // strtod must stop exactly at the end: "1.5" passes, while "1.5x" stops one character early
    // and fails.
    return end == value.c_str() + value.size();
}

// Whether a value reads as its type; empty when it does, else what it should be.
std::string typeFault(const std::string& type, const std::string& value) {
    // These types take any text.
    if (type == "String" || type == "DirName" || type == "JobDef" || type == "Function") return {};
    if (type == "Bool") {
        const std::string lower = StringOps::toLowerCopy(value);
        return lower == "true" || lower == "false" ? std::string() : "true or false";
    }
    if (type == "Integer") {
        // getInteger would cut or clamp such a value and still answer OK, so this is where "12abc"
        // or "3000000000" gets noticed.
        return readsAsInteger(value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max())
                   ? std::string()
                   : "a whole number";
    }
    if (type == "NetworkPort") {
        unsigned short port = 0;
        return ConfReader::readNetworkPort(value, port) ? std::string() : "a port number (0 to 65535)";
    }
    if (type == "Real") return readsAsReal(value) ? std::string() : "a number";
    if (type == "FileName") {
        return value.find_first_of("?*") == std::string::npos && (value.empty() || !isSeparator(value.back()))
                   ? std::string()
                   : "a file name without wildcards or a trailing separator";
    }
    if (type == "TimeSpan") {
        // Parsed only to see whether it throws; the result is dropped.
        try {
            TimeSpan::parse(value);
            return {};
        } catch (const TimeException&) {
            return "a time span such as P1H or PT30M";
        }
    }
    // Marks an unknown type, which checkValues reports under a message of its own. None of the
    // real complaints has this text.
    return "?";
}

}  // namespace

// Walks the tree depth first and builds dotted paths such as "A.B" for the messages. It only adds
// warnings: a bad value stays in the tree, and the getters deal with it when asked. The recursion
// goes as deep as the blocks, which parseBlock limits with MAX_DEPTH.
void ConfReader::checkValues(const DOMNode* node, const std::string& parentPath, std::vector<Note>& notes) {
    for (const DOMNode* child = node->getFirstChild(); child != nullptr; child = child->getNextSibling()) {
        const std::string path = parentPath.empty() ? child->getName() : parentPath + "." + child->getName();
        // An empty type means no value, as in getValue, so such an entry is passed over while its
        // children are still checked.
        const std::string& type = child->getType();
        const std::string& value = child->getValue();
        // A reference is read when the value is asked for.
        if (!type.empty() && value.find("${") == std::string::npos) {
            const std::string fault = typeFault(type, value);
            if (fault == "?") {
                notes.push_back(
                    {false, MSG_UNKNOWN_TYPE, "", ParamStream::create() << path << type << value, true});
            } else if (!fault.empty()) {
                notes.push_back(
                    {false, MSG_BAD_VALUE, "", ParamStream::create() << path << type << value << fault, true});
            }
        }
        checkValues(child, path, notes);
    }
}

void ConfReader::readWholeFile(const std::string& fileName, std::string& out) {
    FilePlain file(fileName);
    file.open(FileBase::ACCESS_READ);
    const std::uint64_t size = file.fileSize();
    // Tested before reading, so an oversized file is never read into memory. check relies on the
    // "-->" in this message to pick out the words behind it.
    if (size > MAX_FILE_SIZE) {
        throw FileException(FileException::FL_READ, fileName + "-->File is larger than 64 MiB.", __FILE__,
                            __LINE__);
    }
    // A file that shrank meanwhile gives what is there; one that grew, its first size bytes.
    file.readBytes(out, size);
    file.close();
}

// Parses from a tokenizer the caller owns and adds the entries to parent. True means that the text
// ran out, false that a '}' without a block stopped the reading. Entries completed before an
// exception stay in parent.
bool ConfReader::parse(Tokenizer& tokenizer, DOMNode* parent) {
    Stop stop;
    try {
        return parseBlock(tokenizer, parent, 0, stop);
    } catch (const ConfigException&) {
        // Errors without a complaint, such as the depth limit or lack of memory, are not logged
        // here; the caller gets the exception in either case.
        if (!stop.complaint.empty()) {
            debug(1, stop.complaint.c_str());
        }
        throw;
    }
}

namespace {

// The line on which the text before position ends (1-based).
int lineAt(const std::string& text, std::size_t position) {
    // A position past the end counts as the end. In "a\nb", position 2 has one line break before
    // it, so the line is 2.
    const std::size_t end = std::min(position, text.size());
    return static_cast<int>(
        std::min<std::size_t>(1 + StringOps::countChar('\n', text, 0, end), std::numeric_limits<int>::max()));
}

// Whether a token the grammar would read follows.
bool moreEntries(Tokenizer& tokenizer) {
    // Reads on and so moves the tokenizer: a position needed afterwards must be taken before the
    // call.
    Token token;
    while (tokenizer.next(token)) {
        if (token.isSignificant() && token.getText() != "\n") return true;
    }
    return false;
}

}  // namespace

// Parses into root and sorts the outcome into a fault: SYNTAX when parsing threw a
// ConfigException, INCOMPLETE when the text ended too early or a stray '}' cut it short, else
// none. What was added to root before an error stays there.
ConfReader::Parsed ConfReader::parseText(const std::string& fileName, const std::string& text,
                                         DOMNode* root) {
    Parsed out;
    ConfSearcher searcher;
    Tokenizer tokenizer(&text, &searcher);
    Stop stop;
    try {
        bool ranOut = true;
        try {
            ranOut = parseBlock(tokenizer, root, 0, stop);
        } catch (const std::bad_alloc&) {
            // Turned into a ConfigException so that the handler below covers lack of memory too;
            // it then counts as a SYNTAX fault.
            throw ConfigException(ConfigException::CF_MEM, "", __FILE__, __LINE__);
        }
        if (!ranOut) {
            // Taken before moreEntries moves the position. A stray '}' is a fault only when
            // something readable follows it; at the end of the text nothing is lost.
            const int line = lineAt(text, tokenizer.getPosition());
            if (moreEntries(tokenizer)) {
                out.fault = {LoadFault::INCOMPLETE, fileName,
                             "A '}' closes no block: what follows it is not read.", line, ""};
            }
        } else if (stop.endedInEntry) {
            // Comes before the open-block case: a text that ends inside an entry of a nested block
            // sets both, and the unfinished entry is the closer cause.
            out.fault = {LoadFault::INCOMPLETE, fileName,
                         "The file ends inside the entry \"" + stop.entry + "\", before its '{'.",
                         lineAt(text, stop.entryAt), stop.entry};
        } else if (!stop.openBlock.empty()) {
            out.fault = {LoadFault::INCOMPLETE, fileName,
                         "The block of \"" + stop.openBlock +
                             "\" is not closed: the file ends before its '}'.",
                         stop.openLine, stop.openBlock};
        }
    } catch (ConfigException& e) {
        e.addLocation(__FILE__, __LINE__);
        // Drops the 12 characters of the prefix: "ConfReader: Missing '='." becomes "Missing
        // '='.". An error raised without a complaint uses the exception's code text.
        std::string cause =
            stop.complaint.starts_with("ConfReader: ") ? stop.complaint.substr(12) : stop.complaint;
        if (cause.empty()) cause = e.codeText();
        out.fault = {LoadFault::SYNTAX, fileName, cause, lineAt(text, tokenizer.getPosition()), stop.entry};
        out.complaint = stop.complaint;
        out.trace = e.trace();
    }
    return out;
}

// Judges a file without loading it: no reader's tree, last fault or log is touched. Stricter than
// a load, it also rejects unfinished and empty files, and it sets *tree only when there is no
// fault.
ConfReader::LoadFault ConfReader::check(const std::string& fileName, std::shared_ptr<const DOMNode>* tree) {
    // Nothing was read: the first line.
    const auto unreadable = [&fileName](const std::string& words) {
        const std::string cause = "The file cannot be read" + (words.empty() ? "" : ": " + words) + ".";
        return LoadFault{LoadFault::UNREADABLE, fileName, cause, 1, ""};
    };
    std::string text;
    try {
        readWholeFile(fileName, text);
    } catch (const FileException& e) {
        if (e.systemError() != 0) return unreadable(std::generic_category().message(e.systemError()));
        // The reader's own words, as "<file>--><words>."
        const std::size_t at = e.message().rfind("-->");
        // From "x.conf-->File is larger than 64 MiB." this takes the part behind the arrow; its
        // full stop is removed because unreadable adds one. Searching from the end keeps a "-->"
        // in the file name from being taken for the separator.
        std::string words = at == std::string::npos ? std::string() : e.message().substr(at + 3);
        if (words.ends_with('.')) words.pop_back();
        return unreadable(words);
    } catch (const std::exception&) {
        return unreadable("");
    } catch (const Exception&) {
        return unreadable("");
    }
    try {
        auto root = std::make_shared<DOMNode>("Root");
        Parsed parsed = parseText(fileName, text, root.get());
        if (parsed.fault.kind != LoadFault::NONE) return std::move(parsed.fault);
        if (root->getFirstChild() == nullptr) {
            return {LoadFault::INCOMPLETE, fileName, "The file holds no entry.", lineAt(text, text.size()),
                    ""};
        }
        if (tree != nullptr) *tree = std::move(root);
    } catch (const std::bad_alloc&) {
        return unreadable(std::generic_category().message(ENOMEM));
    }
    // A default LoadFault, whose kind is NONE.
    return {};
}

std::string ConfReader::loadedFile() const {
    std::lock_guard<std::mutex> guard(rootMutex_);
    return loadedFile_;
}

// Reads the entries of one block into parent. The tokens of Port (Integer) = "80" { } take state
// from 0 up to 6, and the '{' starts a nested call for the block. False means that a '}' ended the
// block, true that the text ran out. stop is shared by the whole recursion and carries the line
// count and the details of an error or early end.
bool ConfReader::parseBlock(Tokenizer& tokenizer, DOMNode* parent, int depth, Stop& stop) {
    int state = 0;
    std::unique_ptr<DOMNode> current;
    // Where the current entry's name begins.
    std::size_t begun = 0;
    // Leaves the words and the entry's name in stop, where the caller finds them after the
    // exception has destroyed current. line is the place of the throw in this source, not a line
    // of the text.
    auto syntaxError = [&stop, &current](const char* what, int line) {
        stop.complaint = what;
        stop.entry = current ? current->getName() : std::string();
        return ConfigException(ConfigException::CF_CONF, "", __FILE__, line);
    };
    Token token;
    while (tokenizer.next(token)) {
        const std::string& text = token.getText();
        // Quoted text and comments may span lines.
        const int tokenLine = stop.line;
        // Every token counts, the skipped ones included, or later line numbers would fall behind.
        // The sum stops at the int maximum instead of overflowing.
        stop.line += static_cast<int>(std::min<std::ptrdiff_t>(
            std::count(text.begin(), text.end(), '\n'), std::numeric_limits<int>::max() - stop.line));
        if (!token.isSignificant() || text == "\n") {
            continue;
        }
        switch (state) {
            case 0:
                if (text == "}") {
                    return false;
                }
                // The position already lies behind the token, so its length is taken off.
                begun = tokenizer.getPosition() - text.size();
                try {
                    current = std::make_unique<DOMNode>(text);
                } catch (const std::bad_alloc&) {
                    throw ConfigException(ConfigException::CF_MEM, "", __FILE__, __LINE__);
                }
                current->setLine(tokenLine);
                state = 1;
                break;
            case 1:
                if (text != "(") {
                    throw syntaxError("ConfReader: Missing '('.", __LINE__);
                }
                state = 2;
                break;
            case 2:
                // Empty brackets set no type, which getValue answers with NO_VALUE. The '=' and a
                // value token must still follow.
                if (text == ")") {
                    state = 4;
                } else {
                    current->setType(text);
                    state = 3;
                }
                break;
            case 3:
                if (text != ")") {
                    throw syntaxError("ConfReader: Missing ')'.", __LINE__);
                }
                state = 4;
                break;
            case 4:
                if (text != "=") {
                    throw syntaxError("ConfReader: Missing '='.", __LINE__);
                }
                state = 5;
                break;
            case 5: {
                // Quotes come off here. An empty value is not set, so the node keeps the one it
                // was made with.
                std::string value = StringOps::unquoteCopy(text);
                if (!value.empty()) {
                    current->setValue(value);
                }
                state = 6;
                break;
            }
            default:  // 6
                if (text != "{") {
                    throw syntaxError("ConfReader: Missing '{'.", __LINE__);
                }
                // Tested before going down. The top level has depth 0, so MAX_DEPTH bounds the
                // recursion here and that of checkValues over the finished tree.
                if (depth >= MAX_DEPTH) {
                    throw ConfigException(
                        ConfigException::CF_CONF,
                        "Blocks nested deeper than " + std::to_string(MAX_DEPTH) + " levels.", __FILE__,
                        __LINE__);
                }
                {
                    // The names of the open blocks from the outside in. A name comes off only
                    // after its '}', so when the text runs out the list still holds the full path.
                    stop.blocks.push_back(current->getName());
                    const bool ranOut = parseBlock(tokenizer, current.get(), depth + 1, stop);
                    // Added only after its block has been read: an exception inside drops the
                    // entry, while a text that ran out keeps it with the children read so far. The
                    // move leaves current null until the next name.
                    parent->addChild(std::move(current));
                    if (ranOut) {
                        return true;
                    }
                    stop.blocks.pop_back();
                }
                state = 0;
                break;
        }
    }
    // The text ended before this entry's "{": a load drops it.
    if (state != 0) {
        // Noted now because current was never added to parent and is destroyed on return.
        stop.endedInEntry = true;
        stop.entry = current->getName();
        stop.entryAt = begun;
    }
    // Inside the block of parent: a load closes it here. Only the innermost
    // block gets this far; the enclosing ones return at once.
    if (depth > 0) {
        // Joins the names with dots: "A" and "B" give "A.B".
        for (const std::string& name : stop.blocks) {
            stop.openBlock += (stop.openBlock.empty() ? "" : ".") + name;
        }
        // The line of the block's name, which leads to the block itself, unlike the end of the
        // text.
        stop.openLine = parent->getLine();
    }
    return true;
}

void ConfReader::recordFault(LoadFault fault) {
    std::lock_guard<std::mutex> guard(rootMutex_);
    lastFault_ = std::move(fault);
}

ConfReader::LoadFault ConfReader::lastLoadFault() const {
    std::lock_guard<std::mutex> guard(rootMutex_);
    return lastFault_;
}

// Copies the pointer under the lock. The copy keeps that tree alive whatever later loads do, so
// lookups walk it without holding the mutex.
std::shared_ptr<const DOMNode> ConfReader::snapshot() const {
    std::lock_guard<std::mutex> guard(rootMutex_);
    return root_;
}

void ConfReader::publish(std::shared_ptr<const DOMNode> tree) {
    {
        std::lock_guard<std::mutex> guard(rootMutex_);
        // Only pointers change hands under the mutex, so getters wait briefly even when a large
        // tree is replaced.
        root_.swap(tree);
    }
    // The old tree (now in tree) goes here, outside the lock, unless a getter
    // still holds it.
}

// ---------------------------------------------------------------- lookups

const DOMNode* ConfReader::findIn(const DOMNode* root, std::string_view path) {
    // An empty path finds nothing, not the root, which getRoot gives.
    if (path.empty() || root == nullptr) {
        return nullptr;
    }
    const DOMNode* current = root;
    for (;;) {
        // Takes one name per round: "A.B" looks up "A", then "B" below it. A trailing dot is
        // ignored, so "A." finds A.
        const std::size_t dot = path.find('.');
        const std::string_view component = path.substr(0, dot);
        const DOMNode* child = current->findChild(component);
        if (child == nullptr) {
            return nullptr;
        }
        if (dot == std::string_view::npos || dot + 1 == path.size()) {
            return child;
        }
        path.remove_prefix(dot + 1);
        current = child;
    }
}

std::shared_ptr<const DOMNode> ConfReader::getRoot() const { return snapshot(); }

std::shared_ptr<const DOMNode> ConfReader::findNode(const std::string& path) const {
    std::shared_ptr<const DOMNode> tree = snapshot();
    const DOMNode* node = findIn(tree.get(), path);
    if (node == nullptr) {
        return nullptr;
    }
    // Points at the node but shares ownership of the whole tree, so the node stays valid through a
    // reload for as long as the caller holds it.
    return std::shared_ptr<const DOMNode>(std::move(tree), node);
}

// Gives the expanded value of an entry whose type equals typeName exactly, case included. On
// failure value may hold raw or half-expanded text, so the typed getters pass a local string and
// set their own result only on success.
int ConfReader::getValue(const std::string& path, const std::string& typeName, std::string& value) const {
    debug(5, "ConfReader: Getting %s %s...", ParamStream::create() << typeName << path);
    // One snapshot serves the entry and its references, so a load in between cannot mix two trees.
    const std::shared_ptr<const DOMNode> tree = snapshot();
    const DOMNode* node = findIn(tree.get(), path);
    if (node == nullptr) {
        debug(5, "ConfReader: Not found.");
        return NOT_FOUND;
    }
    if (node->getType().empty()) {
        debug(5, "ConfReader: Found, but has no value.");
        return NO_VALUE;
    }
    if (node->getType() != typeName) {
        debug(1, "ConfReader: Found, but type is \"%s\", not \"%s\".",
              ParamStream::create() << node->getType() << typeName);
        return WRONG_TYPE;
    }
    value = node->getValue();
    debug(5, "ConfReader: Got raw value \"%s\".", ParamStream::create() << value);

    // Each round replaces the leftmost reference and searches again from the start, so references
    // inside the inserted text are expanded too. MAX_REFERENCES ends circular ones.
    for (int replaced = 0;; ++replaced) {
        const std::size_t open = value.find("${");
        if (open == std::string::npos) {
            break;
        }
        const std::size_t close = value.find('}', open);
        if (close == std::string::npos || replaced >= MAX_REFERENCES) {
            error(MSG_UNTERMINATED_REFERENCE, ParamStream::create() << path);
            return UNTERMINATED_REFERENCE;
        }
        // In "${A.B}" open is 0 and close is 5: three characters from index 2 give the path "A.B",
        // and all six are replaced below.
        const std::string refPath = value.substr(open + 2, close - open - 2);
        const DOMNode* ref = findIn(tree.get(), refPath);
        if (ref == nullptr) {
            debug(5, "ConfReader: Found, but reference inside value was not.");
            return NOT_FOUND;
        }
        // The referenced entry may have a type other than typeName, but it must have one.
        if (ref->getType().empty()) {
            debug(5, "ConfReader: Found, but reference inside value didn't have a value.");
            return NO_VALUE;
        }
        std::string taken = ref->getValue();
        debug(5, "ConfReader: Reference \"%s\" = \"%s\".", ParamStream::create() << refPath << taken);
        // A directory gets its separator before it is inserted: where '/' is used and Base is the
        // DirName "/var", "${Base}log" becomes "/var/log".
        if (ref->getType() == "DirName") {
            FileUtils::addTrailingSeparator(taken);
        }
        // Worked out before replacing, so the oversized string is never built. The limit on rounds
        // alone would not do, as a reference to a text with two more references makes the value
        // grow quickly.
        if (value.size() - (close + 1 - open) + taken.size() > MAX_EXPANDED_SIZE) {
            error(MSG_UNTERMINATED_REFERENCE, ParamStream::create() << path);
            return UNTERMINATED_REFERENCE;
        }
        value.replace(open, close + 1 - open, taken);
    }

    // Blanks around a path are never part of it: trimmed before the
    // separators are cleaned up, a blank value stays empty instead of
    // becoming the root directory.
    if (typeName == "DirName") {
        StringOps::trim(value);
        if (!value.empty()) {
            FileUtils::normalizeSeparators(value);
            FileUtils::addTrailingSeparator(value);
        }
    } else if (typeName == "FileName") {
        StringOps::trim(value);
        FileUtils::normalizeSeparators(value);
    }
    debug(5, "ConfReader: Got final value \"%s\".", ParamStream::create() << value);
    return OK;
}

// Trimming and lower-casing act on the expanded value, so they also reach text brought in by
// references.
int ConfReader::getString(const std::string& path, std::string& out, bool trim, bool lowerCase) const {
    std::string value;
    const int status = getValue(path, "String", value);
    if (status != OK) {
        return status;
    }
    if (trim) {
        StringOps::trim(value);
    }
    if (lowerCase) {
        StringOps::toLower(value);
    }
    out = std::move(value);
    return OK;
}

int ConfReader::getBool(const std::string& path, bool& out) const {
    std::string value;
    const int status = getValue(path, "Bool", value);
    if (status != OK) {
        return status;
    }
    // Case is ignored but blanks are not: "TRUE" is true, while " true" gives BAD_BOOLEAN.
    StringOps::toLower(value);
    if (value == "true") {
        out = true;
    } else if (value == "false") {
        out = false;
    } else {
        return BAD_BOOLEAN;
    }
    return OK;
}

int ConfReader::getInteger(const std::string& path, int& out) const {
    std::string value;
    const int status = getValue(path, "Integer", value);
    if (status == OK) {
        // The status stays OK for text that is no whole number; the result is then its leading
        // digits, or 0 without any.
        out = toInteger(value);
    }
    return status;
}

int ConfReader::getReal(const std::string& path, double& out) const {
    std::string value;
    const int status = getValue(path, "Real", value);
    if (status == OK) {
        // Takes what strtod can read from the front, and 0 when there is nothing; the status stays
        // OK.
        out = std::strtod(value.c_str(), nullptr);
    }
    return status;
}

int ConfReader::getDirName(const std::string& path, std::string& out) const {
    std::string value;
    // getValue has already trimmed the value, normalized its separators and, unless it is blank,
    // added the trailing one.
    const int status = getValue(path, "DirName", value);
    if (status == OK) {
        out = std::move(value);
    }
    return status;
}

int ConfReader::getFileName(const std::string& path, std::string& out, bool verifySignature) const {
    std::string value;
    const int status = getValue(path, "FileName", value);
    if (status != OK) {
        return status;
    }
    // Tested after expansion, so a wildcard that came in through a reference counts too. An empty
    // name passes.
    if (value.find_first_of("?*") != std::string::npos || (!value.empty() && isSeparator(value.back()))) {
        return BAD_VALUE;
    }
    if (verifySignature) {
        // No table of signed files exists, so no file is listed in it.
        return NOT_FOUND;
    }
    out = std::move(value);
    return OK;
}

bool ConfReader::readNetworkPort(const std::string& text, unsigned short& out) {
    // Digits only, without sign or blanks; leading zeros are accepted, so "0080" is 80. out is set
    // only for a valid port.
    if (text.empty()) return false;
    std::uint32_t port = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so the next step starts from at most 65535 and port stays below
        // 655360, well inside 32 bits.
        if (port > 65535) return false;
    }
    out = static_cast<unsigned short>(port);
    return true;
}

int ConfReader::getNetworkPort(const std::string& path, unsigned short& out) const {
    std::string value;
    const int status = getValue(path, "NetworkPort", value);
    if (status != OK) {
        return status;
    }
    // "80O" is no port 80, and 70000 no port 4464: a value that is not a port
    // counts as not set.
    unsigned short port = 0;
    if (!readNetworkPort(value, port)) {
        return BAD_VALUE;
    }
    out = port;
    return OK;
}

// Lists the direct children, with or without a value. names is appended to, not cleared, and an
// empty path gives NOT_FOUND rather than the top-level entries.
int ConfReader::getSubObjects(const std::string& path, std::list<std::string>& names) const {
    debug(5, "ConfReader: Getting sub-objects of \"%s\".", ParamStream::create() << path);
    const std::shared_ptr<const DOMNode> tree = snapshot();
    const DOMNode* node = findIn(tree.get(), path);
    if (node == nullptr) {
        debug(5, "ConfReader: None found.");
        return NOT_FOUND;
    }
    for (const DOMNode* child = node->getFirstChild(); child != nullptr; child = child->getNextSibling()) {
        names.push_back(child->getName());
    }
    debug(5, "ConfReader: Found %i sub-objects.",
          ParamStream::create() << static_cast<unsigned long>(names.size()));
    return OK;
}

int ConfReader::getTimeSpan(const std::string& path, TimeSpanParts& out) const {
    std::string value;
    const int status = getValue(path, "TimeSpan", value);
    if (status != OK) {
        return status;
    }
    try {
        // out is assigned only once parse has returned, so a text it rejects leaves the caller's
        // value as it was.
        out = TimeSpan::parse(value);
    } catch (const TimeException&) {
        return BAD_VALUE;
    }
    return OK;
}

// ---------------------------------------------------------------- through a handle

int ConfReader::getValue(const SmartPointer<ConfReader>& reader, const std::string& path,
                         const std::string& typeName, std::string& value) {
    // The overloads from here on let a caller without a reader ask all the same: a null handle
    // gives NO_READER and leaves the result argument untouched.
    return reader.isNull() ? NO_READER : reader->getValue(path, typeName, value);
}

int ConfReader::getString(const SmartPointer<ConfReader>& reader, const std::string& path, std::string& out,
                          bool trim, bool lowerCase) {
    return reader.isNull() ? NO_READER : reader->getString(path, out, trim, lowerCase);
}

int ConfReader::getBool(const SmartPointer<ConfReader>& reader, const std::string& path, bool& out) {
    return reader.isNull() ? NO_READER : reader->getBool(path, out);
}

int ConfReader::getInteger(const SmartPointer<ConfReader>& reader, const std::string& path, int& out) {
    return reader.isNull() ? NO_READER : reader->getInteger(path, out);
}

int ConfReader::getReal(const SmartPointer<ConfReader>& reader, const std::string& path, double& out) {
    return reader.isNull() ? NO_READER : reader->getReal(path, out);
}

int ConfReader::getDirName(const SmartPointer<ConfReader>& reader, const std::string& path,
                           std::string& out) {
    return reader.isNull() ? NO_READER : reader->getDirName(path, out);
}

int ConfReader::getFileName(const SmartPointer<ConfReader>& reader, const std::string& path, std::string& out,
                            bool verifySignature) {
    return reader.isNull() ? NO_READER : reader->getFileName(path, out, verifySignature);
}

int ConfReader::getNetworkPort(const SmartPointer<ConfReader>& reader, const std::string& path,
                               unsigned short& out) {
    return reader.isNull() ? NO_READER : reader->getNetworkPort(path, out);
}

int ConfReader::getSubObjects(const SmartPointer<ConfReader>& reader, const std::string& path,
                              std::list<std::string>& names) {
    return reader.isNull() ? NO_READER : reader->getSubObjects(path, names);
}

int ConfReader::getTimeSpan(const SmartPointer<ConfReader>& reader, const std::string& path,
                            TimeSpanParts& out) {
    return reader.isNull() ? NO_READER : reader->getTimeSpan(path, out);
}

// ---------------------------------------------------------------- logging

void ConfReader::debug(int level, const char* text) const {
    // A reader without a logger stays silent. A failing logger must not fail a load or a lookup,
    // nor throw out of the destructor, which logs as well, so both families of exceptions are
    // swallowed.
    if (logger_.isNull()) return;
    try {
        logger_->debug(level, text);
    } catch (const Exception&) {
    } catch (const std::exception&) {
    }
}

void ConfReader::debug(int level, const char* format, const ParamStream& params) const {
    if (logger_.isNull()) return;
    try {
        logger_->debug(level, format, params);
    } catch (const Exception&) {
    } catch (const std::exception&) {
    }
}

void ConfReader::error(int messageId, const ParamStream& params) const {
    if (logger_.isNull()) return;
    // As in debug, a logging failure does not reach the caller: getValue still returns its status.
    try {
        logger_->error(messageId, params);
    } catch (const Exception&) {
    } catch (const std::exception&) {
    }
}

void ConfReader::warning(int messageId, const ParamStream& params) const {
    if (logger_.isNull()) return;
    try {
        logger_->warning(messageId, params);
    } catch (const Exception&) {
    } catch (const std::exception&) {
    }
}

// Writes the notes in the order they were made. number is a level for debug notes and a message id
// for the others.
void ConfReader::emit(const std::vector<Note>& notes) const {
    for (const Note& note : notes) {
        if (note.isDebug) {
            // A note without parameters goes to the overload that takes none.
            if (note.params.text().empty()) {
                debug(note.number, note.format.c_str());
            } else {
                debug(note.number, note.format.c_str(), note.params);
            }
        } else if (note.isWarning) {
            warning(note.number, note.params);
        } else {
            error(note.number, note.params);
        }
    }
}

}  // namespace Vexaro
