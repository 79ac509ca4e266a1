/*
 * Guards the creation of the single live handler and implements the static state behind it:
 * logger, scheduler and configuration slots, plus the listener socket under its own mutex. The
 * logger has to be set before a handler is constructed; the constructor then stores the other
 * handles and reads the status check flag through them. Directory, version and port queries go
 * through the waiting getters, so they block while the configuration reader is unset. reset
 * empties the slots again, after which those getters wait until new handles arrive.
 */
#include "network/ProtocolHandler.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "common/Exception.h"
#include "common/FileBase.h"
#include "common/FileException.h"
#include "common/FileFactory.h"
#include "common/FileUtils.h"
#include "common/ProtocolException.h"
#include "common/SystemInfo.h"
#include "common/Timer.h"
#include "network/ProtocolLog.h"
#include "platform/ThreadTerminated.h"

namespace Vexaro {

namespace {

constexpr const char* DIRECTORIES = "Vexaro.directories.";
// Equal to DIRECTORIES plus "conf", spelled out because getVersion reads this entry itself instead
// of going through getDirectory.
constexpr const char* CONF_DIRECTORY = "Vexaro.directories.conf";
constexpr const char* VERSION_FILE = "version";
constexpr const char* VERSION_VALUE = "InstallVersion";
// A version file is a few bytes; reading stops here whatever it holds.
constexpr std::uint64_t MAX_VERSION_BYTES = 64 * 1024;

constexpr int MSG_CONFIG_MISSING = 14;
// Logged as a pair by getVersion: 56 carries the error code text, 91 the path and the reason.
constexpr int MSG_VERSION_FILE = 56;
constexpr int MSG_VERSION_FILE_CAUSE = 91;

// Tests the very handle it returns. Asking isNull on the slot and fetching afterwards would let a
// reset in between hand the caller an empty handle.
template <class T>
SmartPointer<T> waitFor(const HandleSlot<T>& slot) {
    for (;;) {
        if (SmartPointer<T> handle = slot.get(); !handle.isNull()) return handle;
        Timer::sleep(ProtocolHandler::WAIT_STEP_MS);
    }
}

}  // namespace

ProtocolHandler::ProtocolHandler(SmartPointer<Cron> newCron, SmartPointer<ConfReader> newConfig,
                                 SmartPointer<LoggerUnit> newExecInfoLogger) {
    {
        // The mutex covers both the test and the setting of instanceExists, so of two threads
        // constructing at once one is refused.
        std::lock_guard<std::mutex> guard(instanceMutex);
        if (instanceExists) throw ProtocolException(ProtocolException::PR_MULTIPLE, "", __FILE__, __LINE__);
        // Checked before the flag is taken: a refused handler must not block
        // every later one (the destructor of a throwing constructor never runs).
        if (!hasLogger())
            throw ProtocolException(ProtocolException::PR_MISSING_LOGGER, "", __FILE__, __LINE__);
        instanceExists = true;
    }
    // Must come before checkListenerStatus, which calls getConfig and would otherwise wait for a
    // reader that this constructor has not stored yet.
    setHandles(std::move(newCron), std::move(newConfig), std::move(newExecInfoLogger));
    checkListenerStatus();
    ProtocolLog::debug(1, "ProtocolHandler: Created protocol handler.");
}

// Gives up the instance flag so that another handler can be created. The shared handles stay in
// their slots; releasing them is the job of reset.
ProtocolHandler::~ProtocolHandler() {
    {
        std::lock_guard<std::mutex> guard(instanceMutex);
        instanceExists = false;
    }
    ProtocolLog::debugIfLogger(4, "ProtocolHandler: Destroyed instance.");
}

SmartPointer<LoggerUnit> ProtocolHandler::getLogger() { return waitFor(logger); }

SmartPointer<Cron> ProtocolHandler::getCron() { return waitFor(cron); }

SmartPointer<ConfReader> ProtocolHandler::getConfig() { return waitFor(config); }

bool ProtocolHandler::hasLogger() { return !logger.isNull(); }

SmartPointer<LoggerUnit> ProtocolHandler::loggerIfSet() {
    SmartPointer<LoggerUnit> current = logger.get();
    return current.isNull() ? SmartPointer<LoggerUnit>() : current;
}

SmartPointer<ConfReader> ProtocolHandler::configIfSet() { return config.get(); }

void ProtocolHandler::setLogger(SmartPointer<LoggerUnit> newLogger) { logger.set(std::move(newLogger)); }

void ProtocolHandler::setHandles(SmartPointer<Cron> newCron, SmartPointer<ConfReader> newConfig,
                                 SmartPointer<LoggerUnit> newExecInfoLogger) {
    // Each slot is replaced on its own, not all three as one step: a thread reading meanwhile can
    // get the new scheduler together with the old configuration reader.
    cron.set(std::move(newCron));
    config.set(std::move(newConfig));
    execInfoLogger.set(std::move(newExecInfoLogger));
}

void ProtocolHandler::reset() {
    cron.reset();
    config.reset();
    execInfoLogger.reset();
    // Declared outside the locked block so that the socket's last reference, if this is it, is
    // dropped after the mutex is free.
    SmartPointer<SocketHandle> oldListener;
    {
        std::lock_guard<std::mutex> guard(mutex);
        oldListener = std::move(listenerSocket);
    }
    oldListener.reset();
    // Uses loggerIfSet because getLogger would wait forever here when no logger was ever set. The
    // logger slot is emptied last so that this line can still be written.
    if (const SmartPointer<LoggerUnit> current = loggerIfSet(); !current.isNull()) {
        current->debug(1, "ProtocolHandler: Reset.");
    }
    logger.reset();
}

bool ProtocolHandler::initNetworking() {
    ProtocolLog::debug(1, "ProtocolHandler: Initialized networking.");
    return true;
}

void ProtocolHandler::terminateNetworking() {
    // Also makes a second call harmless: reset has emptied the logger slot by then, so nothing is
    // logged or released again.
    if (!hasLogger()) return;
    ProtocolLog::debugIfLogger(1, "ProtocolHandler: Terminated networking.");
    reset();
}

void ProtocolHandler::registerListenerSocket(SmartPointer<SocketHandle> socket) {
    // Name and port are read first because the socket is moved into the slot below and the
    // parameter is empty afterwards. A null socket is accepted and gives an empty name and port 0.
    const std::string name = socket.isNull() ? std::string() : socket->getName();
    const std::uint16_t port = socket.isNull() ? 0 : socket->getPort();
    SmartPointer<SocketHandle> old;
    {
        std::lock_guard<std::mutex> guard(mutex);
        // A socket registered earlier is handed to old and released when the function returns,
        // outside the lock.
        old = std::exchange(listenerSocket, std::move(socket));
    }
    ProtocolLog::debug(1, "ProtocolHandler: Registered listener socket \"%s\".",
                       ParamStream::create() << name);
    if (port != 0 && portPicked()) {
        ProtocolLog::debug(1, "ProtocolHandler: The listener holds port %i, picked by the system.",
                           ParamStream::create() << port);
    }
}

void ProtocolHandler::closeListenerSocket() {
    SmartPointer<SocketHandle> old;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (listenerSocket.isNull()) return;
        // Moving the handle out leaves the slot empty, so a second call returns early, while old
        // keeps the socket alive for the name in the log line.
        old = std::move(listenerSocket);
    }
    ProtocolLog::debugIfLogger(1, "ProtocolHandler: Closing listener socket \"%s\".",
                               ParamStream::create() << old->getName());
    // The OS socket closes with its last holder.
}

