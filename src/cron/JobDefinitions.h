#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cron/CronJob.h"

namespace Vexaro {

// A set of job definitions ordered by name, shared by every thread: one lock
// serializes its lookups and inserts. Elements never move, so a found
// definition stays where it is for as long as the set keeps it; the
// scheduler's definitions are never removed while the process runs.
class JobDefinitions {
  public:
    JobDefinitions() = default;
    JobDefinitions(const JobDefinitions&) = delete;
    JobDefinitions& operator=(const JobDefinitions&) = delete;
    virtual ~JobDefinitions();

    // Keeps the definition unless one of that name is present; true when kept.
    bool insert(CronJob job);
    // The definition of exactly that name, or null.
    const CronJob* find(const std::string& name) const;
    std::size_t size() const;
    // The names, in order.
    std::vector<std::string> names() const;
    // Empties the set. Pointers found before are left dangling: for the
    // scheduler's job storage, and for tests of the definitions.
    void clear();

  private:
    mutable std::mutex mutex_;
    std::set<CronJob, std::less<>> jobs_;
};

}  // namespace Vexaro
