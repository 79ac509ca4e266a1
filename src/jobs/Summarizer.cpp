#include "jobs/Summarizer.h"

#include <cerrno>
#include <climits>
#include <mutex>

#include "common/FileUtils.h"
#include "common/JobException.h"
#include "common/JobInstance.h"
#include "common/Timer.h"
#include "jobs/JobLog.h"
#include "jobs/LaunchSteps.h"
#include "logger/handle/ParamStream.h"
#include "network/ProtocolHandler.h"
#include "network/ProtocolLog.h"
#include "platform/FileSystem.h"
#include "platform/ThreadMessages.h"
#include "platform/ThreadTerminated.h"

namespace Vexaro {

namespace {

namespace FS = Platform::FileSystem;

constexpr int MSG_INTERNAL = 15;
constexpr int MSG_PROCESS_FAILED = 31;
constexpr int MSG_NO_PROGRAM = 32;
constexpr int MSG_ARGUMENT_COUNT = 63;
constexpr int MSG_ARGUMENT_KIND = 64;

// Where a failed start is placed in the internal-error line.
constexpr int PLACE_JOB_EXCEPTION = 207;
constexpr int PLACE_OTHER = 218;

// A process that runs on has no code yet; a fake one that cannot block is
// asked again after this long.
constexpr std::uint32_t POLL_MS = 100;

const char* const PREFIX = "summarize: Process \"vexaro_tallyroll.exe\": ";

// What each of the summarizer's codes means.
struct Outcome {
    const char* reason;     // of ERROR 31
    const char* debugText;  // after PREFIX
    enum Params { None, Source, Destination, Both } params;
    bool corrupt;  // the data file is moved aside
};

// clang-format off
constexpr Outcome OUTCOMES[] = {
    {nullptr, nullptr, Outcome::None, false},
    {"Illegal date format in data file", "Illegal date format in data file.", Outcome::None, true},
    {"Wrong number of arguments", "Illegal number of arguments.", Outcome::None, false},
    {"File error", "Unable to open input file \"%s\".", Outcome::Source, false},
    {"File error", "Unable to open output file \"%s\".", Outcome::Destination, false},
    {"File error", "Unexpected end of file in file \"%s\".", Outcome::Source, true},
    {"File error", "The file \"%s\" is corrupted.", Outcome::Source, true},
    {"File error", "Could not rename file \"%s\" to \"%s\" because it exists.", Outcome::Both, false},
};
// clang-format on
constexpr std::uint32_t EXISTS_CODE = 7;

std::mutex factoryGuard;
Summarizer::ProcessFactory processFactory;

// Looked up by the first call that needs it, for the life of the process.
std::mutex programGuard;
std::string programPath;

std::unique_ptr<ProcessInstance> makeProcess(const std::string& program,
                                             const std::vector<std::string>& args) {
    Summarizer::ProcessFactory factory;
    {
        std::lock_guard<std::mutex> lock(factoryGuard);
        factory = processFactory;
    }
    if (factory) return factory(program, args);
    return std::make_unique<ProcessInstance>(program, args, true, false);
}

bool exists(const std::string& path) {
    FS::PathKind kind{};
    return FS::kindOf(path, kind) != ENOENT;
}

// The text of "q" arguments: leading blanks, a sign, digits up to the first
// other character; no digits give 0, and a number beyond 32 bits stops at
// the nearest limit.
std::int32_t decimal(const std::string& text, std::size_t from) {
    std::size_t i = from;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<std::int64_t>(INT32_MAX) + 1)
            value = static_cast<std::int64_t>(INT32_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) value = INT32_MAX;
    return static_cast<std::int32_t>(value);
}

// The summarizer's path, or false (logged) when bin is not configured or,
// at the lookup that finds it, the file is missing. The configuration is read
// outside the lock (its reader may still be on its way); the first run to
// find the path sets it and tests the file.
bool summarizerPath(std::string& out) {
    {
        std::lock_guard<std::mutex> lock(programGuard);
        if (!programPath.empty()) {
            out = programPath;
            return true;
        }
    }
    std::string bin;
    if (!ProtocolHandler::getDirectory("bin", bin)) {
        ProtocolLog::debug(4,
                           "summarize: Cannot start process \"vexaro_tallyroll.exe\" because configuration "
                           "entry \"%s\" could not be read.",
                           ParamStream::create() << "Vexaro.directories.bin");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(programGuard);
        const bool first = programPath.empty();
        if (first) programPath = bin + Summarizer::PROGRAM_FILE;
        out = programPath;
        if (!first) return true;
    }
    if (FileUtils::fileExists(out)) return true;
    JobLog::error(MSG_NO_PROGRAM, ParamStream::create() << out);
    ProtocolLog::debug(
        4, "summarize: Cannot start process \"vexaro_tallyroll.exe\" because the file \"%s\" does not exist.",
        ParamStream::create() << out);
    return false;
}

// The text the summarizer's command line is shown as.
std::string argumentText(const std::string& source, const std::string& destination, std::uint32_t interval) {
    return "\"" + source + "\" \"" + destination + "\" " + std::to_string(interval) + " --picky ";
}

// No summarizer ran: the line of its "exists" code without the process.
void reportExists(const std::string& source, const std::string& destination) {
    const std::string text = std::string("summarize: ") + OUTCOMES[EXISTS_CODE].debugText;
    ProtocolLog::debug(1, text.c_str(), ParamStream::create() << source << destination);
}

// Interval 0: a rename that never replaces another file.
bool rename(const std::string& source, const std::string& destination) {
    ProtocolLog::debug(
        5, "summarize: With interval 0, we only perform a simple rename from source to destination.");
    const int err = FS::rename(source, destination, false);
    if (err == 0) return true;
    if (err == EEXIST) {
        reportExists(source, destination);
    } else {
        ProtocolLog::debug(1, "summarize: Failed to rename \"%s\" to \"%s\". Reason unknown.",
                           ParamStream::create() << source << destination);
    }
    return false;
}

// A malformed data file goes aside as "<name>.corrupt", never over another
// file: a taken name gets the smallest free "-<n>" before ".corrupt".
void moveAside(const std::string& source) {
    for (int n = 0; n <= Summarizer::MAX_FREE_NAMES; ++n) {
        const std::string stem = n == 0 ? source : source + "-" + std::to_string(n);
        const std::string candidate = stem + ".corrupt";
        if (exists(candidate)) continue;
        ProtocolLog::debug(1, "Renaming file to \"%s.corrupt\".", ParamStream::create() << stem);
        const int err = FS::rename(source, candidate, false);
        if (err != EEXIST) return;  // done, or failed: the file stays
    }
}

// Waits for the summarizer to end: a child of ours ends the wait as it exits.
void waitFor(ProcessInstance& process) {
    // A job thread that is ended stops the summarizer: it must not write on
    // beside the next run.
    LaunchSteps::stoppingOnTermination(process, [&process] {
        while (process.status() == JobInstance::JI_RUNNING) {
            if (process.waitEnded(Summarizer::WAIT_SLICE_MS) && process.status() == JobInstance::JI_RUNNING) {
                Timer::sleep(POLL_MS);
            }
        }
    });
}

bool actOn(std::uint32_t code, const std::string& source, const std::string& destination) {
    if (code == 0) {
        ProtocolLog::debug(4, "summarize: Process \"vexaro_tallyroll.exe\" completed it's task.");
        FileUtils::removeFile(source, true);
        ProtocolLog::debug(5, "summarize: Removed file \"%s\".", ParamStream::create() << source);
        return true;
    }
    if (code >= std::size(OUTCOMES)) {
        ProtocolLog::debug(1, "summarize: Unknown error in process \"vexaro_tallyroll.exe\". (Error code %i)",
                           ParamStream::create() << static_cast<unsigned>(code));
        JobLog::error(MSG_PROCESS_FAILED,
                      ParamStream::create()
                          << "vexaro_tallyroll.exe"
                          << "unknown (exit code=" + std::to_string(static_cast<std::int32_t>(code)) + ")");
        return false;
    }
    const Outcome& outcome = OUTCOMES[code];
    JobLog::error(MSG_PROCESS_FAILED, ParamStream::create() << "vexaro_tallyroll.exe" << outcome.reason);
    const std::string text = std::string(PREFIX) + outcome.debugText;
    ParamStream params = ParamStream::create();
    switch (outcome.params) {
        case Outcome::None:
            break;
        case Outcome::Source:
            params << source;
            break;
        case Outcome::Destination:
            params << destination;
            break;
        case Outcome::Both:
            params << source << destination;
            break;
    }
    ProtocolLog::debug(1, text.c_str(), std::move(params));
    if (outcome.corrupt) moveAside(source);
    return false;
}

}  // namespace

