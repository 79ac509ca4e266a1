// The job configuration: jobs built from their configuration keys, the
// special jobs' admission and the adoption of running collectors.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/Exception.h"
#include "common/JobException.h"
#include "common/JobSpecException.h"
#include "common/StringOps.h"
#include "common/SystemInfo.h"
#include "common/TimeSpan.h"
#include "common/TimeSpanParts.h"
#include "cron/Cron.h"
#include "cron/ThreadSpec.h"
#include "logger/handle/ParamStream.h"

namespace Vexaro {

namespace {

// Turns each entry under "jobs" in the configuration into a ThreadSpec job and files it in the job
// store in place of any job of the same name. The new job is built completely under the store's
// guard, takes over the old job's settings and instances, and replaces it late, so a failure on
// the way can put the old job back. Special jobs are admitted separately: a collector process
// still running from a recorded id is looked up, handed to the last statement of the job's
// definition, and then the job is started. Jobs run either a built-in function or the interpreter
// over a loaded definition.
constexpr int MSG_SPECIAL_START_THREW = 2;
constexpr int MSG_UNKNOWN_OPERATION = 4;
constexpr int MSG_NOT_A_THREAD_JOB = 5;
constexpr int MSG_PERIOD_TOO_SHORT = 6;
constexpr int MSG_NO_OPERATION = 11;
constexpr int MSG_NO_RUNNING_PROCESS = 21;

// The checks of message 21: the value could not be read, is not a string,
// names no process and thread.
constexpr int CHECK_READ = 1;
constexpr int CHECK_TYPE = 2;
// Sent as the last parameter of message 21, so the number tells which check in CatchProcess
// failed.
constexpr int CHECK_IDS = 3;

// A repetitive job may not run more often than once a minute.
constexpr std::int32_t MIN_PERIOD_SECONDS = 60;
// Used when a job has no "max-retry" key; the delay below likewise stands in for a missing
// "retry-delay".
constexpr std::int32_t DEFAULT_MAX_RETRY = 5;
constexpr std::int32_t DEFAULT_RETRY_DELAY_SECONDS = 5;

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

const char* word(bool value) { return value ? "true" : "false"; }

// A process or thread id as strtol reads it; 0 when it is none.
std::int32_t idValue(const std::map<std::string, std::string>& pieces, const char* key) {
    // A missing key gives 0, which callers treat as "no id". errno is cleared first because strtol
    // sets it on overflow but does not reset it on success. Reading stops at the first character
    // that is no digit: "812" and "812x" both give 812, while "x812", "0" and "-5" give 0.
    const auto found = pieces.find(key);
    if (found == pieces.end()) return 0;
    errno = 0;
    const long value = std::strtol(found->second.c_str(), nullptr, 10);
    if (errno != 0 || value <= 0 || value > INT_MAX) return 0;
    return static_cast<std::int32_t>(value);
}

}  // namespace

// Tells interpreter jobs from built-in ones by comparing the function pointer. The cast from the
// untyped argument is valid only because configureJob gives interpreter jobs a pointer to exactly
// this vector type; both places must change together. Null means the job has no statements to look
// at.
const std::vector<JobStatement>* Cron::statementsOf(const Job& job) const {
    if (job.isNull() || functions.interpreter == nullptr) return nullptr;
    const auto* thread = dynamic_cast<const ThreadSpec*>(job.get());
    if (thread == nullptr || thread->getFunction() != functions.interpreter) return nullptr;
    return static_cast<const std::vector<JobStatement>*>(thread->getArgument());
}

// Definitions must be loaded before this runs: configureJob looks a JobDef up in the process-wide
// store and refuses the job when the name is not there. One refused job does not stop the rest, as
// configureJob reports it and returns.
void Cron::configureJobs() {
    debug(3, "Cron: Now configuring cron jobs...");
    std::list<std::string> names;
    ConfReader::getSubObjects(config, "jobs", names);
    for (const std::string& name : names) configureJob(name);

    Job hello;  // let go after the guard
    {
        JobStoreLock hold(guard());
        hello = findJob(HELLO_JOB);
        if (!hello.isNull()) {
            // Taken out and filed again rather than changed in place, because the active queue is
            // ordered by run time and a job altered inside it would keep its old position.
            eraseJob(HELLO_JOB);
            hello->locked = false;
            // A default DateTime is the current time, so the job is due at the next pass whose
            // check time is later. The job may also have been sitting in another list; it goes to
            // the active one here.
            hello->runTime = DateTime();
            hello->lock();
            addJob(hello, ADD_ACTIVE);
        }
    }
    debug(3, "Cron: Finished configuring cron jobs.");
    dumpQueue();
}

namespace {

// Runs its action when the scope ends, unless dismissed.
class OnExit {
  public:
    // The action runs during stack unwinding too. Copying is forbidden because two guards would
    // run the same action twice.
    explicit OnExit(std::function<void()> action) : action_(std::move(action)) {}
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;
    ~OnExit() {
        if (action_) action_();
    }
    // An empty function is what the destructor tests for, so a dismissed guard does nothing.
    void dismiss() { action_ = nullptr; }

