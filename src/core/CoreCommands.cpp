/*
 * Carries mailslot lines from the IPC server's thread to the service thread and turns what follows
 * into the result of one monitoring step. ipcCallback deals with log lines, replies and the
 * self-test itself; other commands go into a slot for a single command, guarded by pendingMutex.
 * monitor runs that command through handleCommand, frees the slot and then tests the quit flag,
 * the worker threads and the restart flag, in that order. The status check clears the alive flags
 * before it sends its probes, then watches them until all three are set, the time is up or the
 * service stops.
 */
#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/IPCException.h"
#include "common/ProtocolException.h"
#include "core/Core.h"
#include "core/CoreNeighbours.h"
#include "network/CoreHooks.h"
#include "network/ListenerStatusCheck.h"
#include "network/ProtocolHandler.h"
#include "platform/Clock.h"
#include "platform/ServiceStop.h"
#include "platform/Sleep.h"
#include "platform/ThreadTerminated.h"

namespace Vexaro {

namespace {

const char* const CRLF = "\r\n";

constexpr int MSG_STATUS_CHECK_FAILED = 3;
constexpr int MSG_STOPPING = 19;
constexpr int MSG_QUIT = 20;
constexpr int MSG_RELOAD_SIGNAL = 30;
constexpr int MSG_FAILURE_RESTART = 40;
constexpr int MSG_COMMAND_DROPPED = 41;
constexpr int MSG_STATUS_UNSENT = 42;

// How long the callback waits for the pending slot to become free.
constexpr int SLOT_WAITS = 10;
// With SLOT_WAITS this makes eleven looks at the slot with ten pauses between them, so a command
// is given up after about 10 s.
constexpr int SLOT_WAIT_MS = 1000;
// Passes of the status check's wait, Core::STATUS_PASS_MS each: 40 s in all.
constexpr int STATUS_PASSES = 40;

// The result may be null, so the helpers below test it and then log nothing.
SmartPointer<LoggerUnit> log() { return Core::logger; }

void debug(int level, const std::string& text) {
    const SmartPointer<LoggerUnit> unit = log();
    if (!unit.isNull()) unit->debug(level, text);
}

void debug(int level, const char* format, const ParamStream& params) {
    const SmartPointer<LoggerUnit> unit = log();
    if (!unit.isNull()) unit->debug(level, format, params);
}

void notice(int message) {
    const SmartPointer<LoggerUnit> unit = log();
    if (!unit.isNull()) unit->notice(message);
}

// The number at the start of text as atoi reads it: leading white space, a
// sign, the digits up to the first other byte (none: 0). False when it lies
// outside the int range, which atoi leaves undefined.
bool readJobNumber(const std::string& text, long long& number) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    // At most one sign is taken: "+-5" stops at the minus and gives 0.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Kept exact as far as a long long goes, for the log line.
    constexpr long long LIMIT = (LLONG_MAX - 9) / 10;
    // LIMIT leaves room for one more digit: LIMIT * 10 + 9 still fits a long long. Once value has
    // passed it, further digits are skipped; value is by then far above INT_MAX, so the range test
    // fails as it should.
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (value <= LIMIT) value = value * 10 + (text[i] - '0');
    }
    // The negation cannot overflow, since value lies between 0 and LLONG_MAX. " -12x" gives -12
    // and true; "3000000000" gives that number and false.
    number = negative ? -value : value;
    return number >= INT_MIN && number <= INT_MAX;
}

}  // namespace

