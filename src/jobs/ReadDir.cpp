#include "jobs/ReadDir.h"

#include <cerrno>
#include <cstddef>
#include <memory>

#include "common/FileBase.h"
#include "common/FileException.h"
#include "common/FileFactory.h"
#include "common/FileUtils.h"
#include "jobs/DataType.h"
#include "jobs/JobLog.h"
#include "network/ProtocolLog.h"
#include "platform/FileSystem.h"
#include "platform/ThreadTerminated.h"

namespace Vexaro {

namespace {

namespace FS = Platform::FileSystem;

// Content is checked in blocks of this size.
constexpr std::size_t BLOCK = 256 * 1024;
// Numbered ".error" names tried before a rename is given up.
constexpr int MAX_ERROR_NAMES = 10000;

bool isTextByte(unsigned char c) { return c >= 0x20 || c == '\t' || c == '\n' || c == '\r'; }

void checkBlock(const char* data, std::size_t size, const std::string& path) {
    for (std::size_t i = 0; i < size; ++i) {
        if (!isTextByte(static_cast<unsigned char>(data[i]))) {
            throw FileException(FileBase::TEXT_CHARS, path, __FILE__, __LINE__);
        }
    }
}

bool exists(const std::string& path) {
    FS::PathKind kind{};
    return FS::kindOf(path, kind) != ENOENT;
}

// Moves a damaged file aside under ".error" in place of its extension, never
// over another file: a taken name gets the smallest free "-<n>" before
// ".error". A file that already bears its ".error" name stays.
void moveAside(const std::string& path) {
    const std::string extension = FileUtils::extension(path);
    const std::string stem = extension.empty() ? path : path.substr(0, path.size() - extension.size() - 1);
    const std::string target = stem + ".error";
    if (target == path) return;
    for (int n = 0; n <= MAX_ERROR_NAMES; ++n) {
        const std::string candidate = n == 0 ? target : stem + "-" + std::to_string(n) + ".error";
        if (exists(candidate)) continue;
        ProtocolLog::debug(1, "Renaming %s to %s as it has invalid chars",
                           ParamStream::create() << path << candidate);
        const int err = FS::rename(path, candidate, false);
        if (err == 0) return;
        if (err == EEXIST) continue;  // taken meanwhile
        ProtocolLog::debug(1, "summarize: Failed to rename \"%s\" to \"%s\". Reason unknown.",
                           ParamStream::create() << path << candidate);
        return;
    }
    ProtocolLog::debug(1, "summarize: Failed to rename \"%s\" to \"%s\". Reason unknown.",
                       ParamStream::create() << path << target);
}

// Only regular files are read: a FIFO would block the job thread, a device
// has no end, and a planted link could make the service read (and send)
// any file it can reach.
bool isRegularFile(const std::string& path) {
    FS::PathKind kind{};
    if (FS::kindOf(path, kind) != 0) return false;
    if (kind == FS::PathKind::Regular) return true;
    if (kind != FS::PathKind::Directory) {
        ProtocolLog::debug(2, "readdir: Skipping \"%s\": not a regular file.", ParamStream::create() << path);
    }
    return false;
}

}  // namespace

bool hasInvalidChars(const std::string& path) {
    SmartPointer<FileBase> file = FileFactory::getFile(path);
    ProtocolLog::debug(3, "hasInvalidChars: Trying to verify '%s'", ParamStream::create() << path);
    try {
        if (file.isNull()) throw FileException(FileException::FL_MEM, path, __FILE__, __LINE__);
        file->open(FileBase::ACCESS_READ);
        ProtocolLog::debug(3, "hasInvalidChars: Opened '%s'", ParamStream::create() << path);
        const auto block = std::make_unique_for_overwrite<char[]>(BLOCK);
        while (!file->eof()) {
            const std::uint64_t got = file->read(block.get(), BLOCK);
            if (got == 0) break;
            checkBlock(block.get(), static_cast<std::size_t>(got), path);
        }
        file->close();
        return false;
    } catch (FileException& e) {
        e.addLocation(__FILE__, __LINE__);
        if (e.code() == FileBase::TEXT_CHARS) {
            ProtocolLog::debug(1, "hasInvalidChars: Input file '%s' is corrupt",
                               ParamStream::create() << path);
        }
        JobLog::error(80, ParamStream::create() << "FileException" << e.codeText() << path);
    } catch (const Platform::ThreadTerminated&) {
        throw;
    } catch (...) {
        ProtocolLog::debug(1, "hasInvalidChars: Unknown exception while reading '%s'",
                           ParamStream::create() << path);
        JobLog::error(80, ParamStream::create() << "Unknown"
                                                << "Unknown" << path);
    }
    return true;
}

std::int32_t readdir(JobRunState& state, const std::string& runName, const JobStatement& statement,
                     const std::vector<JobStatement>& program) {
    ProtocolLog::debug(5, "%s: Running function readdir.", ParamStream::create() << runName);
    state.files.clear();
    const std::vector<std::string>& args = statement.arguments;
    if (args.size() != 2 || args[0].empty() || args[1].empty()) {
        JobLog::error(63, ParamStream::create() << JobLog::jobName(program) << "readdir"
                                                << static_cast<unsigned>(args.size()) << 2);
        return -1;
    }
    std::string directory;
    if (!state.textArgument(args[0], directory)) {
        JobLog::error(64, ParamStream::create() << JobLog::jobName(program) << "readdir" << 1 << "string");
        return -1;
    }
    std::string pattern;
    if (!state.textArgument(args[1], pattern)) {
        JobLog::error(64, ParamStream::create() << JobLog::jobName(program) << "readdir" << 2 << "string");
        return -1;
    }
    // File names are joined to the directory as they stand.
    FileUtils::normalizeSeparators(directory);
    FileUtils::addTrailingSeparator(directory);
    state.directory = directory;
    state.pattern = pattern;

    ProtocolLog::debug(5, "%s: Searching for %s files...", ParamStream::create() << runName << pattern);
    state.listing = FileUtils::listDirectory(directory, pattern);
    for (const DirectoryEntry& entry : state.listing) {
        const std::string path = directory + entry.name;
        if (!isRegularFile(path)) continue;
        if (hasInvalidChars(path)) {
            moveAside(path);
        } else {
            state.files.push_back(path);
        }
    }
    state.dataType = DataType::choose(directory, pattern);
    ProtocolLog::debug(5, "%s: Got %i file(s) of type %i. (%s, %s)",
                       ParamStream::create() << runName << static_cast<unsigned>(state.files.size())
                                             << state.dataType << directory << pattern);
    return 0;
}

}  // namespace Vexaro
