/*
 * Ties each statement code to a fixed kind and word, and to a function that is registered at run
 * time. Kinds and words are compile-time constants; the functions sit in two arrays of atomics
 * that start out null. A setter checks the kind before it stores, so a function can only land
 * under a code of the matching kind. Registration has to come before lookup, because a getter
 * answers null for a code that has no function yet.
 */
#include "jobs/StatementTable.h"

#include <array>
#include <atomic>

namespace Vexaro {

namespace {

using Kind = StatementTable::Kind;
using Entry = StatementTable::Entry;

// Stands for unassigned codes inside the table and is also the answer for codes outside it.
constexpr Entry NOTHING{Kind::Nothing, nullptr};
constexpr Entry job(const char* word) { return {Kind::JobWithProcess, word}; }
constexpr Entry jobWithoutProcess(const char* word) { return {Kind::JobWithoutProcess, word}; }
constexpr Entry inlined(const char* word) { return {Kind::Inline, word}; }

// By statement code; the words are those of the "Running function" lines.
constexpr std::array<Entry, StatementTable::CODES> ENTRIES = {{
    {Kind::Header, nullptr},               // 0
    inlined("monopolize"),                 // 1
    job("progmeter"),                      // 2
    job("hostperf"),                       // 3
    job("seatprobe"),                      // 4
    job("assetsweep"),                     // 5
    job("volumesurvey"),                   // 6
    job("diskroom"),                       // 7
    job("lmjournal"),                      // 8
    NOTHING,                               // 9
    job("testprogram"),                    // 10
    NOTHING,                               // 11
    job("polldist"),                       // 12
    job("pulldist"),                       // 13
    job("ping"),                           // 14
    job("offlinesynch"),                   // 15
    job("helloserver"),                    // 16
    {Kind::Builtin, nullptr},              // 17 getconf
    {Kind::Builtin, nullptr},              // 18 readdir
    {Kind::Statement, "summarize"},        // 19, logs its own line; the word names a missing entry
    {Kind::Builtin, nullptr},              // 20 sendfiles
    inlined("deletefiles"),                // 21
    inlined("if"),                         // 22
    inlined("getassweep_runnable"),        // 23
    inlined("getdiskroom_runnable"),       // 24
    inlined("getvolumesurvey_runnable"),   // 25
    inlined("run"),                        // 26
    job("stallwatch"),                     // 27
    job("weblogreader"),                   // 28
    job("lmquery"),                        // 29
    NOTHING,                               // 30
    NOTHING,                               // 31 archiver
    job("refusalwatch"),                   // 32
    jobWithoutProcess("keyserverreader"),  // 33
    jobWithoutProcess("Appstarter"),       // 34
    jobWithoutProcess("GrantReport"),      // 35
    job("grantbalancer"),                  // 36
    NOTHING,
    NOTHING,
    NOTHING,                          // 37-39
    jobWithoutProcess("LmSetup"),     // 40
    jobWithoutProcess("GrantFixer"),  // 41
    NOTHING,
    NOTHING,               // 42-43
    job("grantgatherer"),  // 44
    job("datacourier"),    // 45
    NOTHING,
    NOTHING,
    NOTHING,           // 46-48
    job("scheduler"),  // 49
}};

// Each slot is atomic by itself, so a lookup may run while another thread registers; nothing makes
// several slots change together.
std::array<std::atomic<StatementTable::JobFunction>, StatementTable::CODES> jobFunctions{};
std::array<std::atomic<StatementTable::StatementFunction>, StatementTable::CODES> statementFunctions{};

// The code is signed, so both ends are tested: -1 fails the first test, CODES itself the second.
bool inRange(std::int32_t code) { return code >= 0 && code < StatementTable::CODES; }

}  // namespace

StatementTable::Entry StatementTable::entry(std::int32_t code) {
    return inRange(code) ? ENTRIES[code] : NOTHING;
}

// A code outside the table gets kind Nothing from entry(), so the kind test is also the bounds
// check for the index below. Code 12 is stored; 18 (Builtin), 19 (Statement) and -1 return false
// and change nothing. Registering a code again replaces its function.
bool StatementTable::setJobFunction(std::int32_t code, JobFunction function) {
    const Kind kind = entry(code).kind;
    if (kind != Kind::JobWithProcess && kind != Kind::JobWithoutProcess) return false;
    jobFunctions[code].store(function);
    return true;
}

// Works like setJobFunction, but 19 is the only code whose kind passes.
bool StatementTable::setStatementFunction(std::int32_t code, StatementFunction function) {
    if (entry(code).kind != Kind::Statement) return false;
    statementFunctions[code].store(function);
    return true;
}

// Null covers a code out of range, one of another kind and one not yet registered; entry() tells
// the first two from the last.
StatementTable::JobFunction StatementTable::jobFunction(std::int32_t code) {
    return inRange(code) ? jobFunctions[code].load() : nullptr;
}

StatementTable::StatementFunction StatementTable::statementFunction(std::int32_t code) {
    return inRange(code) ? statementFunctions[code].load() : nullptr;
}

// Drops the functions only; kinds and words stay, so the same codes can be registered again. Slots
// are emptied one by one, and a concurrent lookup may still find a later one set.
void StatementTable::clear() {
    for (auto& f : jobFunctions) f.store(nullptr);
    for (auto& f : statementFunctions) f.store(nullptr);
}

}  // namespace Vexaro
