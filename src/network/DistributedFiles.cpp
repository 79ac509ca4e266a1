#include "network/DistributedFiles.h"

#include <cerrno>
#include <cstdint>
#include <exception>
#include <system_error>
#include <utility>

#include "common/Exception.h"
#include "common/FileOps.h"
#include "common/FileStat.h"
#include "common/FileUtils.h"
#include "common/Monopoly.h"
#include "common/StringOps.h"
#include "config/ConfReader.h"
#include "network/ProtocolHandler.h"
#include "network/ProtocolLog.h"
#include "network/ReceivedConfiguration.h"
#include "platform/FileIdentity.h"
#include "platform/ThreadTerminated.h"

namespace Vexaro {

namespace {

constexpr int MSG_NOT_DURABLE = 40;
constexpr int MSG_CONFIGURATION_REFUSED = 99;

bool refusedByte(unsigned char c) {
    if (c < 0x20 || c == 0x7F) return true;
    switch (c) {
        case ':':
        case '?':
        case '*':
        case '<':
        case '>':
        case '|':
        case '"':
            return true;
        default:
            return false;
    }
}

// Absolute and free of "." and "..", as written (links are not looked at).
std::string absolute(const std::string& path) {
    std::string out = path;
    FileUtils::normalizeSeparators(out);
    if (out.empty() || out.front() != '/') out = FileOps::currentDirectory() + out;
    FileUtils::canonicalPath(out);
    return out;
}

// The directory, its separators cleaned up and one trailing separator, then the name.
std::string composePath(const std::string& directory, const std::string& name) {
    std::string out = directory;
    if (!out.empty()) {
        FileUtils::normalizeSeparators(out);
        FileUtils::addTrailingSeparator(out);
    }
    return out + name;
}

enum class Target { Stays, Components, Bin };

Target targetOf(const std::string& path) {
    const std::string extension = StringOps::toLowerCopy(FileUtils::extension(path));
    const std::string base = StringOps::toLowerCopy(FileUtils::baseName(path));
    if (extension == "xml") return base == "vexaro.xml" ? Target::Stays : Target::Components;
    if (extension == "conf") {
        return base == "appmapping.conf" || base == "jobdefs.conf" ? Target::Components : Target::Stays;
    }
    if (extension == "bin" || extension == "dll") return Target::Bin;
    return Target::Stays;
}

std::optional<std::string> configuredDirectory(const char* key) {
    std::string value;
    if (ConfReader::getDirName(ProtocolHandler::getConfig(), key, value) != ConfReader::OK)
        return std::nullopt;
    return value;
}

void notMoved(const std::string& path, const std::string& target) {
    ProtocolLog::debug(1, "Failed to move distributed file \"%s\" to \"%s\".",
                       ParamStream::create() << path << target);
}

// A rename failure that waiting may mend. Any other (a directory or a
// read-only file system in the way, no permission) stays what it is, and the
// wait would hold up the server's conversation for nothing.
bool mayPass(int error) { return error == EBUSY || error == ETXTBSY || error == EINTR; }

void move(const std::string& path, const std::string& target) {
    // A missing directory does not come back while the rename's retries wait,
    // and the wait would hold up the server's conversation.
    const std::string directoryPath = FileUtils::directoryPart(target);
    FileStat directory;
    if (!FileOps::stat(directoryPath.empty() ? "." : directoryPath, directory) ||
        (directory.attributes & FileStat::DIRECTORY) == 0) {
        notMoved(path, target);
        return;
    }
    FileStat existing;
    if (FileOps::stat(target, existing) && (existing.attributes & FileStat::READONLY) != 0) {
        // A rename would replace it regardless of its mode: keep both.
        ProtocolLog::debug(1, "Distributed file \"%s\" stays where it was received: \"%s\" is read-only.",
                           ParamStream::create() << path << target);
        return;
    }
    // One step: the destination holds the old file or the new one, never neither.
    bool durable = true;
    if (!FileOps::move(path, target, true, durable, mayPass)) {
        notMoved(path, target);
    } else if (!durable) {
        // Acknowledged all the same: after a power cut the file is at worst
        // back under its received name, as after a failed placement.
        const int error = errno;
        ProtocolHandler::getLogger()->error(MSG_NOT_DURABLE, ParamStream::create()
                                                                 << path << target
                                                                 << std::generic_category().message(error));
    }
}

void place(const std::string& path, const std::optional<std::string>& confDir,
           const std::optional<std::string>& binDir) {
    const std::optional<std::string> target = DistributedFiles::destination(path, confDir, binDir);
    if (!target) return;
    if (target->empty()) {
        ProtocolLog::debug(1, "Distributed file \"%s\" is supposed to be moved, but there was an error.",
                           ParamStream::create() << path);
        return;
    }
    ProtocolLog::debug(3, "Moving file \"%s\" to \"%s\".", ParamStream::create() << path << *target);
    if (absolute(path) == absolute(*target)) {
        // Removing the destination first would remove the file itself.
        ProtocolLog::debug(3, "Distributed file \"%s\" is already in place.", ParamStream::create() << path);
        return;
    }
    try {
        move(path, *target);
    } catch (const Platform::ThreadTerminated&) {
        throw;
    } catch (const Exception& e) {
        ProtocolLog::debugIfLogger(1, e.trace());
    } catch (...) {
        ProtocolLog::debugIfLogger(1, "Failed to move distributed file \"%s\" to \"%s\". Reason: Unknown.",
                                   ParamStream::create() << path << *target);
    }
}

// Whether two paths name the same file: the same name in the same directory
// as the file system finds them (links, "." and other spellings alike), or,
// where a directory cannot be looked at, the same path as written.
bool sameFile(const std::string& a, const std::string& b) {
    if (FileUtils::baseName(a) != FileUtils::baseName(b)) return false;
    const auto directoryOf = [](const std::string& path) {
        const std::string directory = FileUtils::directoryPart(path);
        return directory.empty() ? std::string(".") : directory;
    };
    Platform::FileIdentity first;
    Platform::FileIdentity second;
    if (Platform::FileIdentity::of(directoryOf(a), first) == 0 &&
        Platform::FileIdentity::of(directoryOf(b), second) == 0) {
        return first.sameFile(second);
    }
    return absolute(a) == absolute(b);
}

// The configuration file the reader loads, when path is it.
bool isReadersFile(const std::string& path) {
    const SmartPointer<ConfReader> reader = ProtocolHandler::configIfSet();
    if (reader.isNull()) return false;
    const std::string loaded = reader->loadedFile();
    return !loaded.empty() && sameFile(path, loaded);
}

// Serializes the receptions of the reader's file.
Monopoly& receptionLock() {
    static Monopoly lock;
    return lock;
}

// The timed enforce sleeps through the thread layer between its tries, so
// a termination request ends the wait.
constexpr std::uint64_t LOCK_WAIT_STEP_MS = 60 * 1000;

}  // namespace

bool DistributedFiles::checkName(const std::string& received, std::string& relative) {
    if (received.empty() || received.size() > MAX_NAME_LENGTH) return false;
    if (received.find("..") != std::string::npos) return false;
    std::string name;
    name.reserve(received.size());
    std::size_t component = 0;
    for (const char c : received) {
        if (refusedByte(static_cast<unsigned char>(c))) return false;
        if (c == '/' || c == '\\') {
            component = 0;
            // Leading separators go; a run of them counts once.
            if (name.empty() || name.back() == '/') continue;
            name += '/';
            continue;
        }
        if (++component > MAX_COMPONENT_LENGTH) return false;
        name += c;
    }
    // It must name a file: not a directory, nor the directory it lies in.
    if (name.empty() || name.back() == '/' || name == "." || name.ends_with("/.")) return false;
    relative = std::move(name);
    return true;
}

bool DistributedFiles::liesInside(const std::string& directory, const std::string& path) {
    std::string prefix = absolute(directory);
    if (prefix.back() != '/') prefix += '/';
    std::string full = absolute(path);
    // canonicalPath keeps a last ".": the directory itself.
    if (full.ends_with("/.")) full.resize(full.size() - 2);
    return full.size() > prefix.size() && full.compare(0, prefix.size(), prefix) == 0;
}

bool DistributedFiles::resolve(const std::string& directory, const std::string& received, std::string& path) {
    std::string relative;
    if (!checkName(received, relative)) return false;
    const std::string joined = composePath(directory, relative);
    if (!liesInside(directory, joined)) return false;
    path = joined;
    return true;
}

std::optional<std::string> DistributedFiles::destination(const std::string& path,
                                                         const std::optional<std::string>& confDir,
                                                         const std::optional<std::string>& binDir) {
    const std::string base = FileUtils::baseName(path);
    switch (targetOf(path)) {
        case Target::Stays:
            return std::nullopt;
        case Target::Components:
            return confDir ? composePath(composePath(*confDir, "Components"), base) : std::string();
        case Target::Bin:
            return binDir ? composePath(*binDir, base + "_unchecked") : std::string();
    }
    return std::nullopt;
}

void DistributedFiles::placeDistributedFile(const std::string& path,
                                            const std::optional<std::string>& confDir,
                                            const std::optional<std::string>& binDir) {
    try {
        place(path, confDir, binDir);
    } catch (const Platform::ThreadTerminated&) {
        throw;
    } catch (...) {
        ProtocolLog::debugIfLogger(1, "Failed to move distributed file \"%s\". Reason: Unknown.",
                                   ParamStream::create() << path);
    }
}

void DistributedFiles::placeDistributedFile(const std::string& path) {
    try {
        // Only the directory that the file's kind needs has to be configured.
        const Target target = targetOf(path);
        if (target == Target::Stays) return;
        const std::optional<std::string> confDir =
            target == Target::Components ? configuredDirectory("Vexaro.directories.conf") : std::nullopt;
        const std::optional<std::string> binDir =
            target == Target::Bin ? configuredDirectory("Vexaro.directories.bin") : std::nullopt;
        place(path, confDir, binDir);
    } catch (const Platform::ThreadTerminated&) {
        throw;
    } catch (...) {
        ProtocolLog::debugIfLogger(1, "Failed to move distributed file \"%s\". Reason: Unknown.",
                                   ParamStream::create() << path);
    }
}

DistributedFiles::Reception::Reception(std::string path) : path_(std::move(path)), receiving_(path_) {
    if (!isReadersFile(path_)) return;
    receiving_ = path_ + RECEIVED_SUFFIX;
    while (!receptionLock().enforce(LOCK_WAIT_STEP_MS)) {
    }
    held_ = true;
}

DistributedFiles::Reception::~Reception() { release(); }

void DistributedFiles::Reception::release() {
    if (held_) receptionLock().relax();
    held_ = false;
}

void DistributedFiles::Reception::place() {
    if (receiving_ == path_) {
        placeDistributedFile(path_);
        return;
    }
    try {
        const std::optional<ReceivedConfiguration::Refusal> refusal = ReceivedConfiguration::check(receiving_);
        if (!refusal) {
            ProtocolLog::debug(3, "Moving file \"%s\" to \"%s\".",
                               ParamStream::create() << receiving_ << path_);
            move(receiving_, path_);
        } else {
            ProtocolHandler::getLogger()->error(MSG_CONFIGURATION_REFUSED, ParamStream::create()
                                                                               << path_ << refusal->line
                                                                               << refusal->cause << receiving_);
        }
    } catch (const Platform::ThreadTerminated&) {
        throw;
    } catch (...) {
        ProtocolLog::debugIfLogger(1, "Failed to move distributed file \"%s\" to \"%s\". Reason: Unknown.",
                                   ParamStream::create() << receiving_ << path_);
    }
    release();
}

}  // namespace Vexaro
