#include "jobs/ReadDir.h"

#include <cerrno>

#include "common/FileBase.h"
#include "common/FileException.h"
#include "common/FileUtils.h"
#include "config/ConfReader.h"
#include "jobs/ContentCheck.h"
#include "jobs/DataType.h"
#include "jobs/JobLog.h"
#include "network/ProtocolHandler.h"
#include "network/ProtocolLog.h"
#include "platform/FileSystem.h"
#include "platform/ThreadTerminated.h"

namespace Vexaro {

namespace {

namespace FS = Platform::FileSystem;

constexpr const char* DATA_DIRECTORY = "Vexaro.directories.data";

// Numbered ".error" names tried before a rename is given up.
constexpr int MAX_ERROR_NAMES = 10000;

constexpr int MSG_EMPTY_DIRECTORY = 95;

// Vexaro.directories.data, quietly empty when it is not configured (or no
// configuration is read yet): the data type then comes from the whole directory.
std::string dataDirectory() {
    std::string out;
    const SmartPointer<ConfReader> config = ProtocolHandler::configIfSet();
    if (config.isNull() || ConfReader::getDirName(config, DATA_DIRECTORY, out) != ConfReader::OK) return {};
    return out;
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

void skipping(const std::string& path) {
    ProtocolLog::debug(2, "readdir: Skipping \"%s\": not a regular file.", ParamStream::create() << path);
}

// Only regular files are read: a FIFO would block the job thread, a device
// has no end, and a planted link could make the service read (and send) any
// file it can reach. Directories are passed over quietly.
bool isRegularFile(const std::string& path) {
    FS::PathKind kind{};
    if (FS::kindOf(path, kind) != 0) return false;
    if (kind == FS::PathKind::Regular) return true;
    if (kind != FS::PathKind::Directory) skipping(path);
    return false;
}

// The first folder of the pattern, below the job's directory, that is a link
// (directory and folder as the job names them), or empty: the listing went
// through it, and every statement after readdir would name a file outside the
// directory. Each component is looked at, "a" as well as "a/b"; the directory
// itself may be a link (the installation's choice).
std::string linkedFolder(const std::string& directory, const std::string& folder) {
    for (std::size_t slash = folder.find('/'); slash != std::string::npos;
         slash = folder.find('/', slash + 1)) {
        if (slash == 0 || folder[slash - 1] == '/') continue;
        const std::string path = directory + folder.substr(0, slash);
        FS::PathKind kind{};
        if (FS::kindOf(path, kind) == 0 && kind == FS::PathKind::SymbolicLink) return path;
    }
    return {};
}

enum class Verdict { Clean, Damaged, NotRegular };

Verdict inspect(const std::string& path, ContentCheck& check) {
    ProtocolLog::debug(3, "hasInvalidChars: Trying to verify '%s'", ParamStream::create() << path);
    try {
        // Checked again on the open itself: the name may have changed since it was listed.
        if (!check.open(path)) return Verdict::NotRegular;
        ProtocolLog::debug(3, "hasInvalidChars: Opened '%s'", ParamStream::create() << path);
        check.verify();
        return Verdict::Clean;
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
    return Verdict::Damaged;
}

}  // namespace

bool hasInvalidChars(const std::string& path) {
    ContentCheck check;
    const Verdict verdict = inspect(path, check);
    if (verdict == Verdict::NotRegular) {
        JobLog::error(80, ParamStream::create()
                              << "FileException" << FileException(FileException::FL_CANNOT_OPEN).codeText()
                              << path);
    }
    return verdict != Verdict::Clean;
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
    state.listing.clear();
    if (directory.empty()) {
        // Left empty by a getconf that found nothing: the listing would be of the
        // service's current directory, or of the pattern's own folder.
        JobLog::error(MSG_EMPTY_DIRECTORY, ParamStream::create() << JobLog::jobName(program) << "readdir");
    } else {
        state.listing = FileUtils::listDirectory(directory, pattern);
    }
    // Where the listing looked: the pattern's folder is part of every name.
    const std::string patternFolder = FileUtils::patternFolder(pattern);
    const std::string folder = directory + patternFolder;
    ContentCheck check;
    for (const DirectoryEntry& entry : state.listing) {
        const std::string path = folder + entry.name;
        // Looked at again for each file: a folder may be replaced while the list is read.
        if (const std::string link = linkedFolder(directory, patternFolder); !link.empty()) {
            ProtocolLog::debug(2, "readdir: Skipping \"%s\": its folder \"%s\" is a link.",
                               ParamStream::create() << path << link);
            continue;
        }
        if (!isRegularFile(path)) continue;
        switch (inspect(path, check)) {
            case Verdict::Clean:
                state.files.push_back(path);
                break;
            case Verdict::Damaged:
                moveAside(path);
                break;
            case Verdict::NotRegular:
                skipping(path);
                break;
        }
    }
    state.dataType = DataType::choose(directory, pattern, dataDirectory());
    ProtocolLog::debug(5, "%s: Got %i file(s) of type %i. (%s, %s)",
                       ParamStream::create() << runName << static_cast<unsigned>(state.files.size())
                                             << state.dataType << directory << pattern);
    return 0;
}

}  // namespace Vexaro