std::string Summarizer::destinationOf(const std::string& path) {
    const std::string extension = FileUtils::extension(path);
    const std::string stem = extension.empty() ? path : path.substr(0, path.size() - extension.size() - 1);
    return stem + ".send";
}

void Summarizer::setProcessFactory(ProcessFactory factory) {
    std::lock_guard<std::mutex> lock(factoryGuard);
    processFactory = std::move(factory);
}

void Summarizer::forgetProgramPath() {
    std::lock_guard<std::mutex> lock(programGuard);
    programPath.clear();
}

bool summarize(const std::string& source, const std::string& destination, std::uint32_t interval) {
    ProtocolLog::debug(5, "summarize: Source  \"%s\", interval %i, destination \"%s\".",
                       ParamStream::create() << source << static_cast<unsigned>(interval) << destination);
    // Summarizing a ".send" file onto itself would read what it writes, and
    // its success would delete the result.
    if (source == destination) return true;
    if (interval == 0) return rename(source, destination);

    std::string program;
    if (!summarizerPath(program)) return false;
    const std::string text = argumentText(source, destination, interval);
    // An argument vector: a quote or a blank in a file name never splits it.
    const std::unique_ptr<ProcessInstance> process =
        makeProcess(program, {source, destination, std::to_string(interval), "--picky"});
    ProtocolLog::debug(5, "summarize: Starting process \"vexaro_tallyroll.exe %s\".",
                       ParamStream::create() << text);
    try {
        process->execute();
    } catch (JobException& e) {
        e.addLocation(__FILE__, __LINE__);
        JobLog::error(MSG_INTERNAL, ParamStream::create() << LaunchSteps::failedStartText(*process, PLACE_JOB_EXCEPTION));
        ProtocolLog::debug(1, "summarize: %s", ParamStream::create() << e.trace());
        return false;
    } catch (const Platform::ThreadTerminated&) {
        throw;
    } catch (...) {
        JobLog::error(MSG_INTERNAL, ParamStream::create() << LaunchSteps::failedStartText(*process, PLACE_OTHER));
        ProtocolLog::debug(1, "summarize: Failed to execute tallyroll. UNKNOWN ERROR");
        return false;
    }
    ProtocolLog::debug(4, "summarize: Started process \"vexaro_tallyroll.exe\"");
    waitFor(*process);
    ProtocolLog::debug(4, "summarize: Process \"vexaro_tallyroll.exe\" ended.");
    std::uint32_t code = 0;
    process->exitCode(code);
    return actOn(code, source, destination);
}

