#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/Monopoly.h"
#include "common/SmartPointer.h"
#include "common/TimeSpanParts.h"
#include "config/DOMNode.h"
#include "config/Tokenizer.h"
#include "logger/handle/LoggerCentre.h"
#include "logger/handle/LoggerUnit.h"
#include "logger/handle/ParamStream.h"

namespace Vexaro {

// Typed access to the configuration tree by dotted path ("protocol.network.
// server-port"). Values may refer to other entries as "${path}".
//
// One reader serves every thread while the service thread reloads it: a load
// builds a whole new tree and then swaps it in, and every getter works on the
// tree that was current when it started (the tree lives on until the last
// getter using it is done). Getters never throw; they answer a status and
// leave their output alone unless the status is OK, so callers preset their
// defaults. Nothing is logged while a lock of the reader is held: the logger
// reads its settings here under its own lock.
class ConfReader {
  public:
    static constexpr int OK = 0;
    static constexpr int NO_VALUE = 1;
    static constexpr int NOT_FOUND = 2;
    static constexpr int WRONG_TYPE = 3;
    static constexpr int BAD_BOOLEAN = 4;
    static constexpr int BAD_VALUE = 5;
    static constexpr int UNTERMINATED_REFERENCE = 6;
    static constexpr int NO_READER = 7;

    // Logging module of every reader.
    static constexpr int MODULE = 1;
    // A bigger file is refused as unreadable and the previous tree stays.
    static constexpr std::uint64_t MAX_FILE_SIZE = 64ull * 1024 * 1024;
    // Blocks nested deeper are a syntax error.
    static constexpr int MAX_DEPTH = 200;
    // Expanding a value stops (status 6) after this many references, or when
    // the text would grow beyond MAX_EXPANDED_SIZE: a reference to itself
    // must not loop or eat the memory.
    static constexpr int MAX_REFERENCES = 100;
    static constexpr std::size_t MAX_EXPANDED_SIZE = 1024 * 1024;

    explicit ConfReader(SmartPointer<LoggerCentre> centre);
    // A reader of a tree at hand (a check's, see check) that logs nothing:
    // what a file would configure, read as the reader reads it, without
    // touching the reader in use.
    explicit ConfReader(std::shared_ptr<const DOMNode> tree);
    ConfReader(const ConfReader&) = delete;
    ConfReader& operator=(const ConfReader&) = delete;
    virtual ~ConfReader();

    // Rebuilds the tree from the whole file. Unreadable (or too big): the old
    // tree stays. Syntax error: the entries completed before it replace the
    // old tree. Outcomes are only logged.
    void load(const std::string& fileName);
    // The same with a text already at hand; fileName only names it in the log.
    void loadText(const std::string& text, const std::string& fileName);

    // Reads entries into parent until a "}" closes the block (false) or the
    // tokens run out (true). Throws ConfigException CF_CONF on a syntax error
    // (after its debug line) and CF_MEM when a node cannot be made.
    bool parse(Tokenizer& tokenizer, DOMNode* parent);

    // What kept the last load of a file from giving a tree: a file that could
    // not be read, or a syntax error (which keeps only the entries before it).
    struct LoadFault {
        // INCOMPLETE (check only): parsed without a syntax error, but a load
        // would not take all of it, or would close a block the file left open.
        enum Kind { NONE, UNREADABLE, SYNTAX, INCOMPLETE };
        Kind kind = NONE;
        std::string file;
        // UNREADABLE: the system's words, empty when it gave none; SYNTAX: the
        // parser's cause ("Missing '='."); INCOMPLETE: what is not taken.
        std::string cause;
        // SYNTAX, INCOMPLETE: where the parser stopped (1-based), and the name
        // of the entry it was reading (a comment line is taken for one), if any;
        // for a block left open, the dotted path of the innermost one and the
        // line where it begins.
        int line = 0;
        std::string entry;
    };
    LoadFault lastLoadFault() const;
    // The file the last load() read or tried to read; empty before one.
    std::string loadedFile() const;

    // Whether a load of the file would take all of it, without loading it:
    // read as load() reads it and parsed by the same parser into a tree of
    // its own; nothing is logged. Beyond the faults a load records, a file is
    // INCOMPLETE when it holds no entry, when a "}" that closes no block
    // leaves text after it unread, when it ends inside an entry before the
    // entry's "{" (a quote left open takes the rest of the file), or when it
    // ends with a block still open: a load drops such text, or closes such a
    // block where the file ends, without a word. Its causes are sentences, an
    // unreadable file's too ("The file cannot be read: ..."), at line 1.
    // tree, when given, gets the parsed tree of a file found whole.
    static LoadFault check(const std::string& fileName, std::shared_ptr<const DOMNode>* tree = nullptr);

    // The one rule for a NetworkPort value: digits only, 0 to 65535. The
    // getter refuses any other text, and a load warns about it.
    static bool readNetworkPort(const std::string& text, unsigned short& out);

    // The current tree (its root is named "Root"), null before the first load.
    std::shared_ptr<const DOMNode> getRoot() const;
    // The entry at a dotted path, or null. The handle keeps its whole tree
    // alive, so it stays valid across reloads.
    std::shared_ptr<const DOMNode> findNode(const std::string& path) const;

