/*
 * Runs a listener thread that empties a mailslot in repeated passes, splits each line at ESC and
 * hands four fields to a callback. The constructor gives the thread its own block of arguments;
 * afterwards the two sides meet in the static atomics and the shared wakeup. stop() requests the
 * exit, wakes the listener and waits a limited time for it to finish its pass and free the
 * mailslot name. The destructor kills the thread instead, so stop() belongs before it when an
 * orderly end matters.
 */
#include "ipc/IPCServer.h"

#include <exception>
#include <list>
#include <memory>

#include "common/DateTime.h"
#include "common/Exception.h"
#include "common/IPCException.h"
#include "common/JobException.h"
#include "common/MailSlot.h"
#include "common/StringOps.h"
#include "common/ThreadInstance.h"
#include "common/TimeSpan.h"
#include "common/Timer.h"
#include "logger/handle/LoggerUnit.h"
#include "logger/handle/ParamStream.h"
#include "platform/ThreadMessages.h"
#include "platform/ThreadTerminated.h"

namespace Vexaro {

// These are static, so all server objects of the process share one callback and one pair of exit
// flags. Constructing a server resets them, which is why the code counts on one live server at a
// time.
std::atomic<IPCServer::Callback> IPCServer::callback_{nullptr};
std::atomic<bool> IPCServer::exitRequested_{false};
std::atomic<bool> IPCServer::exited_{false};

// What the listener needs, its own copies: it owns this object from its first
// statement on, so nothing it uses lives in the server.
struct IPCServer::ListenerArguments {
    SmartPointer<LoggerUnit> logger;
    std::string name;
    std::shared_ptr<Platform::Wakeup> passWake;
};

namespace {

constexpr char ESC = '\x1b';

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// A log line must never end the listener: what the pipeline throws is dropped
// (a termination request goes on).
void say(const SmartPointer<LoggerUnit>& logger, int level, const std::string& text) {
    try {
        if (!logger.isNull()) logger->debug(level, text);
    } catch (const Platform::ThreadTerminated&) {
        throw;
    } catch (...) {
    }
}

void say(const SmartPointer<LoggerUnit>& logger, int level, const char* format, const ParamStream& params) {
    try {
        if (!logger.isNull()) logger->debug(level, format, params);
    } catch (const Platform::ThreadTerminated&) {
        throw;
    } catch (...) {
    }
}

DateTime minuteFromNow() {
    DateTime t;
    t += TimeSpan(0, 0, 1, 0);
    return t;
}

}  // namespace

IPCServer::IPCServer(const std::string& name, SmartPointer<LoggerCentre> centre, Callback callback) {
    // Cleared before the thread exists: a request left by an earlier server's stop() would end the
    // new loop before its first pass.
    exitRequested_ = false;
    exited_ = false;
    logger_ = SmartPointer<LoggerUnit>::make(centre, 6);
    name_ = name;
    // Stored before the listener starts, so that its first message already finds the callback.
    callback_ = callback;
    // Ownership is shared: stop() wakes through the server's reference while the listener sleeps
    // on its own, so the wakeup lasts as long as either needs it.
    passWake_ = std::make_shared<Platform::Wakeup>();
    // If starting the thread throws, this pointer still owns the block and frees it as the
    // constructor unwinds.
    auto arguments = std::make_unique<ListenerArguments>(ListenerArguments{logger_, name_, passWake_});
    listener_ = SmartPointer<ThreadInstance>::make(&IPCServer::listen, arguments.get());
    try {
        listener_->execute();
        // The listener may have freed the block by now; release() drops the pointer without
        // touching what it points to.
        arguments.release();  // the listener's now
    } catch (JobException& e) {
        e.addLocation(__FILE__, __LINE__);
        say(logger_, 1, e.trace());
        throw;
    } catch (const Platform::ThreadTerminated&) {
        throw;
    } catch (...) {
        say(logger_, 1, "Unknown error when creating listener.");
        throw IPCException(IPCException::IC_CANNOT_RECEIVE, "", __FILE__, __LINE__);
    }
    say(logger_, 1, "IPC: Created server " + quoted(name_) + ".");
}

IPCServer::~IPCServer() {
    if (!listener_.isNull()) listener_->kill();
    listener_ = SmartPointer<ThreadInstance>();
    say(logger_, 1, "IPC: Destroyed server " + quoted(name_) + ".");
    logger_ = SmartPointer<LoggerUnit>();
}

void IPCServer::stop() {
    // The flag goes up before the wake. The other way round, a woken listener could find it still
    // clear, make another pass and pause again.
    exitRequested_ = true;
    if (passWake_) passWake_->wake();
    if (!exited_ && (listener_.isNull() || listener_->hasEnded())) {
        // A listener that ended without saying so (its mailslot could not be
        // made) never will: the stop waits its full time.
        Timer::sleep(static_cast<std::uint32_t>(STOP_WAIT_MS));
    } else if (!exited_) {
        // Its end, not a poll: the listener sets exited_ as its last act.
        listener_->waitEnded(STOP_WAIT_MS);
    }
    // The flag decides, not the end of the thread: a listener that ended without a mailslot is
    // logged as timed out. Where the flag was set from the start, neither branch above has waited.
    if (exited_) {
        say(logger_, 1, "IPC: Stopped server " + quoted(name_) + ".");
    } else {
        say(logger_, 1, "IPC: Stopping server \"%s\" timed out.", ParamStream::create() << name_);
    }
}

int IPCServer::status() { return listener_.isNull() ? JobInstance::JI_NOT_STARTED : listener_->status(); }

std::uint32_t IPCServer::listen(void* argument) {
    SmartPointer<LoggerUnit> logger;
    std::string name;
    std::shared_ptr<Platform::Wakeup> passWake;
    {
        // Takes ownership at once and frees the block at the closing brace, so however the thread
        // ends later, the block is already gone.
        std::unique_ptr<ListenerArguments> own(static_cast<ListenerArguments*>(argument));
        logger = own->logger;
        name = own->name;
        passWake = own->passWake;
    }
    say(logger, 2, "IPC: Initializing listener for " + quoted(name) + ".");
    say(logger, 2, "IPC: Creating MailSlot " + quoted(name) + ".");
    SmartPointer<MailSlot> slot;
    try {
        slot = SmartPointer<MailSlot>::make(IPC::RECEIVER, name);
    } catch (IPCException& e) {
        e.addLocation(__FILE__, __LINE__);
        say(logger, 1, e.trace());
        // Nothing local reaches the service until a new listener has its
        // mailslot: the operator must learn where and why.
        try {
            // The error entry is written only when the exception names a cause; the trace above is
            // logged at level 1 either way.
            if (!logger.isNull() && !e.cause().empty()) {
                logger->error(MSG_NO_MAILSLOT, ParamStream::create() << name << e.directory() << e.cause());
            }
        } catch (const Platform::ThreadTerminated&) {
            throw;
        } catch (...) {
        }
        // Leaves without setting exited_, which is the case stop() handles by sleeping its full
        // time.
        return 0xFFFFFFFF;
    }
    say(logger, 2, "IPC: MailSlot created " + quoted(name) + ".");

    Timer timer;
    timer.set(minuteFromNow());
    int passes = 0;
    while (!exitRequested_) {
        // The pass that finds the minute over reports the count and resets it without counting
        // itself. The timer is set again at the end of a pass.
        if (timer.expired()) {
            say(logger, 5, "IPC: Server \"%s\": Checking for incomming messages. Done so %i times since last debug.",
                ParamStream::create() << name << passes);
            passes = 0;
        } else {
            ++passes;
        }
        if (const auto m = Platform::peekThreadMessage(Platform::PeekMode::Remove);
            m && m->message == Platform::WM_DESTROY) {
            say(logger, 4, "IPC: Received message to exit IPC listener.");
            // The request does not cut the pass short: lines already waiting are still received
            // and handed out, then the loop ends without a pause.
            exitRequested_ = true;
        }

        std::list<std::string> lines;
        try {
            slot->receive(lines);
            say(logger, 5, "IPC: Server \"%s\": Received %i message(s)",
                ParamStream::create() << name << static_cast<int>(lines.size()));
        } catch (const Platform::ThreadTerminated&) {
            // Termination must get past the catch-all below, or ending the thread would be taken
            // for a failed receive and the loop would go on.
            throw;
        } catch (...) {
            say(logger, 1, "IPC: Server \"%s\": Failed to receive messages", ParamStream::create() << name);
            // Whatever a failed receive had already put into the list is dropped; the listener
            // stays up and tries again on the next pass.
            lines.clear();
        }
        for (const std::string& notice : slot->takeNotices()) {
            say(logger, 1, "IPC: Server " + quoted(name) + ": " + notice);
        }

        if (!lines.empty()) {
            say(logger, 4, "IPC: Server \"%s\": Received %i message(s)...",
                ParamStream::create() << name << static_cast<int>(lines.size()));
            for (const std::string& line : lines) {
                say(logger, 5, "IPC: Received message line \"%s\".", ParamStream::create() << line);
                std::string rest = line;
                // The order of the cuts is the line format. With | for ESC, "Vexaro|T|7|hi|me"
                // gives type T, id 7, message hi and sender me. Each cut shortens rest, which is
                // why it works on a copy of the line.
                if (StringOps::cutToken(rest, ESC) != "Vexaro") {
                    say(logger, 4, "IPC: The message was not adressed to Vexaro. Ignoring it.");
                    continue;
                }
                const std::string type = StringOps::cutToken(rest, ESC);
                const std::string id = StringOps::cutToken(rest, ESC);
                const std::string message = StringOps::cutToken(rest, ESC);
                const std::string from = StringOps::cutToken(rest, ESC);
                // Loaded once, so the null test and the call use the same pointer even if the
                // callback is replaced in between.
                const Callback callback = callback_.load();
                if (callback == nullptr) continue;
                // One failing message must not take the server down with it.
                try {
                    callback(type, id, message, from);
                } catch (const Platform::ThreadTerminated&) {
                    throw;
                } catch (Exception& e) {
                    e.addLocation(__FILE__, __LINE__);
                    say(logger, 1, "IPC: Server " + quoted(name) + ": The message callback failed. " + e.trace());
                } catch (const std::exception& e) {
                    say(logger, 1, "IPC: Server " + quoted(name) + ": The message callback failed. " + e.what());
                } catch (...) {
                    say(logger, 1, "IPC: Server " + quoted(name) + ": The message callback failed. Unknown error");
                }
            }
        }

        if (!exitRequested_) {
            if (timer.expired()) {
                say(logger, 5, "IPC: Server \"%s\": Now sleeping for a while.", ParamStream::create() << name);
                // When the minute runs out only during the work above, the timer is set again here
                // without a report, and passes keeps counting toward the next one.
                timer.set(minuteFromNow());
            }
            // A stop ends the pause: the passes stay a second apart otherwise.
            passWake->sleep(PASS_PAUSE_MS);
        }
    }
    say(logger, 1, "IPC: Exitited IPC listener.");
    // The name is free before anybody learns that the listener is done, so a
    // server made right after stop() can own it.
    slot = SmartPointer<MailSlot>();
    exited_ = true;
    return 0;
}

}  // namespace Vexaro