bool summarizeFileList(const std::list<std::string>& files, std::uint32_t interval) {
    for (const std::string& path : files) {
        if (!summarize(path, Summarizer::destinationOf(path), interval)) {
            ProtocolLog::debug(1, "Failed to summarize file \"%s\".", ParamStream::create() << path);
        }
        const auto message = Platform::peekThreadMessage(Platform::PeekMode::Keep);
        if (message && message->message == Platform::WM_DESTROY) break;
    }
    return true;
}

std::int32_t summarizeFiles(JobRunState& state, const std::string& runName, const JobStatement& statement,
                            const std::vector<JobStatement>& program) {
    ProtocolLog::debug(5, "%s: Running function summarize.", ParamStream::create() << runName);
    const std::vector<std::string>& args = statement.arguments;
    if (args.size() != 1 || args[0].empty()) {
        JobLog::error(MSG_ARGUMENT_COUNT, ParamStream::create() << JobLog::jobName(program) << "summarize"
                                                                << static_cast<unsigned>(args.size()) << 1);
        return -1;
    }
    const std::string& arg = args[0];
    std::uint32_t interval = 0;
    std::size_t index = 0;
    if (arg[0] == 'i' && JobRunState::slotIndex(arg, JobRunState::INT_VARS, index)) {
        interval = static_cast<std::uint32_t>(state.intVars[index]);
    } else if (arg[0] == 'q') {
        interval = static_cast<std::uint32_t>(decimal(arg, 1));
    } else {
        JobLog::error(MSG_ARGUMENT_KIND, ParamStream::create()
                                             << JobLog::jobName(program) << "summarize" << 1 << "int");
        return -1;
    }
    ProtocolLog::debug(5, "%s: %i file(s) to summarize.",
                       ParamStream::create() << runName << static_cast<unsigned>(state.files.size()));
    if (!state.files.empty()) summarizeFileList(state.files, interval);
    return 0;
}

}  // namespace Vexaro
