#include "jobs/Marks.h"

#include "common/DateTime.h"
#include "common/FileBase.h"
#include "common/FileException.h"
#include "common/FilePlain.h"
#include "common/FileUtils.h"
#include "common/SmartPointer.h"
#include "jobs/JobLog.h"
#include "network/ProtocolHandler.h"
#include "network/ProtocolLog.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/ThreadTerminated.h"

namespace Vexaro {

namespace {

// A mark dated further ahead than this is not judged.
constexpr std::int32_t FUTURE_MARK_SECONDS = 60;

// The mark file of a module, or false (ERROR 14) when its directory is not configured.
bool markPath(const std::string& module, std::string& path) {
    const std::string key = module + ".working-dir";
    std::string directory;
    if (ProtocolHandler::getConfig()->getDirName(key, directory) != 0) {
        JobLog::error(14, ParamStream::create() << key);
        return false;
    }
    path = directory + "notify";
    return true;
}

}  // namespace

void setMark(const std::string& module) {
    std::string path;
    if (!markPath(module, path)) return;
    // Always a plain file: the mark holds "1" whatever it held before.
    SmartPointer<FileBase> file = SmartPointer<FileBase>::make<FilePlain>(path);
    try {
        const std::uint16_t how =
            FileUtils::fileExists(path) ? FileBase::ACCESS_TRUNCATE : FileBase::ACCESS_CREATE;
        file->open(FileBase::ACCESS_WRITE | how | FileBase::ACCESS_UNSAFE | FileBase::ACCESS_NOLOCK);
        file->writeString("1");
        file->close();
        // A write leaves the last-access time alone, and the age is measured
        // from it.
        const std::int64_t now = Platform::currentClock().wallSeconds();
        if (const int err = Platform::FileSystem::setTimes(path, now, now); err != 0) {
            ProtocolLog::debug(1, "Unable to set %s mark. %s",
                               ParamStream::create() << module << "Error code " + std::to_string(err));
            return;
        }
        ProtocolLog::debug(5, "Set %s mark.", ParamStream::create() << module);
    } catch (FileException& e) {
        e.addLocation(__FILE__, __LINE__);
        ProtocolLog::debug(1, "Unable to set %s mark. %s", ParamStream::create() << module << e.trace());
    } catch (const Platform::ThreadTerminated&) {
        throw;
    } catch (...) {
        ProtocolLog::debug(1, "Unable to set %s mark. Error unknown.", ParamStream::create() << module);
    }
}

bool isRunnable(const std::string& module, const TimeSpan& period) {
    std::string path;
    if (!markPath(module, path)) return true;
    if (!FileUtils::fileExists(path)) return true;
    try {
        const DateTime lastRun(FileUtils::lastAccessed(path));
        const DateTime now;
        const TimeSpan age = now - lastRun;
        // A mark from the future was written while the clock was ahead: its
        // age says nothing, and waiting for the clock to catch up could keep
        // the module back for as long as the clock was wrong.
        if (age.getSeconds() < -FUTURE_MARK_SECONDS) {
            ProtocolLog::debug(
                1, "The %s mark is dated %s in the future; it cannot be judged, the module may run.",
                ParamStream::create() << module << (lastRun - now).toString());
            return true;
        }
        ProtocolLog::debug(5, "%s was last run %s ago.", ParamStream::create() << module << age.toString());
        return !(age < period);
    } catch (Exception& e) {
        e.addLocation(__FILE__, __LINE__);
        ProtocolLog::debug(1, "Unable to access %s mark. %s", ParamStream::create() << module << e.trace());
    } catch (const Platform::ThreadTerminated&) {
        throw;
    } catch (...) {
        ProtocolLog::debug(1, "Unable to access %s mark. Error unknown.", ParamStream::create() << module);
    }
    return true;
}

}  // namespace Vexaro