// Sorts a line by its type; an unknown type, or a REPLY with another id, is ignored without a log
// line of its own.
void Core::ipcCallback(const std::string& type, const std::string& id, const std::string& message,
                       const std::string& from) {
    // The level is tested here so that the parameter stream is not built for each line when nobody
    // would see it.
    if (LoggerUnit::getGlobalDebugLevel() >= 3) {
        debug(3, "IPC: Received type \"%s\", id \"%s\", message \"%s\", from \"%s\".",
              ParamStream::create() << type << id << message << from);
    }
    if (type == "LOGMSG") {
        const SmartPointer<LoggerBase> engine = loggerBase;
        if (!engine.isNull()) engine->log(message);
        return;
    }
    if (type == "COMMAND") {
        // The self-test must not go through the slot. During a GETSTATUS the slot is held by that
        // very command, so the line would wait for the check that is itself waiting for it.
        if (message == "IPC_STATUS_OK") {
            ipcAlive = true;
            return;
        }
        for (int waits = 0;; ++waits) {
            {
                // The lock ends with this inner block, before the sleep. Held across the sleep, it
                // would keep monitor from freeing the slot that this loop waits for.
                std::lock_guard<std::mutex> lock(pendingMutex);
                if (pendingCommand_.empty()) {
                    // Sender and command change under one lock, so a reader that takes both under
                    // it gets a matching pair. An empty message leaves the slot free and is never
                    // run.
                    pendingSender_ = from;
                    pendingCommand_ = message;
                    return;
                }
            }
            // Still taken after the last wait: the new command is dropped.
            if (waits == SLOT_WAITS) {
                const SmartPointer<LoggerUnit> unit = log();
                if (!unit.isNull())
                    unit->warning(MSG_COMMAND_DROPPED, ParamStream::create() << message << from);
                return;
            }
            // No monitor step runs it any more.
            if (Platform::ServiceStop::sleep(SLOT_WAIT_MS)) {
                debug(1, "IPC: The command \"%s\" from \"%s\" was dropped: the service is stopping.",
                      ParamStream::create() << message << from);
                return;
            }
        }
    }
    if (type == "REPLY") {
        if (id == "PROGMETERDUMP") CoreHooks::progMeterDumped = true;
        if (id == "HOSTPERFDUMP") CoreHooks::hostPerfDumped = true;
        if (id == "RECORDERDUMP") CoreHooks::recorderDumped = true;
    }
}

std::string Core::pendingCommand() {
    std::lock_guard<std::mutex> lock(pendingMutex);
    return pendingCommand_;
}

std::string Core::pendingSender() {
    std::lock_guard<std::mutex> lock(pendingMutex);
    return pendingSender_;
}

// Copies the command but does not clear it: the slot counts as taken until clearPendingCommand
// runs.
bool Core::takePendingCommand(std::string& command, std::string& sender) {
    std::lock_guard<std::mutex> lock(pendingMutex);
    if (pendingCommand_.empty()) return false;
    command = pendingCommand_;
    sender = pendingSender_;
    return true;
}

void Core::clearPendingCommand() {
    std::lock_guard<std::mutex> lock(pendingMutex);
    pendingCommand_.clear();
    pendingSender_.clear();
}

// Runs at most one pending command, then looks at the flags, so that a DIE or RESTART just handled
// takes effect in this same step.
int Core::monitor() {
    std::string command;
    std::string sender;
    if (takePendingCommand(command, sender)) {
        // The slot stays taken while the command runs, so that the next one
        // waits in the callback; it is freed even when the command throws.
        struct Free {
            // The destructor runs at the end of the enclosing if block, before the flags are
            // tested. As a local class of a member function it may call the private
            // clearPendingCommand.
            ~Free() { clearPendingCommand(); }
        } free;
        // The sender is not passed on: handleCommand reads it from the slot, which is one more
        // reason not to free the slot earlier.
        handleCommand(command);
    }
    // Tested before the threads and the restart flag, so that an order to quit wins over a dead
    // thread or a restart asked for at the same time; that restart is dropped with it.
    if (quitRequested_) {
        notice(MSG_STOPPING);
        notice(MSG_QUIT);
        quitRequested_ = false;
        restartRequested = false;
        CoreNeighbours::signalStop();
        return QUIT;
    }
    if (listenerStatus() != JobInstance::JI_RUNNING) {
        notice(MSG_STOPPING);
        debug(1, std::string("The listener has died.") + CRLF);
        logFailureRestart("the network listener has died");
        return RESTART;
    }
    // A copy of the handle keeps the scheduler the same between the null test and the status call.
    // No scheduler at all counts as a dead one.
    const SmartPointer<Cron> scheduler = cron;
    if (scheduler.isNull() || scheduler->status() != JobInstance::JI_RUNNING) {
        notice(MSG_STOPPING);
        debug(1, std::string("The main cron loop has died.") + CRLF);
        logFailureRestart("the main cron loop has died");
        return RESTART;
    }
    if (ipcServerStatus() != JobInstance::JI_RUNNING) {
        notice(MSG_STOPPING);
        debug(1, std::string("The IPC server has died.") + CRLF);
        logFailureRestart("the IPC server has died");
        return RESTART;
    }
    // Comes last, so a restart that coincides with a dead thread is logged as a failure with its
    // cause. The flag stays set here, unlike on the way to QUIT.
    if (restartRequested) {
        notice(MSG_STOPPING);
        debug(1, "Was signaled to restart.");
        CoreNeighbours::signalStop();
        return RESTART;
    }
    return GO_ON;
}