bool ProtocolHandler::hasListenerSocket() {
    std::lock_guard<std::mutex> guard(mutex);
    // Both conditions are needed: the socket can stay registered after the phase has moved on to
    // Stopped.
    return !listenerSocket.isNull() && listenerPhase() == ListenerPhase::Listening;
}

std::uint16_t ProtocolHandler::listeningPort() {
    std::lock_guard<std::mutex> guard(mutex);
    return listenerSocket.isNull() ? 0 : listenerSocket->getPort();
}

// The scopes are counted, so they may nest: with two alive, the end of one leaves 1 and the port
// still counts as picked. The environment is read when the count is 0.
bool ProtocolHandler::portPicked() { return pickedPortScopes.load() > 0 || portPickedByVariable(); }

// A variable that is set but empty does not count; any other text does, even "0".
bool ProtocolHandler::portPickedByVariable() {
    std::string value;
    return SystemInfo::getEnv(PICKED_PORT_VARIABLE, value) && !value.empty();
}

std::optional<std::uint16_t> ProtocolHandler::statusCheckPort() {
    unsigned short port = 0;
    // A configured port of 0 is treated like a missing entry.
    if (ConfReader::getNetworkPort(getConfig(), CLIENT_PORT_KEY, port) != ConfReader::OK || port == 0) {
        return std::nullopt;
    }
    // With 5000 configured and 49152 picked by the system, this gives 49152 under the seam and
    // 5000 without it.
    return portPicked() ? listeningPort() : port;
}

