/*
 * Moves a statement's process between owners by atomic exchange, so a pointer leaves the slot once
 * and has one owner afterwards; copies bring only code and words, moves bring the process too.
 */
#include "cron/JobStatement.h"

#include <utility>

namespace Vexaro {

JobStatement::JobStatement(std::int32_t c, std::vector<std::string> args)
    : code(c), arguments(std::move(args)) {}

JobStatement::JobStatement(const JobStatement& other) : code(other.code), arguments(other.arguments) {}

JobStatement::JobStatement(JobStatement&& other) noexcept
    : code(other.code), arguments(std::move(other.arguments)), process(other.process.exchange(nullptr)) {}

JobStatement& JobStatement::operator=(const JobStatement& other) {
    if (this != &other) {
        code = other.code;
        arguments = other.arguments;
        // The old process belonged to the overwritten words, so it is freed.
        putProcess(nullptr);
    }
    return *this;
}

JobStatement& JobStatement::operator=(JobStatement&& other) noexcept {
    if (this != &other) {
        code = other.code;
        arguments = std::move(other.arguments);
        putProcess(other.takeProcess());
    }
    return *this;
}

JobStatement::~JobStatement() { putProcess(nullptr); }

void JobStatement::putProcess(std::unique_ptr<ProcessInstance> instance) const {
    // The local owner frees the displaced process on return. Two simultaneous puts displace
    // different pointers, so none is freed twice.
    std::unique_ptr<ProcessInstance> displaced(process.exchange(instance.release()));
}

std::unique_ptr<ProcessInstance> JobStatement::takeProcess() const {
    return std::unique_ptr<ProcessInstance>(process.exchange(nullptr));
}

}  // namespace Vexaro
