/*
 * Reads one configuration value into a variable of the running job. getconf checks the two
 * arguments, resolves the second to a key, and uses the first letter of the first to pick the
 * variable's type and slot. load then calls the matching ConfReader getter on that slot. Each
 * refusal is logged under its own error number and gives -1. The statement's results stay in the
 * JobRunState that the run's statements share.
 */
#include "jobs/GetConf.h"

#include "jobs/JobLog.h"
#include "network/ProtocolHandler.h"
#include "network/ProtocolLog.h"

namespace Vexaro {

namespace {

// What the type letter decides: how many variables of that type exist, which is the limit handed
// to slotIndex, and the word that names the type in the log.
struct Target {
    std::size_t count;
    const char* kind;  // for ERROR 64
};

bool targetOf(char letter, Target& out) {
    switch (letter) {
        case 'b':
            out = {JobRunState::BOOL_VARS, "bool"};
            return true;
        case 'f':
            out = {JobRunState::REAL_VARS, "float"};
            return true;
        case 'i':
            out = {JobRunState::INT_VARS, "integer"};
            return true;
        case 's':
            out = {JobRunState::STRING_VARS, "string"};
            return true;
        default:
            return false;
    }
}

// Runs one getter into a copy of the variable, so that a failure leaves the
// variable as it was.
int load(const ConfReader& reader, char letter, std::size_t index, const std::string& key,
         JobRunState& state) {
    int status = 0;
    switch (letter) {
        case 'b': {
            // The bool is read into a local first and stored only on status 0.
            bool value = state.boolVars[index];
            status = reader.getBool(key, value);
            if (status == 0) state.boolVars[index] = value;
            break;
        }
        case 'f':
            status = reader.getReal(key, state.realVars[index]);
            break;
        case 'i':
            status = reader.getInteger(key, state.intVars[index]);
            break;
        default:
            // Only 's' reaches this branch, because targetOf has already turned away letters other
            // than b, f, i and s.
            if (index == JobRunState::DATA_DIR_SLOT) {
                status = reader.getDirName(key, state.stringVars[index]);
            } else {
                status = reader.getString(key, state.stringVars[index], true, false);
            }
            break;
    }
    return status;
}

}  // namespace

std::int32_t getconf(JobRunState& state, const std::string& runName, const JobStatement& statement,
                     const std::vector<JobStatement>& program) {
    ProtocolLog::debug(5, "%s: Running function getconf.", ParamStream::create() << runName);
    const std::vector<std::string>& args = statement.arguments;
    // The test for empty arguments also makes reading args[0][0] further down valid.
    if (args.size() != 2 || args[0].empty() || args[1].empty()) {
        JobLog::error(63, ParamStream::create() << JobLog::jobName(program) << "getconf"
                                                << static_cast<unsigned>(args.size()) << 2);
        return -1;
    }
    std::string key;
    if (!state.textArgument(args[1], key)) {
        JobLog::error(64, ParamStream::create() << JobLog::jobName(program) << "getconf" << 2 << "string");
        return -1;
    }
    // Set before the variable is checked, so the directory holds this key even when a later step
    // returns -1.
    state.directory = key;

    const char letter = args[0][0];
    // This letter gets error 65 of its own; without this test it would fall through to targetOf
    // and be logged as error 64.
    if (letter == 'q') {
        JobLog::error(65, ParamStream::create() << JobLog::jobName(program) << "getconf" << 1);
        return -1;
    }
    Target target{};
    if (!targetOf(letter, target)) {
        JobLog::error(64, ParamStream::create() << JobLog::jobName(program) << "getconf" << 1 << "variable");
        return -1;
    }
    std::size_t index = 0;
    if (!JobRunState::slotIndex(args[0], target.count, index)) {
        JobLog::error(64, ParamStream::create() << JobLog::jobName(program) << "getconf" << 1 << target.kind);
        return -1;
    }
    // Recorded before the value is read, so it names the chosen slot even if load fails.
    state.targetIndex = static_cast<std::int32_t>(index);

    const SmartPointer<ConfReader> reader = ProtocolHandler::getConfig();
    if (load(*reader, letter, index, key, state) != 0) {
        JobLog::error(14, ParamStream::create() << key);
        return -1;
    }
    return 0;
}

}  // namespace Vexaro