  private:
    std::function<void()> action_;
};

}  // namespace

// Builds the replacement in job while old stays filed, and swaps them near the end. The order of
// the locals matters: restore is declared after hold, so it runs first on the way out, with the
// guard still held and with job and old still alive.
void Cron::configureJob(const std::string& name) {
    Job job;  // both let go after the guard: a job's last handle ends its threads
    Job old;
    JobStoreLock hold(guard());
    old = findJob(name);
    // findJob reports the list through a member, so the value is copied at once, before other
    // store calls are made. It later decides where a restored job goes back and how a jump start
    // is treated.
    const std::uint8_t foundIn = lastFoundIn;
    // old is used without a null test: this relies on findJob reporting FOUND_IN_SPECIAL only
    // together with a job.
    if (foundIn == FOUND_IN_SPECIAL && old->isStarted()) {
        debug(4, "Cron: Special job " + quoted(name) +
                     " has already been started, and will therefor not be reconfigured.");
        return;
    }
    const bool isNew = old.isNull();
    if (!isNew) {
        // This return comes before old is unlocked and before restore exists, so the job found
        // stays untouched.
        if (old->getKind() == 0) {
            if (!logger.isNull()) logger->error(MSG_NOT_A_THREAD_JOB, ParamStream::create() << name);
            return;
        }
        old->locked = false;
    }
    // Every way out before the new job is filed leaves the old one as it was:
    // locked, with the instances the new job took over, and in its list.
    bool tookInstances = false;
    bool erased = false;
    OnExit restore([&] {
        if (old.isNull()) return;
        // Covers an exception from addJob after it had already filed the new job: putting the old
        // one back as well would leave two jobs with one name.
        if (erased && isScheduled(name)) {
            return;  // the new job was filed after all
        }
        // restore runs from a destructor, where an escaping exception ends the process. A failed
        // hand-back is therefore swallowed, and the old job is still locked and filed below.
        try {
            if (tookInstances) old->takeInstances(*job);
        } catch (const Exception&) {
        } catch (const std::exception&) {
        }
        old->lock();
        if (!erased) return;
        fileJob(foundIn, old);
    });

    debug(4, "Cron: Configuring job " + quoted(name) + ".");
    const std::string prefix = "jobs." + name + ".";
    const std::string key = prefix + "operation";
    std::string value;
    std::string kind;
    // JobDef is asked first, so it wins when the operation key carries both a JobDef and a
    // Function.
    if (ConfReader::getValue(config, key, "JobDef", value) == ConfReader::OK) {
        kind = "jobdef";
    } else if (ConfReader::getValue(config, key, "Function", value) == ConfReader::OK) {
        kind = "function";
    } else {
        if (!logger.isNull()) logger->warning(MSG_NO_OPERATION, ParamStream::create() << key);
        return;
    }
    debug(5, "Cron: Got " + kind + " " + quoted(value) + ". Checking it...");
    debug(5, "Cron: Mapping operation to " + kind + "...");
    if (kind == "jobdef") {
        // Without an interpreter no definition can run, so the name is then treated as unknown
        // even if it is defined.
        const CronJob* definition = functions.interpreter == nullptr ? nullptr : findJobDefinition(value);
        if (definition == nullptr) {
            if (!logger.isNull()) logger->error(MSG_UNKNOWN_OPERATION, ParamStream::create() << key << value);
            return;
        }
        auto thread = Job::make<ThreadSpec>(functions.interpreter, nullptr);
        // Definitions live as long as the process: the pointer stays valid.
        static_cast<ThreadSpec*>(thread.get())
            ->setArgument(const_cast<std::vector<JobStatement>*>(&definition->statements));
        job = thread;
    } else {
        // A name registered with a null function counts as unknown, just like a name that is not
        // registered.
        const auto function = functions.builtIns.find(value);
        if (function == functions.builtIns.end() || function->second == nullptr) {
            if (!logger.isNull()) logger->error(MSG_UNKNOWN_OPERATION, ParamStream::create() << key << value);
            return;
        }
        job = Job::make<ThreadSpec>(function->second, nullptr);
    }
    debug(5, "Cron: Mapped operation " + quoted(value) + " to valid " + kind + ".");
    job->setOperation(value);
    job->setName(name);
    debug(5, "Cron: Created new job " + quoted(name));

    if (!isNew) {
        // Copied before the keys are read, so the configuration has the last word. Each setting
        // read below is also written when its key is missing: a key deleted from the configuration
        // falls back to its default, not to the old job's value.
        job->copySettings(*old);
        // The settings of the old job include its operation: the new one holds.
        job->setOperation(value);
        // Threads of the old job keep running under the new one. This must precede the jump-start
        // check, whose count of running instances would otherwise miss them.
        job->takeInstances(*old);
        tookInstances = true;
    }
    debug(5, "Cron: Job " + quoted(name) + " is a valid job.");

    // Each key: found, its value; missing, the default and a line that says so.
    std::string description;
    if (ConfReader::getString(config, prefix + "description", description, true, false) == ConfReader::OK) {
        job->setDescription(description);
    } else {
        job->setDescription(description);
        debug(4,
              "Cron: No description found for job " + quoted(name) + ". Using " + quoted(description) + ".");
    }
    // A span key; the missing-key line never stops the configuration.
    auto span = [&](const char* spanKey, void (JobSpec::*setter)(const TimeSpan&), const TimeSpan& fallback,
                    const char* label) {
        TimeSpanParts parts;
        if (ConfReader::getTimeSpan(config, prefix + spanKey, parts) == ConfReader::OK) {
            ((*job).*setter)(TimeSpan(parts));
            return;
        }
        ((*job).*setter)(fallback);
        try {
            debug(4, std::string("Cron: No ") + label + " found for job " + quoted(name) + ". Using " +
                         fallback.toString() + ".");
        } catch (const Exception&) {
        } catch (const std::exception&) {
        }
    };
    // With the defaults a job without "period" and "repetitive" is repetitive with period 0; as 0
    // is below 60, it is reported further down and not scheduled.
    span("period", &JobSpec::setPeriod, TimeSpan(0), "period");
    span("offset", &JobSpec::setOffset, TimeSpan(0), "offset");
    span("spread", &JobSpec::setSpread, TimeSpan(0), "spread");
    int maxRetry = DEFAULT_MAX_RETRY;
    if (ConfReader::getInteger(config, prefix + "max-retry", maxRetry) == ConfReader::OK) {
        job->setMaxRetry(maxRetry);
    } else {
        job->setMaxRetry(maxRetry);
        debug(4, "Cron: No max-retreis found for job " + quoted(name) + ". Using " +
                     std::to_string(maxRetry) + ".");
    }
    span("retry-delay", &JobSpec::setRetryDelay, TimeSpan(DEFAULT_RETRY_DELAY_SECONDS), "retry-delay");
    // Without a timeout a job has no deadline: the launchers that supervise a
    // collector run as long as the service does.
    span("timeout", &JobSpec::setTimeout, TimeSpan(0), "timeout");
    int maxConcurrent = 0;
    if (ConfReader::getInteger(config, prefix + "max-concurrent", maxConcurrent) == ConfReader::OK) {
        job->setMaxConcurrent(maxConcurrent);
    } else {
        job->setMaxConcurrent(maxConcurrent);
        try {
            debug(4, "Cron: No max-concurrent found for job " + quoted(name) + ". Using " +
                         std::to_string(maxConcurrent) + ".");
        } catch (const std::exception&) {
        }
    }

    bool repetitive = job->isRepetitive();
    const bool repetitiveFound =
        ConfReader::getBool(config, prefix + "repetitive", repetitive) == ConfReader::OK;
    if (repetitiveFound) {
        job->setRepetitive(repetitive);
    } else {
        // The value copied from an old job does not count here: without the key the job becomes
        // repetitive even if its predecessor was not.
        job->setRepetitive(true);
        debug(4, "Cron: No repetitive-switch found for job " + quoted(name) + ". Using " + word(true) + ".");
    }
    if (!isNew && repetitiveFound && !repetitive && job->isRunning()) {
        debug(3, "Cron: Job " + quoted(name) +
                     " is not repetitive, it's running, and will therefor not be started again.");
    }

    bool dieWithParent = false;
    if (ConfReader::getBool(config, prefix + "die-with-parent", dieWithParent) == ConfReader::OK) {
        job->setDieWithParent(dieWithParent);
    } else {
        job->setDieWithParent(false);
        debug(4, "Cron: No die-with-parent-switch found for job " + quoted(name) + ". Using " + word(false) +
                     ".");
    }

    bool jumpStart = false;
    if (ConfReader::getBool(config, prefix + "jump-start", jumpStart) == ConfReader::OK && jumpStart) {
        debug(4, "Cron: Check for Jumpstarting job " + quoted(name) + ".");
        // Running instances, taken over ones included, rule out a jump start. Otherwise a job that
        // was inactive is rearmed, a new one is jump-started, and one known from another list is
        // marked as done, so that reading the configuration again does not jump-start it a second
        // time.
        if (job->countRunning() > 0) {
            debug(5, "Cron: Not setting the jump start now, as the application is already running");
        } else if (foundIn == FOUND_IN_INACTIVE) {
            job->rearmJumpStart();
        } else if (isNew) {
            job->jumpStart();
        } else {
            job->markJumpStarted();
        }
    } else {
        debug(4, "Cron: No jump-start-switch found for job " + quoted(name) + ".");
    }

    if (job->isRepetitive()) job->reset();
    job->applyLastRunTime();

    bool active = true;
    char list = ADD_ACTIVE;
    // Inactive takes precedence: a job with active=false and repetitive=false goes to the inactive
    // list, not to the special one. A missing "active" key counts as true.
    if (ConfReader::getBool(config, prefix + "active", active) == ConfReader::OK && !active) {
        list = ADD_INACTIVE;
    } else if (!job->isRepetitive()) {
        list = ADD_SPECIAL;
    }
    job->lock();
    debug(4, "Cron: Finished configuring job " + quoted(name) + ".");

    // Done only now that the new job is complete, so the earlier failures need no re-filing. When
    // the store had nothing to erase, erased stays false and restore leaves the lists alone.
    if (!isNew) erased = eraseJob(name) != JOB_NOT_FOUND;
    // A repetitive job with a period of 59 seconds is refused and one with 60 is accepted; a job
    // that is not repetitive passes with any period. The test also applies to inactive jobs, and
    // it follows the erase because the old job must leave the schedule too.
    if (job->isRepetitive() && job->getPeriod().getSeconds() < MIN_PERIOD_SECONDS) {
        if (!logger.isNull()) logger->warning(MSG_PERIOD_TOO_SHORT, ParamStream::create() << name);
        // The job leaves the schedule, but threads it took over run on to
        // their end: back with a removed predecessor, else as a removed job.
        if (job->hasInstances()) {
            if (foundIn == FOUND_IN_REMOVED) {
                old->takeInstances(*job);
            } else {
                fileJob(FOUND_IN_REMOVED, job);
            }
        }
        if (!old.isNull()) old->lock();
        // From here the outcome is final: without this the guard would take the instances back and
        // file the old job again.
        restore.dismiss();
        return;
    }
    // restore is still armed during this call, so if filing throws, the old job returns to its
    // list with its instances.
    addJob(job, list);
    restore.dismiss();
    // A removed predecessor that the store kept stays locked.
    if (!old.isNull()) old->lock();
}

// The steps depend on their order: the job is filed, a surviving process is looked up and placed
// in the statements, and only then is the job started, since its thread works from those same
// statements.
void Cron::admitSpecialJob(const Job& job) {
    // A special job starts once; made repetitive, it never counts as spent.
    job->locked = false;
    // Written directly to the fields, with the lock flag lifted just for this change.
    job->repetitive = true;
    job->locked = true;
    fileJob(FOUND_IN_SPECIAL, job);

    std::unique_ptr<ProcessInstance> process = CatchProcess(job);
    const std::string name = job->getName();
    if (process == nullptr) debug(5, " Cron: CatchProcess returns NULL for Job " + name);
    // The slot always gets what was found now: a process left there by an
    // earlier admission is freed, never handed on.
    if (const std::vector<JobStatement>* statements = statementsOf(job);
        statements != nullptr && !statements->empty()) {
        // The statements belong to the shared definition, not to this job, so jobs naming the same
        // definition see the same slot. A null process is stored as well, which empties the slot.
        statements->back().putProcess(std::move(process));
    }
    // A start that throws one of these two exceptions is logged and the job stays filed as
    // special; other exceptions pass to the caller.
    try {
        if (job->start() == ThreadSpec::RUN_AT_LIMIT) {
            debug(5, " Cron: Job " + name + " max concurrent limit has been reached");
        }
    } catch (JobException& e) {
        e.addLocation(__FILE__, __LINE__);
        if (!logger.isNull())
            logger->error(MSG_SPECIAL_START_THREW, ParamStream::create() << name << e.codeText());
        debug(1, "Cron: " + e.trace());
    } catch (JobSpecException& e) {
        e.addLocation(__FILE__, __LINE__);
        if (!logger.isNull())
            logger->error(MSG_SPECIAL_START_THREW, ParamStream::create() << name << e.codeText());
        debug(1, "Cron: " + e.trace());
    }
}

// Looks for a process recorded under "JOB_" plus the operation and returns it only if it is still
// running the expected program. Null covers every other outcome, and the caller then starts the
// job with an empty slot.
std::unique_ptr<ProcessInstance> Cron::CatchProcess(const Job& job) {
    const std::string name = job->getName();
    const std::string valueName = "JOB_" + job->getOperation();
    std::string text;
    const int status = SystemInfo::getString(valueName, text);
    // Status 2 returns without a message. The other failures are logged: 3 as check 2, any other
    // nonzero status as check 1.
    if (status == 2) return nullptr;
    if (status != 0) {
        if (!logger.isNull()) {
            logger->error(MSG_NO_RUNNING_PROCESS,
                          ParamStream::create() << valueName << (status == 3 ? CHECK_TYPE : CHECK_READ));
        }
        return nullptr;
    }
    std::map<std::string, std::string> pieces;
    // For example "pid=1200;tid=1204" yields 1200 and 1204, while "pid=1200" alone leaves tid at 0
    // and is reported as check 3.
    StringOps::parseKeyValues(text, ';', '=', pieces);
    const std::int32_t pid = idValue(pieces, "pid");
    const std::int32_t tid = idValue(pieces, "tid");
    if (pid == 0 || tid == 0) {
        if (!logger.isNull())
            logger->error(MSG_NO_RUNNING_PROCESS, ParamStream::create() << valueName << CHECK_IDS);
        return nullptr;
    }

    // A recorded id may be stale and belong to another program by now: adopt
    // only the program that the definition's last statement supervises.
    const std::vector<JobStatement>* statements = statementsOf(job);
    std::string program;
    if (statements != nullptr && !statements->empty()) {
        // In a definition with no statements the last element is the header with code 0, so the
        // lookup is made with that code. A code without a resident program leaves program empty,
        // and nothing is adopted.
        const auto resident = functions.residentPrograms.find(statements->back().code);
        if (resident != functions.residentPrograms.end()) program = resident->second;
    }
    std::string bin;
    if (program.empty() || ConfReader::getDirName(config, "Vexaro.directories.bin", bin) != ConfReader::OK) {
        debug(3, "Cron: Job " + quoted(name) + " has no collector to adopt; process " + std::to_string(pid) +
                     " is left alone.");
        return nullptr;
    }
    // No separator is added, so this relies on the directory name ending with one.
    const std::string executable = bin + "vexaro_" + program;
    std::unique_ptr<ProcessInstance> process;
    try {
        // The constructor serves as the test: if it throws for these ids and this executable,
        // process stays null and the case is logged below.
        process = std::make_unique<ProcessInstance>(static_cast<std::uint32_t>(pid),
                                                    static_cast<std::uint32_t>(tid), executable);
    } catch (const Exception&) {
    } catch (const std::exception&) {
    }
    if (process == nullptr) {
        debug(3, "Cron: Process " + std::to_string(pid) + " of " + quoted(valueName) + " is no running " +
                     quoted(executable) + "; it is left alone.");
        return nullptr;
    }
    const int processStatus = process->status();
    // Any other status returns null, and the handle is freed with the local pointer.
    if (processStatus == JobInstance::JI_RUNNING) {
        debug(3, "Cron: Caught running job " + name + " status " + std::to_string(processStatus) + ".");
        return process;
    }
    debug(3, "Cron: status of the job " + name + " status is " + std::to_string(processStatus) + ".");
    return nullptr;
}

}  // namespace Vexaro
