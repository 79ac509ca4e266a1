/*
 * Runs a job definition statement by statement. executeJob guards each run with the stop flag, the
 * nesting limit and the exception handlers; interpret checks the header and records the start
 * time; a Run object then walks through the statements. StatementTable decides for each code
 * whether it is done here or handed to a function, and the returned Step says whether the run goes
 * on. The statements of one run share its JobRunState, while nested definitions come back through
 * executeJob and get a state of their own.
 */
#include "jobs/JobInterpreter.h"

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "common/Exception.h"
#include "common/FailureLatch.h"
#include "common/FileOps.h"
#include "common/FileStat.h"
#include "common/FileUtils.h"
#include "common/MonopolyRegistry.h"
#include "common/SystemInfo.h"
#include "common/TimeSpan.h"
#include "cron/Cron.h"
#include "cron/JobStatement.h"
#include "jobs/GetConf.h"
#include "jobs/JobControl.h"
#include "jobs/JobLog.h"
#include "jobs/JobRunState.h"
#include "jobs/Marks.h"
#include "jobs/ReadDir.h"
#include "jobs/SendFiles.h"
#include "jobs/StatementTable.h"
#include "network/ProtocolHandler.h"
#include "network/ProtocolLog.h"
#include "platform/Clock.h"
#include "platform/FileIdentity.h"
#include "platform/ThreadMessages.h"
#include "platform/ThreadTerminated.h"

namespace Vexaro {

namespace {

using Program = std::vector<JobStatement>;

constexpr std::int32_t FAILED = -1;

// Statement codes the interpreter runs itself.
constexpr std::int32_t MONOPOLIZE = 1;
constexpr std::int32_t GETCONF = 17;
constexpr std::int32_t READDIR = 18;
constexpr std::int32_t SENDFILES = 20;
constexpr std::int32_t DELETEFILES = 21;
constexpr std::int32_t IF = 22;
constexpr std::int32_t ASSWEEP_RUNNABLE = 23;
constexpr std::int32_t DISKROOM_RUNNABLE = 24;
constexpr std::int32_t VOLUMESURVEY_RUNNABLE = 25;
constexpr std::int32_t RUN = 26;

// How long a collector's mark keeps it from running again.
const TimeSpan RUNNABLE_PERIOD(0, 23, 30, 0);

// The runs in progress on this thread: a definition that runs itself,
// directly or through others, must end before it overflows the stack.
struct Nesting {
    // Counts the DepthScope objects alive on this thread; 0 means that no job is running on it.
    int depth = 0;
    // The limit was reached: every enclosing run ends with -1.
    bool overflowed = false;
};
thread_local Nesting nesting;

// Counts one run in and out, also when an exception unwinds it. The overflow mark is cleared only
// when the outermost run leaves, so every enclosing run can still see it and the thread's next job
// starts without it.
class DepthScope {
  public:
    DepthScope() { ++nesting.depth; }
    ~DepthScope() {
        if (--nesting.depth == 0) nesting.overflowed = false;
    }
    // A copy would count the same run out twice.
    DepthScope(const DepthScope&) = delete;
    DepthScope& operator=(const DepthScope&) = delete;
};

void internalError(const std::string& text) { JobLog::error(15, ParamStream::create() << text); }

// What a statement asks of the run.
struct Step {
    // While this is false the result is ignored.
    bool endRun = false;
    std::int32_t result = 0;
};
constexpr Step NEXT{};
Step endWith(std::int32_t result) { return {true, result}; }

// One run of one definition. It keeps references to the program and to the job name inside it, so
// the program must outlive the run. The constructor reads the header's first argument unchecked;
// interpret has made sure that it exists.
class Run {
  public:
    Run(const Program& program, std::string runName)
        : program_(program), jobName_(program.front().arguments.front()), runName_(std::move(runName)) {}

    // The statements after the header, until one ends the run or the thread is asked to end.
    std::int32_t execute() {
        ProtocolLog::debug(5, "%s: Started.", ParamStream::create() << runName_);
        // Starts at 1 because statement 0 is the header, which carries the job name.
        for (std::size_t i = 1; i < program_.size(); ++i) {
            // The message is only looked at and stays in the queue, so the enclosing runs on this
            // thread find it too and end in turn.
            const auto message = Platform::peekThreadMessage(Platform::PeekMode::Keep);
            if (message && message->message == Platform::WM_DESTROY) break;
            const Step step = statement(program_[i]);
            if (step.endRun) return step.result;
        }
        if (!state_.lockName.empty()) MonopolyRegistry::release(state_.lockName);
        ProtocolLog::debug(5, "%s: Finished.", ParamStream::create() << runName_);
        return 0;
    }

