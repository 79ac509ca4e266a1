#include "common/FileBase.h"

#include <exception>
#include <new>

#include "common/BasicFile.h"
#include "common/FileException.h"
#include "common/FileUtils.h"
#include "platform/FileHandle.h"
#include "platform/FileSystem.h"
#include "platform/Sleep.h"
#include "platform/ThreadWait.h"

namespace Vexaro {

namespace {

// Replacing the file is tried this often, this far apart (each try itself
// retries a few times).
constexpr int kCommitTries = 10;
constexpr std::int64_t kCommitRetryMillis = 2000;
constexpr std::uint64_t kCopyBlock = 256 * 1024;

}  // namespace

FileBase::FileBase(const std::string& path) : name(path) {}

FileBase::~FileBase() = default;

std::int64_t FileBase::position() { return pos; }

bool FileBase::eof() { return false; }

int FileBase::systemError() const { return 0; }

void FileBase::checkText(const std::string& text) {
    if (!FileUtils::hasOnlyTextChars(text)) throw FileException(TEXT_CHARS, name, __FILE__, __LINE__);
}

std::string FileBase::tempName() const {
    return FileUtils::directoryPart(name) + "." + FileUtils::baseName(name) + ".vxtmp";
}

std::string FileBase::getBaseName() const { return FileUtils::baseName(name); }

std::uint64_t FileBase::fileSize() const { return FileUtils::fileSize(name); }

int FileBase::prepareWrite(std::uint16_t flags, bool holdTarget, bool copyOld, int memCode, std::string& path) {
    path = name;
    usesTemp = false;
    lockFile.reset();
    if ((flags & ACCESS_NOLOCK) != 0) return 0;
    try {
        lockFile = std::make_unique<LockFile>(name);
    } catch (const std::bad_alloc&) {
        return memCode;
    }
    // Another owner's lock: broken only when it has expired or its writer is
    // gone, never when it cannot be read.
    if (lockFile->isLocked() && !lockFile->unlock()) {
        lockFile.reset();
        return FileException::FL_IS_LOCKED;
    }
    if (!lockFile->lock(lockTimeout, holdTarget)) {
        const int code = lockFile->lostRace() ? FileException::FL_IS_LOCKED : FileException::FL_CANNOT_LOCK;
        lockFile.reset();
        return code;
    }
    if ((flags & ACCESS_UNSAFE) != 0) return 0;
    // Only now, under the lock, is the copy ours to make.
    usesTemp = true;
    path = tempName();
    if (FileUtils::fileExists(name)) {
        if (!startCopy(copyOld)) {
            FileUtils::removeFile(path, true);
            usesTemp = false;
            lockFile->unlock();
            lockFile.reset();
            return FileException::FL_CANNOT_COPY;
        }
    } else if (FileUtils::fileExists(path) && !FileUtils::removeFile(path, true)) {
        // A copy left by a killed writer must not become part of this one.
        usesTemp = false;
        lockFile->unlock();
        lockFile.reset();
        return FileException::FL_CANNOT_OPEN;
    }
    return 0;
}

bool FileBase::startCopy(bool withContent) {
    BasicFile out;
    if (!out.open(tempName(), BasicFile::MODE_WRITE)) return false;
    if (withContent) {
        BasicFile in;
        if (!in.open(name, BasicFile::MODE_READ)) return false;
        std::string block;
        do {
            if (!in.read(block, kCopyBlock)) return false;
            if (!block.empty() && !out.write(block)) return false;
        } while (block.size() == kCopyBlock);
    }
    return out.close();
}

void FileBase::keepPermissions() {
    Platform::FileSystem::PathStatus status;
    if (Platform::FileSystem::status(name, status) == 0) {
        Platform::FileSystem::setMode(tempName(), status.mode);
    }
}

int FileBase::commit(bool syncTemp) {
    if (!usesTemp) {
        const bool unlocked = !lockFile || lockFile->unlock();
        markClosed();
        return unlocked ? 0 : FileException::FL_CANNOT_UNLOCK;
    }
    if (lockFile && !lockFile->stillOwned()) {
        // Another writer broke our lock after a stall: the copy may be
        // its copy by now, so neither it nor the file is touched.
        usesTemp = false;
        lockFile->unlock();
        markClosed();
        return FileException::FL_IS_LOCKED;
    }
    if (syncTemp) {
        Platform::FileHandle copy;
        Platform::FileHandle::OpenFlags flags;
        if (copy.open(tempName(), flags) != 0 || copy.sync() != 0) {
            dropWrite();
            return FileException::FL_CANNOT_CLOSE;
        }
    }
    keepPermissions();
    bool moved = false;
    // The rename syncs the directory itself.
    bool durable = true;
    for (int attempt = 0; attempt < kCommitTries && !moved; ++attempt) {
        if (attempt > 0) Platform::sleepMillis(kCommitRetryMillis);
        moved = FileUtils::renameFile(tempName(), name, true, durable);
    }
    if (!moved) {
        // The complete copy stays under tempName(); the next writer replaces it.
        if (lockFile) lockFile->unlock();
        markClosed();
        return FileException::FL_RENAME;
    }
    usesTemp = false;
    const bool unlocked = !lockFile || lockFile->unlock();
    markClosed();
    if (!unlocked) return FileException::FL_CANNOT_UNLOCK;
    return durable ? 0 : FileException::FL_CANNOT_CLOSE;
}

int FileBase::dropWrite() {
    const bool ours = !lockFile || lockFile->stillOwned();
    if (usesTemp && ours) FileUtils::removeFile(tempName(), true);
    usesTemp = false;
    // Only an in-place write can have created the file.
    if (lockFile && ours && (access & ACCESS_UNSAFE) != 0 && !lockFile->targetExisted()) {
        FileUtils::removeFile(name, false);
    }
    const bool unlocked = !lockFile || lockFile->unlock();
    markClosed();
    return unlocked ? 0 : FileException::FL_CANNOT_UNLOCK;
}

void FileBase::cleanUpFailedOpen() {
    if (usesTemp) FileUtils::removeFile(tempName(), true);
    usesTemp = false;
    if (lockFile) {
        lockFile->unlock();
        lockFile.reset();
    }
}

void FileBase::markClosed() {
    closed = true;
    access = 0;
    pos = 0;
}

void FileBase::markOpen(std::uint16_t flags) {
    closed = false;
    access = flags;
    writeFailed = false;
    uncaughtAtOpen = std::uncaught_exceptions();
}

void FileBase::closeOnDestruction() {
    if (closed) return;
    // A failed commit is dropped here (its copy and the old file stay as they
    // are). The commit's waits do not throw for a thread asked to end; it ends
    // at its next wait after this.
    Platform::DeferTermination defer;
    try {
        if (unwinding()) {
            discard();
        } else {
            close();
        }
    } catch (...) {
    }
}

bool FileBase::unwinding() const { return std::uncaught_exceptions() > uncaughtAtOpen; }

}  // namespace Vexaro
