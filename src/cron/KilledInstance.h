#pragma once

#include <cstdint>
#include <string>

namespace Vexaro {

// What a job's kill reports for one instance.
struct KilledInstance {
    std::string name;         // the job's name
    std::int32_t result = 0;  // the instance's kill: 0 it was not running, 1 stopped or terminated
    std::int32_t status = 0;  // the instance's status afterwards
};

}  // namespace Vexaro