  private:
    // Picks the way to run a statement by its kind. The results of Builtin and Statement functions
    // are dropped: a getconf that fails logs its error and the run goes on. Job functions and
    // inline statements can end the run through their Step.
    Step statement(const JobStatement& s) {
        const StatementTable::Entry entry = StatementTable::entry(s.code);
        switch (entry.kind) {
            case StatementTable::Kind::Nothing:
                return NEXT;
            // A header is valid only as statement 0, which execute skips; one met here means a
            // malformed program.
            case StatementTable::Kind::Header:
                internalError("executeJob:Param5");
                return endWith(FAILED);
            case StatementTable::Kind::Builtin:
                builtin(s);
                return NEXT;
            case StatementTable::Kind::Statement: {
                const StatementTable::StatementFunction function = StatementTable::statementFunction(s.code);
                // The table knows the word but has no function for it, so the run ends instead of
                // silently skipping the statement.
                if (function == nullptr) return unavailable(entry.logWord);
                function(state_, runName_, s, program_);
                return NEXT;
            }
            case StatementTable::Kind::JobWithProcess:
            case StatementTable::Kind::JobWithoutProcess:
                return jobFunction(s, entry);
            case StatementTable::Kind::Inline:
                running(entry.logWord);
                return inlined(s);
        }
        return NEXT;
    }

    void running(const char* word) const {
        // Avoids building the format string when nothing would be logged at this level.
        if (!ProtocolLog::wants(5)) return;
        const std::string format = "%s: Running function " + std::string(word) + ".";
        ProtocolLog::debug(5, format.c_str(), ParamStream::create() << runName_);
    }

    Step unavailable(const char* word) const {
        internalError("executeJob: statement " + std::string(word) + " has no job function in this build");
        return endWith(FAILED);
    }

    void builtin(const JobStatement& s) {
        switch (s.code) {
            case GETCONF:
                getconf(state_, runName_, s, program_);
                break;
            case READDIR:
                readdir(state_, runName_, s, program_);
                break;
            case SENDFILES:
                sendfiles(state_, runName_, s, program_);
                break;
            default:
                break;
        }
    }

    // Any result other than 0 ends the run and becomes its result, so the statements after a
    // failed job function are not reached.
    Step jobFunction(const JobStatement& s, const StatementTable::Entry& entry) {
        running(entry.logWord);
        const StatementTable::JobFunction function = StatementTable::jobFunction(s.code);
        if (function == nullptr) return unavailable(entry.logWord);
        // Stays null for functions that take no process; otherwise the ownership passes to the
        // function with the call.
        std::unique_ptr<ProcessInstance> process;
        if (entry.kind == StatementTable::Kind::JobWithProcess) process = s.takeProcess();
        const std::int32_t result = function(std::move(process));
        return result != 0 ? endWith(result) : NEXT;
    }

    Step inlined(const JobStatement& s) {
        switch (s.code) {
            case MONOPOLIZE:
                return monopolize();
            case DELETEFILES:
                deleteFiles();
                return NEXT;
            case IF:
                return conditional(s);
            case RUN:
                return runDefinition(s);
            case ASSWEEP_RUNNABLE:
                return runnable("inventory");
            case DISKROOM_RUNNABLE:
                return runnable("diskroom");
            case VOLUMESURVEY_RUNNABLE:
                return runnable("volumesurvey");
            default:
                return NEXT;
        }
    }

    // The lock goes by the job name in this run's own header. A nested definition therefore asks
    // for its own name, not for that of the job that started it.
    Step monopolize() {
        if (!MonopolyRegistry::acquire(jobName_)) {
            JobLog::error(62, ParamStream::create() << jobName_);
            return endWith(FAILED);
        }
        // Set only once the lock is held, because execute releases whatever name stands here.
        state_.lockName = jobName_;
        return NEXT;
    }

    // Files that an upload conversation of this run was given and did not
    // count as sent stay for the next run, whatever kept them; so does a file
    // put in the place of one that was sent.
    void deleteFiles() {
        ProtocolLog::debug(5, "%s: %i file(s) to delete.",
                           ParamStream::create() << runName_ << static_cast<unsigned>(state_.files.size()));
        for (const std::string& path : state_.files) {
            bool removed = false;
            // Three cases: a path that no upload knows is removed directly, one not sent is kept,
            // and a sent one is removed only if it is still the same file.
            if (const auto upload = state_.uploads.find(path); upload == state_.uploads.end()) {
                removed = FileUtils::removeFile(path, false);
            } else if (!upload->second.sent) {
                ProtocolLog::debug(3, "%s: Keeping file \"%s\": it was not sent.",
                                   ParamStream::create() << runName_ << path);
                continue;
            } else if (const Sent outcome = removeSent(path, upload->second.identity);
                       outcome == Sent::REPLACED) {
                ProtocolLog::debug(
                    3, "The file \"%s\" was replaced after it was opened; it stays for a later run.",
                    ParamStream::create() << path);
                continue;
            } else {
                removed = outcome == Sent::REMOVED;
            }
            if (!removed) {
                // A file that cannot be removed is logged and the loop goes on with the next; the
                // statement itself does not fail the run.
                JobLog::error(67, ParamStream::create() << jobName_ << "deletefiles" << path);
                continue;
            }
            ProtocolLog::debug(5, "%s: Deleted file \"%s\".", ParamStream::create() << runName_ << path);
        }
    }