// Commands must match exactly, except STARTCRON and GETSTATUS, which are matched by their first
// nine characters. Exceptions that a branch does not catch leave through monitor, which still
// frees the slot.
void Core::handleCommand(const std::string& command) {
    debug(4, "Received command \"%s\".", ParamStream::create() << command);
    const std::string sender = pendingSender();
    if (command == "DIE") {
        debug(1, "IPC: Received order to die.");
        // Both are needed: the request ends waits that look for a stop, and the flag makes monitor
        // return QUIT.
        Platform::ServiceStop::request(DIE_STOP_CAUSE);
        quitRequested_ = true;
    } else if (command == "RESTART") {
        debug(1, "IPC: Received order to restart.");
        restartRequested = true;
    } else if (command == "RECONFIG") {
        debug(1, "IPC: Received order to reconfigure.");
        // With both flags configure also tells the sibling services to reconfigure, which it does
        // not do for one flag alone.
        configure(CONFIGURE_LOGGER | CONFIGURE_CRON);
    } else if (command == "GETVERSION") {
        debug(1, "IPC: Received order to stat version.");
        const std::string version = ProtocolHandler::getVersion();
        // A reply that cannot be sent is logged and forgotten, so a sender that has gone away does
        // not end the monitoring step.
        try {
            sendIpc(sender, "REPLY", "VERSION", version);
            debug(4, "IPC to %s: Sent version (%s).", ParamStream::create() << sender << version);
        } catch (IPCException& e) {
            e.addLocation(__FILE__, __LINE__);
            debug(1, e.trace());
        }
    } else if (command == "REFRESHCRON") {
        debug(1, "IPC: Received order to refresh cron tab.");
        const SmartPointer<Cron> scheduler = cron;
        if (!scheduler.isNull()) scheduler->refresh();
    } else if (command == "GETCRON") {
        debug(1, "IPC: Received order to send cron tab.");
        const std::string table = CoreNeighbours::getCronTab();
        try {
            sendIpc(sender, "REPLY", "CRON", table);
            debug(4, "IPC to %s: Sent cron tab:%s%s", ParamStream::create() << sender << CRLF << table);
        } catch (IPCException& e) {
            e.addLocation(__FILE__, __LINE__);
            debug(1, e.trace());
        }
    } else if (command.size() > 9 && command.compare(0, 9, "STARTCRON") == 0) {
        // More than nine characters are required, so a bare "STARTCRON" ends up as an unknown
        // order. "STARTCRON 12" leaves " 12", which reads as 12; "STARTCRONx" reads as job 0.
        long long number = 0;
        const bool inRange = readJobNumber(command.substr(9), number);
        debug(1, "IPC: Received order to start cron job no %i.",
              ParamStream::create() << static_cast<long>(number));
        try {
            // The range is tested first: for a number outside int, startJob is not called and the
            // cast is not made.
            if (!inRange || !CoreNeighbours::startJob(static_cast<int>(number))) {
                debug(1, "IPC: Unable to start job, because the number is invalid.");
            }
        } catch (ProtocolException& e) {
            e.addLocation(__FILE__, __LINE__);
            debug(1, "IPC: %s", ParamStream::create() << e.trace());
        }
    } else if (command.size() >= 9 && command.compare(0, 9, "GETSTATUS") == 0) {
        // Text after the word is accepted and ignored, so "GETSTATUS now" runs the check as well.
        debug(1, "IPC: Received order to perform status check.");
        const SmartPointer<LoggerUnit> unit = log();
        bool ok = false;
        try {
            // This can hold the service thread for the check's full time. The slot stays taken
            // meanwhile, and further commands wait in ipcCallback.
            const int count = statusCheck();
            // The service stops: the check found nothing to answer.
            if (Platform::ServiceStop::requested()) return;
            ok = evaluateStatus(count);
        } catch (IPCException& e) {
            e.addLocation(__FILE__, __LINE__);
            if (!unit.isNull()) unit->error(MSG_STATUS_CHECK_FAILED, ParamStream::create() << e.codeText());
            debug(1, e.trace());
            return;
        } catch (const Platform::ThreadTerminated&) {
            // Has to stand before the catch-all, which would otherwise swallow the request to end
            // the thread and report it as a failed check.
            throw;
        } catch (...) {
            if (!unit.isNull()) unit->error(MSG_STATUS_CHECK_FAILED, ParamStream::create() << "Unknown");
            return;
        }
        // The check ran: an answer that cannot be sent is not its failure.
        const char* const answer = ok ? "OK" : "FAIL";
        try {
            // A FAIL is only reported to the sender; this branch does not ask for a restart.
            sendIpc(sender, "REPLY", "STATUS", answer);
        } catch (IPCException& e) {
            e.addLocation(__FILE__, __LINE__);
            if (!unit.isNull()) {
                unit->warning(MSG_STATUS_UNSENT, ParamStream::create() << answer << sender << e.codeText());
            }
            debug(1, e.trace());
        } catch (const Platform::ThreadTerminated&) {
            throw;
        } catch (...) {
            if (!unit.isNull())
                unit->warning(MSG_STATUS_UNSENT, ParamStream::create() << answer << sender << "Unknown");
        }
    } else {
        debug(1, "Received unknown order \"" + command + "\". Ignoring it.");
    }
}