void ProtocolHandler::checkListenerStatus() {
    try {
        // Starts from the current flag, so a read that leaves the variable untouched stores the
        // same value back.
        bool disabled = disableStatusCheck.load();
        ConfReader::getBool(getConfig(), DISABLE_STATUS_CHECK_KEY, disabled);
        disableStatusCheck = disabled;
        if (disabled) {
            ProtocolLog::debug(
                1, "ProtocolHandler::checkListenerStatus: Network listener status check will be disabled.");
        } else {
            ProtocolLog::debug(
                1,
                "ProtocolHandler::checkListenerStatus: Network listener status check is enabled. (default)");
        }
    } catch (const Exception&) {
        ProtocolLog::debug(
            1, std::string("ProtocolHandler::checkListenerStatus: Failed to get value from path: ") +
                   DISABLE_STATUS_CHECK_KEY + "Network listener status check is enabled. (default)");
    }
}

bool ProtocolHandler::getDirectory(const std::string& name, std::string& out) {
    const std::string path = DIRECTORIES + name;
    if (ConfReader::getDirName(getConfig(), path, out) != ConfReader::OK) {
        getLogger()->error(MSG_CONFIG_MISSING, ParamStream::create() << path);
        return false;
    }
    // Separators are unified before the trailing one is added. On failure the function has
    // returned above, so callers should use out only after true.
    FileUtils::normalizeSeparators(out);
    FileUtils::addTrailingSeparator(out);
    return true;
}

std::string ProtocolHandler::getVersion() {
    std::string version;
    // A result of 0 means the value was found. It is returned as it stands, without the trimming
    // applied to the file's text.
    if (SystemInfo::getString(VERSION_VALUE, version) == 0) return version;

    std::string dir;
    if (ConfReader::getDirName(getConfig(), CONF_DIRECTORY, dir) != ConfReader::OK) {
        getLogger()->error(MSG_CONFIG_MISSING, ParamStream::create() << CONF_DIRECTORY);
        return UNKNOWN_VERSION;
    }
    FileUtils::addTrailingSeparator(dir);
    const std::string path = dir + VERSION_FILE;
    try {
        SmartPointer<FileBase> file = FileFactory::getFile(path);
        // Not a FileException, so a null file object ends in the catch-all below and yields
        // UNKNOWN_VERSION like other failures.
        if (file.isNull()) throw std::bad_alloc();
        file->open(FileBase::ACCESS_READ);
        // A 10-byte file is read whole, one of 200000 bytes is cut at 65536.
        file->readBytes(version, std::min(file->fileSize(), MAX_VERSION_BYTES));
        file->close();
    } catch (FileException& e) {
        e.addLocation(__FILE__, __LINE__);
        getLogger()->error(MSG_VERSION_FILE, ParamStream::create() << e.codeText());
        // The code alone names neither the file nor what to do about it.
        getLogger()->error(MSG_VERSION_FILE_CAUSE, ParamStream::create() << path << e.reason());
        return UNKNOWN_VERSION;
    } catch (const Platform::ThreadTerminated&) {
        // Needs its own handler ahead of the catch-all, which would otherwise swallow the request
        // to end this thread and carry on.
        throw;
    } catch (...) {
        getLogger()->error(MSG_VERSION_FILE, ParamStream::create() << UNKNOWN_VERSION);
        getLogger()->error(MSG_VERSION_FILE_CAUSE, ParamStream::create() << path << "Unknown error.");
        return UNKNOWN_VERSION;
    }
    // Blanks, line ends and every byte at or above 0x80 (negative as a signed byte).
    while (!version.empty() && static_cast<signed char>(version.back()) <= 32) version.pop_back();
    // "3.2.1" followed by CR and LF loses bytes 10 and 13 and stops at "1" (49). A file of blanks
    // alone gives an empty string, not UNKNOWN_VERSION.
    return version;
}

}  // namespace Vexaro