    // REPLACED is kept apart from FAILED because it is an expected outcome: it gets a debug line,
    // not an error.
    enum class Sent { REMOVED, FAILED, REPLACED };

    // FileUtils::removeFile without force, but only while the path names the
    // file that was sent, unchanged; the look at it comes last, right before
    // the unlink, so a rename over the path has one call's time to slip in.
    static Sent removeSent(const std::string& path, const Platform::FileIdentity& sent) {
        FileStat rec;
        // Taken before the identity, although its result is used after it, so that no further call
        // comes between the identity check and the removal.
        const bool looked = FileOps::stat(path, rec);
        Platform::FileIdentity now;
        if (Platform::FileIdentity::ofEntry(path, now) != 0) return Sent::FAILED;
        // Tested before the read-only attribute, so a new read-only file in the old place is
        // reported as replaced and not as a failure.
        if (!now.sameVersion(sent)) return Sent::REPLACED;
        if (!looked || (rec.attributes & FileStat::READONLY) != 0) return Sent::FAILED;
        return FileOps::remove(path) ? Sent::REMOVED : Sent::FAILED;
    }

    // Does not end the run when the module may not run yet. It only sets the bool variable, which
    // a later if statement can test.
    Step runnable(const char* module) {
        state_.boolVars[JobRunState::RUNNABLE_SLOT] = isRunnable(module, RUNNABLE_PERIOD);
        return NEXT;
    }

    // Runs the named definition if the bool variable is true. The arguments are checked before the
    // variable is tested, so a malformed statement ends the run even when the test would have
    // failed. The definition is looked up only after a true test, so a missing one goes unnoticed
    // while the variable is false.
    Step conditional(const JobStatement& s) {
        const std::vector<std::string>& args = s.arguments;
        if (args.size() != 2 || args[0].empty() || args[1].empty()) {
            JobLog::error(63, ParamStream::create()
                                  << jobName_ << "if" << static_cast<unsigned>(args.size()) << 2);
            return endWith(FAILED);
        }
        std::size_t index = 0;
        // The letter is tested separately so that a variable of another type is refused with the
        // same message as a bad slot.
        if (args[0][0] != 'b' || !JobRunState::slotIndex(args[0], JobRunState::BOOL_VARS, index)) {
            JobLog::error(64, ParamStream::create() << jobName_ << "if" << 1 << "bool");
            return endWith(FAILED);
        }
        std::string name;
        if (!state_.textArgument(args[1], name)) {
            JobLog::error(64, ParamStream::create() << jobName_ << "if" << 2 << "string");
            return endWith(FAILED);
        }
        if (!state_.boolVars[index]) {
            ProtocolLog::debug(5, "%s: If-test failed.", ParamStream::create() << runName_);
            return NEXT;
        }
        ProtocolLog::debug(5, "%s: If-test successfull. Executing command...",
                           ParamStream::create() << runName_);
        const CronJob* definition = findDefinition("if", name);
        if (definition == nullptr) return endWith(FAILED);
        // The cast only serves executeJob's void pointer parameter; interpret turns it back into a
        // pointer to const. Unlike in the run statement, a result other than 0 ends this run as
        // well and is passed on unchanged.
        const auto result =
            static_cast<std::int32_t>(executeJob(const_cast<Program*>(&definition->statements)));
        return result != 0 ? endWith(result) : NEXT;
    }

    // Runs the named definition unconditionally. Bad arguments or an unknown name end the run, but
    // a failure inside the nested definition does not.
    Step runDefinition(const JobStatement& s) {
        const std::vector<std::string>& args = s.arguments;
        if (args.size() != 1 || args[0].empty()) {
            JobLog::error(63, ParamStream::create()
                                  << jobName_ << "run" << static_cast<unsigned>(args.size()) << 1);
            return endWith(FAILED);
        }
        std::string name;
        if (!state_.textArgument(args[0], name)) {
            JobLog::error(64, ParamStream::create() << jobName_ << "run" << 1 << "string");
            return endWith(FAILED);
        }
        const CronJob* definition = findDefinition("run", name);
        if (definition == nullptr) return endWith(FAILED);
        // The result is dropped, so an overflow has to be seen through the flag. Without it, a
        // definition that runs itself twice would go on with its second run statement at each
        // level and start the descent again.
        executeJob(const_cast<Program*>(&definition->statements));
        // The nested result does not count, unless the nesting went too deep.
        return nesting.overflowed ? endWith(FAILED) : NEXT;
    }

