/*
 * Holds job definitions in a name-ordered set behind one mutex, taken for the whole of each
 * operation. The pointer find returns outlives that lock, so it is good only until clear empties
 * the set.
 */
#include "cron/JobDefinitions.h"

#include <utility>

namespace Vexaro {

JobDefinitions::~JobDefinitions() = default;

bool JobDefinitions::insert(CronJob job) {
    std::lock_guard<std::mutex> hold(mutex_);
    return jobs_.insert(std::move(job)).second;
}

const CronJob* JobDefinitions::find(const std::string& name) const {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto found = jobs_.find(name);
    return found == jobs_.end() ? nullptr : &*found;
}

std::size_t JobDefinitions::size() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return jobs_.size();
}

std::vector<std::string> JobDefinitions::names() const {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<std::string> out;
    out.reserve(jobs_.size());
    for (const CronJob& job : jobs_) out.push_back(job.name);
    return out;
}

void JobDefinitions::clear() {
    std::set<CronJob, std::less<>> dropped;  // freed after the lock
    // Locals are destroyed in reverse order, so this lock is released before the old definitions
    // are freed.
    std::lock_guard<std::mutex> hold(mutex_);
    dropped.swap(jobs_);
}

}  // namespace Vexaro
