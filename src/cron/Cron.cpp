/*
 * Keeps the scheduler's jobs in a queue and three lists, together with an index by name that tells
 * where each job is filed. The public operations take the guard, look a name up through filedJob
 * or isScheduled, and change a container and the index together through fileJob and unfileJob,
 * which take no lock themselves and rely on the caller's. A job taken out of the schedule while it
 * still has instances waits in the removed list until prune finds it without any, or until addJob
 * files a new job of that name and kind. The queue is sorted with the latest run first, so the
 * next job due sits at the back.
 */
#include "cron/Cron.h"

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

#include "common/CronException.h"
#include "common/Exception.h"

namespace Vexaro {

SmartPointer<LoggerUnit> Cron::logger;
std::atomic<std::uint8_t> Cron::lastFoundIn{Cron::FOUND_NOWHERE};

namespace {

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// The name of a handle's job, "" for an empty handle.
std::string nameOf(const Cron::Job& job) { return job.isNull() ? std::string() : job->getName(); }

}  // namespace

Cron::Cron(SmartPointer<LoggerCentre> centre) : Cron(std::move(centre), SmartPointer<ConfReader>(), JobFunctions()) {}

Cron::Cron(SmartPointer<LoggerCentre> centre, SmartPointer<ConfReader> reader)
    : Cron(std::move(centre), std::move(reader), JobFunctions()) {}

// The other two constructors end up here with empty defaults. The logging handle is static, so it
// is made only when none exists yet.
Cron::Cron(SmartPointer<LoggerCentre> centre, SmartPointer<ConfReader> reader, JobFunctions table)
    : config(std::move(reader)), functions(std::move(table)) {
    if (logger.isNull()) {
        try {
            logger = SmartPointer<LoggerUnit>::make(centre, LOG_MODULE);
        } catch (const std::bad_alloc&) {
        }
        // An allocation failure swallowed above and a handle that came back empty both end here,
        // as the same CR_MEM exception.
        if (logger.isNull()) throw CronException(CronException::CR_MEM, "", __FILE__, __LINE__);
    }
    debug(1, "Cron: Created.");
    control = CONTROL_RUN;
}

Cron::~Cron() {
    debug(1, "Cron: Destroying...");
    // The loop works on this object: should it outlive its end, it is waited for.
    if (!endMainLoop()) waitLoopEnded();
    // The jobs go once the guard is given up: a job's last handle ends the
    // threads it still holds.
    Store store;
    takeStore(store);
    // The index holds a handle to every filed job as well, so clearing it first leaves each job to
    // end when its container is cleared, in the order below.
    store.index.clear();
    store.queue.elements.clear();
    store.inactive.clear();
    store.special.clear();
    store.removed.clear();
    debug(1, "Cron: Destroyed.");
    logger.reset();
}

// Swapping keeps the guard held only briefly, and list iterators survive a swap, so the places
// kept in the handed-over index still point into the handed-over lists.
void Cron::takeStore(Store& out) {
    JobStoreLock hold(guard());
    std::swap(out.queue, queue);
    std::swap(out.inactive, inactiveJobs);
    std::swap(out.special, specialJobs);
    std::swap(out.removed, removedJobs);
    std::swap(out.index, index);
}

bool Cron::debugWanted(int level) { return level <= LoggerUnit::getGlobalDebugLevel() && !logger.isNull(); }

void Cron::debug(int level, const std::string& text) {
    if (!debugWanted(level)) return;
    logger->debug(level, text);
}

// The strict comparison makes equal run times equivalent, which the sort and the queue's insertion
// need; sorting by it puts the latest run first.
bool Cron::laterRunTime(const Job& a, const Job& b) { return a->compareHeld(*b) > 0; }

// Relies on the descending order of run times. With run times 30, 20, 20, 10 and a job due at 20,
// the search lands on index 1 and the loop then compares handles at indexes 1 and 2. When the
// order is stale the job may lie elsewhere, so a full scan follows; the end iterator means the job
// is not queued.
std::vector<Cron::Job>::iterator Cron::queuePosition(const JobSpec* job) {
    auto& jobs = queue.elements;
    const std::int32_t at = job->runTime.getSeconds();
    auto i = std::partition_point(jobs.begin(), jobs.end(),
                                  [&](const Job& j) { return j->runTime.getSeconds() > at; });
    for (; i != jobs.end() && i->get()->runTime.getSeconds() == at; ++i) {
        if (i->get() == job) return i;
    }
    return std::find_if(jobs.begin(), jobs.end(), [&](const Job& j) { return j.get() == job; });
}

void Cron::fileJob(std::uint8_t where, const Job& job) {
    // The place stays unset for a queued job: positions in the queue's vector shift with every
    // insertion and removal, so queuePosition finds them anew.
    Filed entry{where, job, JobList::iterator()};
    switch (where) {
        case FOUND_IN_QUEUE:
            queue.push(job, laterRunTime);
            break;
        case FOUND_IN_INACTIVE:
            entry.place = inactiveJobs.insert(inactiveJobs.end(), job);
            break;
        case FOUND_IN_SPECIAL:
            entry.place = specialJobs.insert(specialJobs.end(), job);
            break;
        default:
            // Any value other than the first three lands in the removed list, and the entry is
            // corrected to say so, or later lookups by container would miss it.
            entry.where = FOUND_IN_REMOVED;
            entry.place = removedJobs.insert(removedJobs.end(), job);
            break;
    }
    index[nameOf(job)].push_back(std::move(entry));
}

Cron::Job Cron::filedJob(std::uint8_t where, const std::string& name) {
    const auto entries = index.find(name);
    if (entries == index.end()) return Job();
    const Filed* first = nullptr;
    for (const Filed& f : entries->second) {
        if (f.where != where) continue;
        // For a list, the first matching entry is the answer because entries keep filing order.
        // For the queue, filing order says nothing about run order, so the entry nearest the
        // front, the one due last, wins.
        if (first == nullptr) {
            first = &f;
        } else if (where == FOUND_IN_QUEUE && queuePosition(f.job.get()) < queuePosition(first->job.get())) {
            first = &f;
        }
    }
    return first == nullptr ? Job() : first->job;
}

Cron::Job Cron::unfileJob(std::uint8_t where, const std::string& name, const JobSpec* which) {
    const auto entries = index.find(name);
    if (entries == index.end()) return Job();
    // Holding the found job in a handle keeps the raw pointer taken from it valid through the
    // removals below.
    const Job chosen = which != nullptr ? Job() : filedJob(where, name);
    if (which == nullptr) {
        if (chosen.isNull()) return Job();
        which = chosen.get();
    }
    std::vector<Filed>& filed = entries->second;
    const auto entry =
        std::find_if(filed.begin(), filed.end(), [&](const Filed& f) { return f.where == where && f.job.get() == which; });
    if (entry == filed.end()) return Job();
    // Copied before anything is erased, since the container and the index entry may hold the last
    // handles to the job.
    Job job = entry->job;
    switch (where) {
        case FOUND_IN_QUEUE:
            if (auto q = queuePosition(which); q != queue.elements.end()) queue.elements.erase(q);
            break;
        case FOUND_IN_INACTIVE:
            inactiveJobs.erase(entry->place);
            break;
        case FOUND_IN_SPECIAL:
            specialJobs.erase(entry->place);
            break;
        default:
            removedJobs.erase(entry->place);
            break;
    }
    // The entry goes only after its container was updated, because its stored place was needed
    // there. A name without entries leaves the index altogether.
    filed.erase(entry);
    if (filed.empty()) index.erase(entries);
    return job;
}

bool Cron::isScheduled(const std::string& name) {
    const auto entries = index.find(name);
    if (entries == index.end()) return false;
    // Removed jobs do not count, so addJob can reuse the name of a job that is only waiting for
    // its instances to end.
    return std::any_of(entries->second.begin(), entries->second.end(),
                       [](const Filed& f) { return f.where != FOUND_IN_REMOVED; });
}

Cron::Job Cron::findJob(const std::string& name) {
    JobStoreLock hold(guard());
    for (const std::uint8_t where : {FOUND_IN_QUEUE, FOUND_IN_INACTIVE, FOUND_IN_SPECIAL, FOUND_IN_REMOVED}) {
        if (Job job = filedJob(where, name); !job.isNull()) {
            // Written while the guard is held, so a caller holding it around both steps reads the
            // result of its own search.
            lastFoundIn = where;
            return job;
        }
    }
    lastFoundIn = FOUND_NOWHERE;
    return Job();
}

int Cron::eraseJob(const std::string& name) {
    // Locals are destroyed in reverse order, so this handle must be declared before the lock to
    // outlive it.
    Job erased;  // let go after the guard
    JobStoreLock hold(guard());
    const struct {
        std::uint8_t where;
        const char* word;
        int result;
    } containers[] = {{FOUND_IN_QUEUE, "active", JOB_ACTIVE},
                      {FOUND_IN_INACTIVE, "inactive", JOB_INACTIVE},
                      {FOUND_IN_SPECIAL, "special", JOB_SPECIAL}};
    // The removed list is not searched, so a job found only there gives JOB_NOT_FOUND.
    for (const auto& c : containers) {
        erased = unfileJob(c.where, name);
        if (!erased.isNull()) {
            debug(4, std::string("Cron: Erasing ") + c.word + " job " + quoted(name) + ".");
            return c.result;
        }
    }
    debug(4, "Cron: Attempted to erase job " + quoted(name) + ", but it does not exist.");
    return JOB_NOT_FOUND;
}

int Cron::removeJob(const std::string& name) {
    Job dropped;  // let go after the guard
    JobStoreLock hold(guard());
    if (!filedJob(FOUND_IN_QUEUE, name).isNull()) {
        debug(4, "Cron: Removing active job " + quoted(name) + ".");
        dropped = unfileJob(FOUND_IN_QUEUE, name);
        // A job with running instances must stay reachable for prune to check its time-outs; one
        // without is let go when this method returns.
        if (dropped->hasInstances()) {
            fileJob(FOUND_IN_REMOVED, dropped);
        } else {
            debug(3, "Cron: Pruned job " + quoted(name) + ".");
        }
        return JOB_ACTIVE;
    }
    if (!filedJob(FOUND_IN_INACTIVE, name).isNull()) {
        debug(4, "Cron: Removing inactive job " + quoted(name) + ".");
        dropped = unfileJob(FOUND_IN_INACTIVE, name);
        if (dropped->hasInstances()) fileJob(FOUND_IN_REMOVED, dropped);
        return JOB_INACTIVE;
    }
    if (!filedJob(FOUND_IN_SPECIAL, name).isNull()) {
        debug(4, "Cron: Job " + quoted(name) + " is a special job and cannot be removed.");
        return JOB_NOT_REMOVABLE;
    }
    debug(4, "Cron: Attempted to remove job " + quoted(name) + ", but it does not exist.");
    return JOB_NOT_FOUND;
}

// The checks run from cheapest to most specific and return before anything is changed: empty
// handle, unknown kind, name in use, then a removed job of another kind.
int Cron::addJob(Job job, char kind) {
    Job old;  // let go after the guard
    JobStoreLock hold(guard());
    if (job.isNull()) return JOB_NOT_FOUND;
    if (kind != ADD_ACTIVE && kind != ADD_INACTIVE && kind != ADD_SPECIAL) return JOB_OTHER_KIND;
    const std::string name = nameOf(job);
    if (isScheduled(name)) return JOB_NAME_EXISTS;
    if (const Job r = filedJob(FOUND_IN_REMOVED, name); !r.isNull()) {
        if (r->getKind() != job->getKind()) return JOB_OTHER_KIND;
        const std::string operation = job->getOperation();
        if (operation == "HostPerf" || operation == "ProgMeter") {
            // The kept job supervises the running collector: instances the
            // new job took over from it go back, or they would end with it.
            if (job->hasInstances()) r->takeInstances(*job);
            debug(4, "Cron: Existing job " + quoted(name) + " was NOT updated.");
            return JOB_ADDED;
        }
        job->takeInstances(*r);
        // The instances have moved by now, so the old job leaves with none. Keeping it in the
        // outer handle puts its release after the guard, since the inner one ends with this block.
        old = unfileJob(FOUND_IN_REMOVED, name, r.get());
        debug(4, "Cron: Existing job " + quoted(name) + " was updated.");
    }
    const char* word = kind == ADD_ACTIVE ? "active" : kind == ADD_INACTIVE ? "inactive" : "special";
    debug(4, std::string("Cron: Adding ") + word + " job " + quoted(name) + ".");
    if (kind == ADD_ACTIVE) {
        fileJob(FOUND_IN_QUEUE, job);
    } else if (kind == ADD_INACTIVE) {
        fileJob(FOUND_IN_INACTIVE, job);
    } else {
        admitSpecialJob(job);
    }
    return JOB_ADDED;
}

void Cron::prune() {
    // A time-out kill gives up the guard while it waits: work from a copy and
    // find each job again afterwards.
    JobList candidates;
    {
        JobStoreLock hold(guard());
        candidates = removedJobs;
    }
    for (const Job& job : candidates) {
        // A stop asked meanwhile is not held up by further time-out kills.
        if (stopAsked()) break;
        Job dropped;  // let go after the guard
        // Taken anew for each job, so other threads can reach the store between two checks.
        JobStoreLock hold(guard());
        const std::string name = nameOf(job);
        debug(5, "Cron: Checking job " + quoted(name) + " for pruning...");
        job->checkTimeouts();
        if (job->hasInstances()) continue;
        dropped = unfileJob(FOUND_IN_REMOVED, name, job.get());
        // While checkTimeouts had given up the guard, another thread may have taken the job out,
        // for instance addJob replacing it. The exact handle is asked for, so a different job of
        // the same name is not dropped in its place.
        if (dropped.isNull()) continue;
        debug(5, "Cron: Pruned job " + quoted(name) + ".");
    }
}

std::vector<Cron::Job> Cron::listJobs(bool active, bool inactive, bool special) {
    JobStoreLock hold(guard());
    debug(3, "Cron: Listing cron tab.");
    std::vector<Job> jobs;
    // Read from the back: run times stored as 30, 20, 10 are listed as 10, 20, 30.
    if (active) jobs.assign(queue.elements.rbegin(), queue.elements.rend());
    if (inactive) jobs.insert(jobs.end(), inactiveJobs.begin(), inactiveJobs.end());
    if (special) jobs.insert(jobs.end(), specialJobs.begin(), specialJobs.end());
    return jobs;
}

Cron::JobList Cron::getRemovedJobs() {
    JobStoreLock hold(guard());
    debug(3, "Cron: Listing removed jobs.");
    return removedJobs;
}

void Cron::sortQueue() {
    JobStoreLock hold(guard());
    // The stable sort leaves jobs with equal run times in their present order. The index needs no
    // update, as it stores no queue positions.
    std::stable_sort(queue.elements.begin(), queue.elements.end(), laterRunTime);
}

void Cron::dumpQueue() {
    // Checked before the guard is taken, so the store is not held up to build a text that would
    // not be logged.
    if (!debugWanted(5)) return;
    JobStoreLock hold(guard());
    std::string text = "Cron: Current job queue:\r\n";
    bool first = true;
    for (auto j = queue.elements.rbegin(); j != queue.elements.rend(); ++j) {
        if (!first) text += "\r\n";
        first = false;
        text += "  >  ";
        if (!j->isNull()) {
            try {
                text += (*j)->getRunTime().toString(false, false) + " ";
            } catch (const Exception&) {
                // The entry goes on with the name.
            } catch (const std::exception&) {
            }
        }
        text += nameOf(*j);
    }
    debug(5, text);
}

}  // namespace Vexaro
