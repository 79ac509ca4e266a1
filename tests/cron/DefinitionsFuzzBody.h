/*
 * Runs a text through the definitions parser twice and compares the outcomes. The first pass
 * checks each resulting definition: its name, its header statement and the codes and arguments
 * that follow; a copy of the statements is kept for the second pass. Both passes fill the static
 * Cron::jobDefinitions, so calls must not overlap, and the store is cleared before each parse and
 * at the end. The first fault found ends the checks.
 */
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/SmartPointer.h"
#include "cron/Cron.h"
#include "cron/CronJob.h"
#include "logger/handle/LoggerCentre.h"

namespace VexaroTest {

// Parses one text as a job-definitions file into an emptied store, without a
// logger, and checks what must hold for any input; the store is emptied
// again afterwards. Shared by the fuzzer and the corpus replay test. Returns
// "" or what went wrong.
inline std::string exerciseDefinitionsText(const std::string& text) {
    using namespace Vexaro;
    // Code 0 is left out because it belongs to the header, which is checked apart; a 0 further
    // down counts as unknown.
    static const std::set<int> codes = {1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 13, 14, 15,
                                        16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28,
                                        29, 31, 32, 33, 34, 35, 36, 40, 41, 44, 49};
    static const std::set<std::string> slots = {"s0", "s1", "s2", "s3", "i0", "i1", "i2", "i3",
                                                "f0", "f1", "f2", "b0", "b1", "b2", "b3"};

    // Definitions left from earlier would otherwise be checked against a text that does not hold
    // them.
    Cron::jobDefinitions.clear();
    Cron cron{SmartPointer<LoggerCentre>()};
    const bool first = cron.parseJobDefinitions(text, "fuzz");
    std::map<std::string, std::vector<JobStatement>> parsed;
    std::string fault;
    for (const std::string& name : Cron::jobDefinitions.names()) {
        const CronJob* job = Cron::findJobDefinition(name);
        if (job == nullptr || job->name != name) {
            fault = "a listed name is not found: " + name;
            break;
        }
        if (text.find(name) == std::string::npos) {
            fault = "a name that the text does not hold: " + name;
            break;
        }
        // The test for emptiness comes first, as it guards the access to the first statement.
        if (job->statements.empty() || job->statements[0].code != 0 ||
            job->statements[0].arguments != std::vector<std::string>{name}) {
            fault = "no header: " + name;
            break;
        }
        for (std::size_t i = 1; i < job->statements.size() && fault.empty(); ++i) {
            const JobStatement& s = job->statements[i];
            if (codes.count(s.code) == 0) fault = "unknown code in " + name;
            if (s.holdsProcess()) fault = "a parsed statement holds a process";
            for (const std::string& a : s.arguments) {
                // An argument passes if it starts with q or is a listed slot: "s0" and "q1" pass,
                // "s4" and an empty one do not.
                if ((a.empty() || a[0] != 'q') && slots.count(a) == 0)
                    fault = "bad argument in " + name + ": " + a;
            }
        }
        if (!fault.empty()) break;
        parsed[name] = job->statements;
    }
    // The same text gives the same definitions again.
    if (fault.empty()) {
        // Reached only without a fault, since parsed is incomplete otherwise. It holds copies, so
        // clearing the store does not touch them.
        Cron::jobDefinitions.clear();
        if (cron.parseJobDefinitions(text, "fuzz") != first) fault = "a second parse ends otherwise";
        const std::vector<std::string> again = Cron::jobDefinitions.names();
        if (fault.empty() && again.size() != parsed.size()) fault = "a second parse keeps other definitions";
        for (const std::string& name : again) {
            if (!fault.empty()) break;
            const auto p = parsed.find(name);
            const CronJob* job = Cron::findJobDefinition(name);
            if (p == parsed.end() || job == nullptr || job->statements.size() != p->second.size()) {
                fault = "a second parse differs: " + name;
                break;
            }
            for (std::size_t i = 0; i < job->statements.size(); ++i) {
                if (job->statements[i].code != p->second[i].code ||
                    job->statements[i].arguments != p->second[i].arguments) {
                    fault = "a second parse differs: " + name;
                }
            }
        }
    }
    // Faults break out of the loops instead of returning, so this cleanup runs for them too.
    Cron::jobDefinitions.clear();
    return fault;
}

}  // namespace VexaroTest
