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

Cron::Cron(SmartPointer<LoggerCentre> centre, SmartPointer<ConfReader> reader, JobFunctions table)
    : config(std::move(reader)), functions(std::move(table)) {
    if (logger.isNull()) {
        try {
            logger = SmartPointer<LoggerUnit>::make(centre, LOG_MODULE);
        } catch (const std::bad_alloc&) {
        }
        if (logger.isNull()) throw CronException(CronException::CR_MEM, "", __FILE__, __LINE__);
    }
    debug(1, "Cron: Created.");
    control = CONTROL_RUN;
}

Cron::~Cron() {
    debug(1, "Cron: Destroying...");
    endMainLoop();
    // The jobs go once the guard is given up: a job's last handle ends the
    // threads it still holds.
    PQueue<Job> active;
    JobList inactive, special, removed;
    {
        JobStoreLock hold(guard());
        std::swap(active, queue);
        std::swap(inactive, inactiveJobs);
        std::swap(special, specialJobs);
        std::swap(removed, removedJobs);
    }
    active.elements.clear();
    inactive.clear();
    special.clear();
    removed.clear();
    debug(1, "Cron: Destroyed.");
    logger.reset();
}

bool Cron::debugWanted(int level) { return level <= LoggerUnit::getGlobalDebugLevel() && !logger.isNull(); }

void Cron::debug(int level, const std::string& text) {
    if (!debugWanted(level)) return;
    logger->debug(level, text);
}

bool Cron::laterRunTime(const Job& a, const Job& b) { return a.compare(b) > 0; }

std::vector<Cron::Job>::iterator Cron::inQueue(const std::string& name) {
    return std::find_if(queue.elements.begin(), queue.elements.end(),
                        [&](const Job& j) { return nameOf(j) == name; });
}

Cron::JobList::iterator Cron::inList(JobList& list, const std::string& name) {
    return std::find_if(list.begin(), list.end(), [&](const Job& j) { return nameOf(j) == name; });
}

Cron::Job Cron::findJob(const std::string& name) {
    JobStoreLock hold(guard());
    if (auto q = inQueue(name); q != queue.elements.end()) {
        lastFoundIn = FOUND_IN_QUEUE;
        return *q;
    }
    const std::pair<JobList*, std::uint8_t> lists[] = {{&inactiveJobs, FOUND_IN_INACTIVE},
                                                       {&specialJobs, FOUND_IN_SPECIAL},
                                                       {&removedJobs, FOUND_IN_REMOVED}};
    for (const auto& [list, where] : lists) {
        if (auto i = inList(*list, name); i != list->end()) {
            lastFoundIn = where;
            return *i;
        }
    }
    lastFoundIn = FOUND_NOWHERE;
    return Job();
}

int Cron::eraseJob(const std::string& name) {
    Job erased;  // let go after the guard
    JobStoreLock hold(guard());
    if (auto q = inQueue(name); q != queue.elements.end()) {
        debug(4, "Cron: Erasing active job " + quoted(name) + ".");
        erased = *q;
        queue.elements.erase(q);
        return JOB_ACTIVE;
    }
    const struct {
        JobList* list;
        const char* word;
        int result;
    } lists[] = {{&inactiveJobs, "inactive", JOB_INACTIVE}, {&specialJobs, "special", JOB_SPECIAL}};
    for (const auto& l : lists) {
        if (auto i = inList(*l.list, name); i != l.list->end()) {
            debug(4, std::string("Cron: Erasing ") + l.word + " job " + quoted(name) + ".");
            erased = *i;
            l.list->erase(i);
            return l.result;
        }
    }
    debug(4, "Cron: Attempted to erase job " + quoted(name) + ", but it does not exist.");
    return JOB_NOT_FOUND;
}

int Cron::removeJob(const std::string& name) {
    Job dropped;  // let go after the guard
    JobStoreLock hold(guard());
    if (auto q = inQueue(name); q != queue.elements.end()) {
        debug(4, "Cron: Removing active job " + quoted(name) + ".");
        dropped = *q;
        queue.elements.erase(q);
        if (dropped->hasInstances()) {
            removedJobs.push_back(dropped);
        } else {
            debug(3, "Cron: Pruned job " + quoted(name) + ".");
        }
        return JOB_ACTIVE;
    }
    if (auto i = inList(inactiveJobs, name); i != inactiveJobs.end()) {
        debug(4, "Cron: Removing inactive job " + quoted(name) + ".");
        dropped = *i;
        inactiveJobs.erase(i);
        if (dropped->hasInstances()) removedJobs.push_back(dropped);
        return JOB_INACTIVE;
    }
    if (inList(specialJobs, name) != specialJobs.end()) {
        debug(4, "Cron: Job " + quoted(name) + " is a special job and cannot be removed.");
        return JOB_NOT_REMOVABLE;
    }
    debug(4, "Cron: Attempted to remove job " + quoted(name) + ", but it does not exist.");
    return JOB_NOT_FOUND;
}

int Cron::addJob(Job job, char kind) {
    Job old;  // let go after the guard
    JobStoreLock hold(guard());
    if (job.isNull()) return JOB_NOT_FOUND;
    if (kind != ADD_ACTIVE && kind != ADD_INACTIVE && kind != ADD_SPECIAL) return JOB_OTHER_KIND;
    const std::string name = nameOf(job);
    if (inQueue(name) != queue.elements.end() || inList(inactiveJobs, name) != inactiveJobs.end() ||
        inList(specialJobs, name) != specialJobs.end()) {
        return JOB_NAME_EXISTS;
    }
    if (auto r = inList(removedJobs, name); r != removedJobs.end()) {
        if ((*r)->getKind() != job->getKind()) return JOB_OTHER_KIND;
        const std::string operation = job->getOperation();
        if (operation == "HostPerf" || operation == "ProgMeter") {
            // The kept job supervises the running collector: instances the
            // new job took over from it go back, or they would end with it.
            if (job->hasInstances()) (*r)->takeInstances(*job);
            debug(4, "Cron: Existing job " + quoted(name) + " was NOT updated.");
            return JOB_ADDED;
        }
        job->takeInstances(**r);
        old = *r;
        removedJobs.erase(r);
        debug(4, "Cron: Existing job " + quoted(name) + " was updated.");
    }
    const char* word = kind == ADD_ACTIVE ? "active" : kind == ADD_INACTIVE ? "inactive" : "special";
    debug(4, std::string("Cron: Adding ") + word + " job " + quoted(name) + ".");
    if (kind == ADD_ACTIVE) {
        queue.push(job, laterRunTime);
    } else if (kind == ADD_INACTIVE) {
        inactiveJobs.push_back(job);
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
        Job dropped;  // let go after the guard
        JobStoreLock hold(guard());
        const std::string name = nameOf(job);
        debug(5, "Cron: Checking job " + quoted(name) + " for pruning...");
        job->checkTimeouts();
        if (job->hasInstances()) continue;
        auto i = std::find_if(removedJobs.begin(), removedJobs.end(),
                              [&](const Job& j) { return j.get() == job.get(); });
        if (i == removedJobs.end()) continue;
        dropped = *i;
        removedJobs.erase(i);
        debug(5, "Cron: Pruned job " + quoted(name) + ".");
    }
}

std::vector<Cron::Job> Cron::listJobs(bool active, bool inactive, bool special) {
    JobStoreLock hold(guard());
    debug(3, "Cron: Listing cron tab.");
    std::vector<Job> jobs;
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
    std::sort(queue.elements.begin(), queue.elements.end(), laterRunTime);
}

void Cron::dumpQueue() {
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
