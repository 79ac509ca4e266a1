#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/LockFile.h"
#include "common/TimeSpan.h"

namespace Vexaro {

// The file interface the rest of the system programs against: one named file,
// opened with a set of access flags, read and written by bytes, strings and
// lines, closed with (close) or without (discard) committing. Failures are
// thrown as FileException.
//
// A safe write (ACCESS_WRITE without ACCESS_UNSAFE) never changes the file
// until it is committed: the writer takes the lock "<name>.lock" first, writes
// a copy beside it (tempName(), starting from the file's content when the
// mode needs it), and close() checks every write, flushes, syncs, renames the copy
// over the file and syncs the directory before it releases the lock. So the
// file holds its old content or the complete new one, also when the process
// is killed at any moment. A write that failed, or a destructor reached while
// an exception or a thread termination unwinds the stack, discards instead.
//
// A file object belongs to one thread at a time.
class FileBase {
  public:
    static constexpr std::uint16_t ACCESS_READ = 0x01;
    static constexpr std::uint16_t ACCESS_WRITE = 0x02;
    // With read and write: empty the file instead of keeping it.
    static constexpr std::uint16_t ACCESS_TRUNCATE = 0x04;
    static constexpr std::uint16_t ACCESS_CREATE = 0x08;
    static constexpr std::uint16_t ACCESS_APPEND = 0x10;
    // Write in place, without the copy.
    static constexpr std::uint16_t ACCESS_UNSAFE = 0x20;
    // No lock file for a write open.
    static constexpr std::uint16_t ACCESS_NOLOCK = 0x40;

    // The FileException code of checkText; it has no name of its own.
    static constexpr int TEXT_CHARS = 27;

    explicit FileBase(const std::string& path);
    virtual ~FileBase();
    FileBase(const FileBase&) = delete;
    FileBase& operator=(const FileBase&) = delete;

    virtual void open(std::uint16_t access) = 0;
    // Closes and commits.
    virtual void close() = 0;
    // Closes without committing.
    virtual void discard() = 0;
    // Reads up to count bytes; true when count bytes came.
    virtual bool readBytes(std::string& out, std::uint64_t count) = 0;
    virtual std::uint64_t read(void* buffer, std::uint64_t count) = 0;
    virtual bool writeString(const std::string& text) = 0;
    virtual std::uint64_t write(const void* data, std::uint64_t count) = 0;
    virtual std::string readLine() = 0;
    virtual void writeLine(const std::string& text) = 0;
    virtual void flush() = 0;
    // whence 0 from the beginning, 1 from the current position, 2 from the end.
    virtual std::int64_t seek(std::int64_t offset, std::int32_t whence) = 0;
    virtual std::int64_t position();
    virtual bool eof();
    // Throws FileException code 27 (TEXT_CHARS) with the file's name when text
    // holds a control byte other than TAB, LF and CR.
    virtual void checkText(const std::string& text);
    // The errno behind the last failure the system reported; 0 when none is known.
    virtual int systemError() const;

    std::string getName() const { return name; }
    std::string getBaseName() const;
    // The size on disk, whether or not the object is open.
    std::uint64_t fileSize() const;

  protected:
    // What a write open does before the stream is opened, and what a commit
    // and a discard do after it is closed. Each answers 0 or the FileException
    // code to throw, so that the implementation throws with its own location.

    // Takes the lock (unless ACCESS_NOLOCK) and, for a safe write, prepares
    // the copy while the file exists: a copy of it when copyOld is set,
    // else empty; without the file, no stray copy left by a killed writer
    // remains. path becomes the name to open.
    // memCode is the code for a lock object that cannot be made.
    int prepareWrite(std::uint16_t flags, bool holdTarget, bool copyOld, int memCode, std::string& path);
    // Creates the copy, holding a copy of the file's content when
    // withContent is set.
    bool startCopy(bool withContent);
    // For a safe write: makes the closed copy durable (syncTemp), renames it
    // over the file and syncs the directory, all under the lock; then releases
    // the lock. The object is closed afterwards, also on failure.
    int commit(bool syncTemp);
    // Gives the copy the permissions of the file it is to replace: a
    // private file must not become readable to others by a rewrite.
    void keepPermissions();
    // Drops the copy, a file this writer created, and the lock. The
    // object is closed afterwards.
    int dropWrite();
    // Undoes prepareWrite after the stream failed to open.
    void cleanUpFailedOpen();
    void markClosed();
    void markOpen(std::uint16_t access);
    // For the destructor of an implementation (the base's own is too late
    // for close and discard): commits an open file, or discards it when
    // reached while an exception unwinds the stack. Never throws.
    void closeOnDestruction();
    // The copy of a safe write: ".<base name>.vxtmp" beside the file. No
    // other writer's name plus ".tmp" can be it, so a file staged as
    // "<name>.tmp" (a received file) is never taken for a stray copy.
    std::string tempName() const;

    std::string name;
    bool usesTemp = false;
    std::uint16_t access = 0;
    std::int64_t pos = 0;
    bool closed = true;
    std::unique_ptr<LockFile> lockFile;
    TimeSpan lockTimeout{30};
    // A write, flush or recompression failed since the open: close() must not commit.
    bool writeFailed = false;

  private:
    // An exception unwinds the stack (a thread termination included) that
    // was not already in flight at open.
    bool unwinding() const;

    int uncaughtAtOpen = 0;
};

}  // namespace Vexaro