    // The value of the entry of type typeName with its references expanded
    // ("DirName" and "FileName" values trimmed and their separators cleaned
    // up). value gets the raw value before the references are expanded, so
    // after status 1, 2 or 6 from a reference it holds the partly expanded text.
    int getValue(const std::string& path, const std::string& typeName, std::string& value) const;
    int getString(const std::string& path, std::string& out, bool trim, bool lowerCase) const;
    int getBool(const std::string& path, bool& out) const;
    // Decimal, as strtol: leading blanks, a sign, the digits up to the first
    // other byte (none: 0), clamped to the 32-bit range.
    int getInteger(const std::string& path, int& out) const;
    int getReal(const std::string& path, double& out) const;
    // Ends with a separator unless empty.
    int getDirName(const std::string& path, std::string& out) const;
    // BAD_VALUE for a name with "?" or "*" or ending in a separator. No signed
    // file table exists: verifySignature asks for a check that always fails
    // as "not listed" (NOT_FOUND).
    int getFileName(const std::string& path, std::string& out, bool verifySignature) const;
    // BAD_VALUE for a text readNetworkPort refuses ("80O", "70000", "-1").
    int getNetworkPort(const std::string& path, unsigned short& out) const;
    // Appends the names of the entry's children, whatever its type.
    int getSubObjects(const std::string& path, std::list<std::string>& names) const;
    int getTimeSpan(const std::string& path, TimeSpanParts& out) const;

    // The same through a handle: NO_READER when it is empty (or the reader
    // was destroyed for all holders).
    static int getValue(const SmartPointer<ConfReader>& reader, const std::string& path,
                        const std::string& typeName, std::string& value);
    static int getString(const SmartPointer<ConfReader>& reader, const std::string& path, std::string& out,
                         bool trim, bool lowerCase);
    static int getBool(const SmartPointer<ConfReader>& reader, const std::string& path, bool& out);
    static int getInteger(const SmartPointer<ConfReader>& reader, const std::string& path, int& out);
    static int getReal(const SmartPointer<ConfReader>& reader, const std::string& path, double& out);
    static int getDirName(const SmartPointer<ConfReader>& reader, const std::string& path, std::string& out);
    static int getFileName(const SmartPointer<ConfReader>& reader, const std::string& path, std::string& out,
                           bool verifySignature);
    static int getNetworkPort(const SmartPointer<ConfReader>& reader, const std::string& path,
                              unsigned short& out);
    static int getSubObjects(const SmartPointer<ConfReader>& reader, const std::string& path,
                             std::list<std::string>& names);
    static int getTimeSpan(const SmartPointer<ConfReader>& reader, const std::string& path,
                           TimeSpanParts& out);

  private:
    // A log line kept back until the reader's locks are given up.
    struct Note {
        bool isDebug;
        int number;  // debug level or message number
        std::string format;
        ParamStream params;
        // Numbered messages only: a WARNING instead of an ERROR.
        bool isWarning = false;
    };
    // Warnings for every entry whose type word is unknown or whose value
    // does not read as its type (values with references are read later).
    static void checkValues(const DOMNode* node, const std::string& parentPath, std::vector<Note>& notes);

    // Where a parse stopped: on a syntax error the parser's debug line and
    // the entry being read (empty between entries); endedInEntry when the
    // tokens ran out inside an entry, which entry then names, its name
    // beginning at entryAt in the text; openBlock (a dotted path) and
    // openLine when they ran out inside the block of an entry.
    struct Stop {
        std::string complaint;
        std::string entry;
        bool endedInEntry = false;
        std::size_t entryAt = 0;
        std::string openBlock;
        int openLine = 0;
        // While parsing: the line reached, and the names of the entries whose
        // blocks are being read, outermost first.
        int line = 1;
        std::vector<std::string> blocks;
    };
    static bool parseBlock(Tokenizer& tokenizer, DOMNode* parent, int depth, Stop& stop);
    // A whole text parsed into root. fault: NONE, SYNTAX (with the
    // exception's trace and the parser's complaint), or INCOMPLETE for text
    // the parse does not take (a stray "}" before more text, an entry cut off).
    struct Parsed {
        LoadFault fault;
        std::string complaint;
        std::string trace;
    };
    static Parsed parseText(const std::string& fileName, const std::string& text, DOMNode* root);
    // The whole file; FileException when it cannot be read or is too big.
    static void readWholeFile(const std::string& fileName, std::string& out);
    static const DOMNode* findIn(const DOMNode* root, std::string_view path);

    // The body of load and loadText; text is null when the file must be read.
    void build(const std::string& fileName, const std::string* text);
    // Reads, parses and swaps in the tree; called with lock_ held.
    void rebuild(const std::string& fileName, const std::string* text, std::vector<Note>& notes);
    void recordFault(LoadFault fault);
    std::shared_ptr<const DOMNode> snapshot() const;
    void publish(std::shared_ptr<const DOMNode> tree);

    // Logging never lets an error of the log pipeline out of the reader.
    void debug(int level, const char* text) const;
    void debug(int level, const char* format, const ParamStream& params) const;
    void error(int messageId, const ParamStream& params) const;
    void warning(int messageId, const ParamStream& params) const;
    void emit(const std::vector<Note>& notes) const;

    SmartPointer<LoggerUnit> logger_;
    // Serializes loads.
    Monopoly lock_;
    // Guards only the swap of root_ and the copies getters take of it.
    mutable std::mutex rootMutex_;
    std::shared_ptr<const DOMNode> root_;
    // Under rootMutex_.
    LoadFault lastFault_;
    std::string loadedFile_;
};

}  // namespace Vexaro