    const CronJob* findDefinition(const char* word, const std::string& name) const {
        // Waits until the scheduler is there; the definitions outlive it.
        const SmartPointer<Cron> cron = ProtocolHandler::getCron();
        const CronJob* definition = Cron::findJobDefinition(name);
        if (definition == nullptr) JobLog::error(68, ParamStream::create() << jobName_ << word << name);
        return definition;
    }

    const Program& program_;
    const std::string& jobName_;
    const std::string runName_;
    JobRunState state_;
};

// Job names whose run time could not be written: said once, until a write succeeds.
FailureLatch& runTimeWriteFailures() {
    static FailureLatch latch;
    return latch;
}

// When the job last started, for the schedule after a restart.
void recordRunTime(const std::string& jobName, std::int64_t now) {
    const std::string valueName = jobName + "RunTime";
    if (SystemInfo::setDword(valueName, static_cast<unsigned long>(static_cast<std::uint32_t>(now))) == 0) {
        runTimeWriteFailures().succeeded(valueName);
    } else if (runTimeWriteFailures().failed(valueName)) {
        JobLog::error(94, ParamStream::create() << jobName << valueName << SystemInfo::settingsKey());
    }
}

// The checks build on each other: front() may be called only on a program that is not empty, and
// the job name read only if the header has an argument. Each check has its own Param number, so
// the log tells which one failed.
std::int32_t interpret(const Program* program) {
    if (program == nullptr) {
        internalError("executeJob:Param1");
        return FAILED;
    }
    if (program->empty()) {
        internalError("executeJob:Param2");
        return FAILED;
    }
    if (program->front().code != 0) {
        internalError("executeJob:Param3");
        return FAILED;
    }
    if (program->front().arguments.empty()) {
        internalError("executeJob:Param4");
        return FAILED;
    }
    const std::string& jobName = program->front().arguments.front();
    std::string runName = makeRunName(jobName, &jobRunCounter);
    const std::int64_t now = Platform::currentClock().wallSeconds();
    // Written before the first statement, so it is the time of the start even for a run that
    // fails. Nested definitions record theirs too, each under its own name.
    recordRunTime(jobName, now);
    Run run(*program, std::move(runName));
    return run.execute();
}

}  // namespace

// The pointer must lead to a vector of JobStatement, since the cast cannot check it. Apart from
// ThreadTerminated, what a statement throws ends here as a logged error and -1.
std::uint32_t executeJob(void* program) {
    // This holds for nested calls as well: after the stop signal they return 0 without running,
    // which the enclosing run takes for success.
    if (jobStopFlag.load()) return 0;
    // Checked before the scope is created, so a refused call is not counted. The outermost run
    // enters at depth 0, and MAX_JOB_DEPTH runs can be open at once.
    if (nesting.depth >= MAX_JOB_DEPTH) {
        nesting.overflowed = true;
        internalError("executeJob: job definitions nested more than " + std::to_string(MAX_JOB_DEPTH) +
                      " deep");
        return static_cast<std::uint32_t>(FAILED);
    }
    DepthScope scope;
    try {
        return static_cast<std::uint32_t>(interpret(static_cast<const Program*>(program)));
    } catch (const Platform::ThreadTerminated&) {
        throw;
    } catch (Exception& e) {
        e.addLocation(__FILE__, __LINE__);
        internalError("executeJob: " + e.trace());
    } catch (const std::exception& e) {
        internalError(std::string("executeJob: ") + e.what());
    } catch (...) {
        internalError("executeJob: unknown exception");
    }
    return static_cast<std::uint32_t>(FAILED);
}

// Takes a pointer to a std::string, which it only reads and does not free. An unknown name is
// logged as error 69, since no job is running yet that error 68 could name.
std::uint32_t executeJobByName(void* name) {
    const auto* definitionName = static_cast<const std::string*>(name);
    if (definitionName == nullptr) {
        internalError("executeJobByName:Param1");
        return static_cast<std::uint32_t>(FAILED);
    }
    const SmartPointer<Cron> cron = ProtocolHandler::getCron();
    const CronJob* definition = Cron::findJobDefinition(*definitionName);
    if (definition == nullptr) {
        JobLog::error(69, ParamStream::create() << *definitionName);
        return static_cast<std::uint32_t>(FAILED);
    }
    // The stop flag and the depth limit are applied inside this call; its result is returned as it
    // is.
    return executeJob(const_cast<Program*>(&definition->statements));
}

}  // namespace Vexaro
