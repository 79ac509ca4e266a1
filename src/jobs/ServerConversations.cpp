/*
 * Adapts the client's server conversation routines to the interpreter and the scheduler. One
 * template wraps a thread-style routine as a statement function, and the wrapped forms go into
 * StatementTable by code, while the scheduler gets the same routines unwrapped, by name.
 */
#include "jobs/ServerConversations.h"

#include <cstdint>
#include <memory>

#include "common/ProcessInstance.h"
#include "jobs/Distribution.h"
#include "jobs/Hello.h"
#include "jobs/OfflineSynch.h"
#include "jobs/Ping.h"
#include "jobs/StatementTable.h"

namespace Vexaro {

namespace {

// A statement's form of a thread-style job function: the statement's process
// (none is ever adopted for these) is its unused argument.
template <ThreadRoutine routine>
std::int32_t statement(std::unique_ptr<ProcessInstance> process) {
    // The process stays owned by this call until the routine returns or throws, so the raw pointer
    // must not be kept beyond it.
    return static_cast<std::int32_t>(routine(process.get()));
}

}  // namespace

// Codes 12 to 16 are all job kinds in the table, so setJobFunction accepts each one and its result
// can be ignored.
void ServerConversations::registerAll() {
    StatementTable::setJobFunction(POLLDIST, &statement<&Distribution::executePollDist>);
    StatementTable::setJobFunction(PULLDIST, &statement<&Distribution::executePullDist>);
    StatementTable::setJobFunction(PING, &statement<&Ping::executePing>);
    StatementTable::setJobFunction(OFFLINESYNCH, &statement<&OfflineSynch::executeSynch>);
    StatementTable::setJobFunction(HELLOSERVER, &statement<&Hello::executeHelloServer>);
}

std::map<std::string, ThreadRoutine> ServerConversations::builtIns() {
    return {
        {"hello", &Hello::executeHelloServer},         {"ping", &Ping::executePing},
        {"PollDist", &Distribution::executePollDist},  {"PullDist", &Distribution::executePullDist},
        {"OfflineSynch", &OfflineSynch::executeSynch},
    };
}

}  // namespace Vexaro
