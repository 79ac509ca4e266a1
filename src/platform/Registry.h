#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/UniqueFd.h"

namespace Vexaro::Platform {

// The registry store: a plain directory tree under VEXARO_REGISTRY (default
// /var/lib/vexaro/registry) that sibling programs and shell commands use too.
//
//   <store>/<hive>/<key>/<key>/.../<value name>.<type suffix>
//
// Each key is a directory, each value one file whose content is the value:
// ".sz" and ".expand_sz" text (no trailing newline), ".multi_sz" strings
// separated by NUL bytes, ".dword" decimal text, ".binary" raw bytes.
// The store's top directory must exist: writes create missing keys below it,
// never the store itself. Key paths are separated by '\' (or '/'). Key and value names match without
// regard to ASCII case; a new value takes the spelling that wrote it and
// replaces every file of that name, whatever its spelling or type. Names are
// escaped on their way to file names ('%', '/', NUL and a leading '.' become
// "%XX"), so no name reaches outside the store; names beginning with '.' in
// the store (".lock", temporary files) are the store's own.
//
// Every write goes through a temporary file in the key's directory, fsync and
// rename, under an exclusive lock on the key's ".lock" file, so a reader never
// sees half a value and two writers never lose the value between them. Every
// call takes the hive as an argument. The one thing kept process-wide is a
// listing of each key directory read lately, taken again whenever the
// directory's time changes.
class Registry {
  public:
    enum class Type { String, ExpandString, MultiString, Dword, Binary };
    enum class Status { Ok, OutOfMemory, NotFound, WrongType };

    struct Value {
        Type type = Type::String;
        // The file's bytes; for Dword the decimal text as stored.
        std::string data;
    };

    // The store's top directory (VEXARO_REGISTRY, read on every call), without a trailing '/'.
    static std::string storeDirectory();

    // One of HKEY_CLASSES_ROOT, HKEY_CURRENT_CONFIG, HKEY_CURRENT_USER,
    // HKEY_LOCAL_MACHINE, HKEY_USERS (exact spelling).
    static bool isHive(const std::string& hive);

    static bool keyExists(const std::string& hive, const std::string& key);
    // Creates the key and its parents where missing; true when it exists afterwards.
    static bool createKey(const std::string& hive, const std::string& key);

    // NotFound: no such key or value, an unknown hive, an empty name or an
    // unreadable file. A reader that finds several files of one name takes the newest.
    static Status read(const std::string& hive, const std::string& key, const std::string& name, Value& out);

    // Where a read that found nothing stopped, and why: what a caller names
    // for an operator, who must tell a folder that cannot be entered from a
    // value that is not there.
    struct Stop {
        enum class At {
            Nowhere,     // the value was read
            AboveStore,  // path: a folder above the store that cannot be entered
            Store,       // path: the store, not there or not to be entered
            Key,         // path: a key's folder (the hive's too), not there or not to be entered
            Value,       // path: the key's folder when the value is not there, else the value's file
        };
        At at = At::Nowhere;
        std::string path;
        // The system's error number; ENOENT (or ENOTDIR) where the thing is not there.
        int error = 0;
    };
    // read(), saying where it stopped when it answers anything but Ok.
    static Status read(const std::string& hive, const std::string& key, const std::string& name, Value& out,
                       Stop& stop);

    // One value read again and again (a signal looked at every few seconds):
    // while neither the key's directory nor the value's file has changed, a
    // read costs two system calls (a stat of each) and gives what was read
    // before; else it reads as Registry::read does. Not for several threads.
    class Watch {
      public:
        Watch(std::string hive, std::string key, std::string name);
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;
        Status read(Value& out);

      private:
        std::string hive_, key_, name_;
        UniqueFd dir_;
        struct stat dirState_ {};
        // The file read; empty when the value was not found.
        std::string file_;
        struct stat fileState_ {};
        Status status_ = Status::NotFound;
        Value value_;
        // False until a look saw times old enough to be trusted.
        bool settled_ = false;
    };
    // A String, ExpandString or MultiString value's bytes; any other type is WrongType.
    static Status readString(const std::string& hive, const std::string& key, const std::string& name,
                             std::string& out);
    // A Dword value; WrongType for another type or a text that is not a number
    // from 0 to 4294967295.
    static Status readDword(const std::string& hive, const std::string& key, const std::string& name,
                            std::uint32_t& out);

    // Creates the key when missing. A Dword's data must be a number from 0 to
    // 4294967295 (it is stored in its plain decimal form). False on any failure,
    // with errno saying why; the old value then stays whole.
    static bool write(const std::string& hive, const std::string& key, const std::string& name, Type type,
                      const std::string& data);
    static bool writeDword(const std::string& hive, const std::string& key, const std::string& name,
                           std::uint32_t value);

    // Tests: for the object's life, a write for which this answers true fails
    // with the error number before it touches the store (a full or read-only store).
    using WriteFailure = std::function<bool(const std::string& key, const std::string& name)>;
    class ScopedWriteFailure {
      public:
        explicit ScopedWriteFailure(WriteFailure failure, int error = EROFS);
        ~ScopedWriteFailure();
        ScopedWriteFailure(const ScopedWriteFailure&) = delete;
        ScopedWriteFailure& operator=(const ScopedWriteFailure&) = delete;

      private:
        WriteFailure previous_;
        int previousError_ = 0;
    };

    // The file name suffix of a type, with its dot (".sz", ...).
    static const char* suffix(Type type);
    // A name as it appears in a file name (before the suffix).
    static std::string escapeName(const std::string& name);
    static std::string unescapeName(const std::string& fileName);
    // Decimal text, optionally surrounded by ASCII white space, of 0 to 4294967295.
    static std::optional<std::uint32_t> parseDword(const std::string& text);
};

}  // namespace Vexaro::Platform