void Core::reloadOnSignal() {
    notice(MSG_RELOAD_SIGNAL);
    // As RECONFIG does: a failed build keeps the configuration in use.
    configure(CONFIGURE_LOGGER | CONFIGURE_CRON);
}

void Core::logFailureRestart(const std::string& cause) {
    const SmartPointer<LoggerUnit> unit = log();
    if (!unit.isNull()) unit->error(MSG_FAILURE_RESTART, ParamStream::create() << cause);
}

std::string Core::silentThreads() const { return silentThreads_; }

bool Core::sendSelfTest(std::int64_t waitMs) {
    try {
        // The line goes to this service's own mailslot and returns through the IPC server to
        // ipcCallback, which sets ipcAlive. An answer therefore proves the whole path, not just
        // that a thread exists.
        sendIpc(IPC_NAME, "COMMAND", "", "IPC_STATUS_OK", MailSlot::Wait{waitMs, true});
        return true;
    } catch (IPCException& e) {
        e.addLocation(__FILE__, __LINE__);
        debug(1, e.trace());
        return false;
    }
}

int Core::statusCheck() {
    // The flags are cleared before the probes go out. A value left from earlier would pass for an
    // answer, and clearing later could wipe out a quick one. Nothing here prompts the Cron thread:
    // its flag has to be set by its own running.
    cronAlive = false;
    ipcAlive = false;
    listenerAlive = false;
    silentThreads_.clear();
    debug(2, "StatusCheck: Performing status check...");
    // One deadline on the process's clock for the whole check: the tries
    // share what is left of it, and a try begun near its end waits no longer.
    Platform::Clock& clock = Platform::currentClock();
    const std::int64_t began = clock.monotonicMillis();
    const std::int64_t deadline = began + std::int64_t{STATUS_PASSES} * Core::STATUS_PASS_MS;
    // Never negative, so a try begun after the deadline gets a limit of 0.
    const auto left = [&] { return std::max<std::int64_t>(deadline - clock.monotonicMillis(), 0); };
    // A connect does not look at a stop: it waits one pass at most.
    const auto connectLimit = [&] { return std::min(left(), Core::STATUS_PASS_MS); };
    // A self-test that could not be sent (no descriptor, the writer lock held
    // elsewhere) asked nothing: it is sent again within the passes, as an
    // unanswered listener try is.
    bool selfTestSent = sendSelfTest(left());
    std::optional<ListenerStatusCheck> listenerCheck;
    // A disabled listener check counts as answered; otherwise count could not reach 3 and the
    // status would be FAIL each time.
    if (CoreNeighbours::statusCheckDisabled()) {
        listenerAlive = true;
    } else if (!Platform::ServiceStop::requested()) {
        listenerCheck.emplace(connectLimit());
    }
    // The order Cron, IPC server, listener is shared with seen, names and threads below, and the
    // loop uses the indexes 1 and 2 directly. Change them together.
    std::atomic<bool>* const flags[] = {&cronAlive, &ipcAlive, &listenerAlive};
    // Remembers an answer once it was seen, so that each thread is counted once.
    bool seen[3] = {false, false, false};
    int count = 0;
    // Looks once a pass; after tries that took longer, at once.
    std::int64_t look = began;
    bool stopped = false;
    for (;;) {
        // Begun at 0 with quick tries, the looks fall at 1000, 2000 and so on up to 40000 ms. If
        // the first tries took 3500 ms, the larger value is 3500 and the look comes without a
        // further pause; the next is due at 4500.
        look = std::min(std::max(look + Core::STATUS_PASS_MS, clock.monotonicMillis()), deadline);
        // Ended by the stop at once, whichever way it comes.
        stopped = Platform::ServiceStop::sleep(look - clock.monotonicMillis());
        if (stopped) break;
        for (int i = 0; i < 3; ++i) {
            if (!seen[i] && flags[i]->load()) {
                seen[i] = true;
                ++count;
            }
        }
        // The deadline is tested after the flags were read, so an answer that arrives during the
        // last pass still counts.
        if (count == 3 || clock.monotonicMillis() >= deadline) break;
        if (!selfTestSent && !seen[1]) {
            debug(2, "StatusCheck: The IPC self-test could not be sent; trying again.");
            selfTestSent = sendSelfTest(left());
        }
        if (listenerCheck && !seen[2] && !Platform::ServiceStop::requested()) {
            listenerCheck->retryIfDropped(connectLimit());
        }
    }
    if (stopped) {
        // Cut short, it found nothing wrong: no verdict, no restart.
        debug(1, "StatusCheck: Given up: the service is stopping.");
        // The count may be below 3 although nothing failed, and silentThreads_ is still empty. A
        // caller has to ask for the stop before it judges the number, as GETSTATUS does.
        return count;
    }
    const char* const names[] = {"Cron", "IPCServer", "Network Listener"};
    // For the restart's cause.
    const char* const threads[] = {"the Cron thread", "the IPCServer thread", "the Network Listener thread"};
    std::vector<std::string> silent;
    for (int i = 0; i < 3; ++i) {
        if (seen[i]) {
            debug(3, std::string("StatusCheck: The ") + names[i] + " thread is functioning properly.");
        } else {
            debug(1, std::string("StatusCheck: The ") + names[i] + " thread is not functioning properly.");
            silent.push_back(threads[i]);
        }
    }
    // With all three silent this gives "the Cron thread, the IPCServer thread and the Network
    // Listener thread"; with two, only " and " stands between them.
    for (std::size_t i = 0; i < silent.size(); ++i) {
        if (i > 0) silentThreads_ += i + 1 == silent.size() ? " and " : ", ";
        silentThreads_ += silent[i];
    }
    return count;
}

// Only the full count of 3 is healthy; a single silent thread makes it FAIL.
bool Core::evaluateStatus(int count) {
    if (count == 3) {
        debug(2, "Core status: OK.");
        return true;
    }
    debug(2, "Core status: FAIL.");
    return false;
}

}  // namespace Vexaro
