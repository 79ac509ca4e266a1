#pragma once

#include <string>
#include <vector>

#include "cron/JobStatement.h"

namespace Vexaro {

// A job definition: its name and its statements, element 0 the header
// {0, [name]}, then one per statement in source order. Ordered by name, byte
// by byte.
class CronJob {
  public:
    CronJob() = default;
    // Name and statements; the copies' process slots start empty.
    CronJob(const CronJob&) = default;
    CronJob(CronJob&&) noexcept = default;
    CronJob& operator=(const CronJob&) = default;
    CronJob& operator=(CronJob&&) noexcept = default;
    virtual ~CronJob();

    bool operator<(const CronJob& other) const { return name < other.name; }
    friend bool operator<(const CronJob& job, const std::string& key) { return job.name < key; }
    friend bool operator<(const std::string& key, const CronJob& job) { return key < job.name; }

    std::string name;
    std::vector<JobStatement> statements;
};

}  // namespace Vexaro
