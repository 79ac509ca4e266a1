/*
 * Launches one reader process per configured log source, lets them run side by side and waits
 * until the last has ended. run() gathers all settings before the first launch, so a missing key
 * means that no reader is started. Each launch is recorded in an Instance, and the vector of these
 * passes from start() through waitForAll() to judge(), which turns the exit codes into the result.
 * The job stop flag is read here once, on entry.
 */
#include "jobs/WebLogReader.h"

#include <atomic>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "common/JobInstance.h"
#include "common/Timer.h"
#include "config/ConfReader.h"
#include "jobs/JobControl.h"
#include "jobs/LaunchSteps.h"
#include "jobs/Launchers.h"
#include "jobs/ProcessController.h"
#include "logger/handle/ParamStream.h"
#include "network/ProtocolHandler.h"
#include "network/ProtocolLog.h"
#include "platform/ThreadTerminated.h"

namespace Vexaro {

namespace {

constexpr int MSG_CONFIG_MISSING = 14;
constexpr int MSG_PROCESS_FAILED = 31;
constexpr int MSG_NO_OBJECT = 53;

// Handed to LaunchSteps::execute with each start, one for a JobException and one for other
// failures.
constexpr int PLACE_JOB_EXCEPTION = 2595;
constexpr int PLACE_OTHER = 2607;

constexpr const char* MESSAGE_NAME = "vexaro_weblogreader.exe";

std::atomic<std::uint32_t> runCounter{0};

// One launched reader. started is true only if process is not null and its start succeeded, so
// code that tests started first may use the pointer.
struct Instance {
    std::unique_ptr<ProcessInstance> process;
    bool started = false;
};

class Run {
  public:
    explicit Run(std::string runName) : runName(std::move(runName)) {}

    std::int32_t run() {
        ProtocolLog::debug(5, "%s: Started.", ParamStream::create() << runName);
        // Held for the whole run, so all keys are read through the same configuration object.
        const SmartPointer<ConfReader> config = ProtocolHandler::getConfig();
        std::string working;
        if (!readDirectory(config, WebLogReader::WORKING_DIR_KEY, working)) return -1;
        FileUtils::removeTrailingSeparators(working);

        std::list<std::string> names;
        // An empty list that reads as OK is no error: nothing is started, the wait returns at once
        // and the result is 0.
        if (ConfReader::getSubObjects(config, WebLogReader::SOURCES_KEY, names) != ConfReader::OK) {
            missing(WebLogReader::SOURCES_KEY);
            return -1;
        }
        // By source name; a name given twice keeps its first log file.
        std::map<std::string, std::string> sources;
        const std::string prefix = std::string(WebLogReader::SOURCES_KEY) + ".";
        for (const std::string& name : names) {
            std::string logFile;
            if (ConfReader::getFileName(config, prefix + name, logFile, false) != ConfReader::OK) {
                missing(prefix);
                return -1;
            }
            sources.emplace(name, logFile);
        }

        std::string temp;
        if (!readDirectory(config, WebLogReader::TEMP_KEY, temp)) return -1;
        FileUtils::removeTrailingSeparators(temp);
        std::string conf;
        if (!readDirectory(config, WebLogReader::CONF_KEY, conf)) return -1;
        // The file name is appended with no separator added, so conf stays as getDirName returned
        // it, unlike working and temp.
        const std::string primeTime = conf + WebLogReader::PRIME_TIME_FILE;
        std::string path;
        if (!LaunchSteps::programPath(runName, "WebLogReader.exe", MESSAGE_NAME, path)) return -1;

        std::vector<Instance> instances;
        // The map is walked in name order, not in configuration order: sources "b" and "a" start
        // as "a", then "b". The instance numbers in the log follow this order.
        for (const auto& [name, logFile] : sources) {
            const std::vector<std::string> arguments = {name, logFile, temp, working, primeTime};
            // The text is for the log alone and is built only when level 3 is wanted. The name
            // stands bare and the other arguments are quoted; the process itself gets the vector,
            // so these quotes never reach it.
            if (ProtocolLog::wants(3)) {
                std::string text = name;
                for (std::size_t i = 1; i < arguments.size(); ++i) text += " \"" + arguments[i] + "\"";
                ProtocolLog::debug(3, "%s: Executing \"%s\" %s...",
                                   ParamStream::create() << runName << path << text);
            }
            instances.push_back({Launchers::makeProcess(path, arguments, true), false});
            // The instance is stored first, so that start() sets the flag on the element in the
            // vector. A failed start does not end the loop: the remaining sources still get their
            // reader.
            start(instances.back());
        }
        ProtocolLog::debug(4, "%s: Started process \"%s\".",
                           ParamStream::create() << runName << MESSAGE_NAME);

        waitForAll(instances);
        ProtocolLog::debug(4, "%s: Process \"%s\" ended (%i instance(es)).",
                           ParamStream::create()
                               << runName << MESSAGE_NAME << static_cast<unsigned long>(instances.size()));
        // One failure is enough: with three sources of which one fails, judge() returns 1 and the
        // result is -1, although the other two did their work.
        return judge(instances) == 0 ? 0 : -1;
    }

  private:
    void missing(const std::string& key) {
        LaunchSteps::error(MSG_CONFIG_MISSING, ParamStream::create() << key);
    }

    bool readDirectory(const SmartPointer<ConfReader>& config, const std::string& key, std::string& out) {
        if (ConfReader::getDirName(config, key, out) == ConfReader::OK) return true;
        missing(key);
        return false;
    }

    // Leaves started false when there is no process object or the launch fails. Nothing is
    // returned, since judge() later counts such an instance as failed.
    void start(Instance& instance) {
        if (!instance.process) {
            LaunchSteps::error(MSG_NO_OBJECT);
            return;
        }
        instance.started = LaunchSteps::execute(*instance.process, runName, "WebLogReader", PLACE_JOB_EXCEPTION,
                                                PLACE_OTHER);
    }

    static bool anyRunning(std::vector<Instance>& instances) {
        for (Instance& i : instances) {
            // The flag has to be tested first: an instance that never started may hold a null
            // process.
            if (i.started && i.process->status() == JobInstance::JI_RUNNING) return true;
        }
        return false;
    }

    static void waitForAll(std::vector<Instance>& instances) {
        try {
            while (anyRunning(instances)) Timer::sleep(LaunchSteps::POLL_MS);
        } catch (const Platform::ThreadTerminated&) {
            // The job thread is being ended: no reader runs on unwatched.
            for (Instance& i : instances) {
                if (i.started) LaunchSteps::stopLeaving(*i.process);
            }
            // Thrown on once the readers have been dealt with, so that the job thread really ends
            // and judge() is not reached.
            throw;
        }
    }

    // The number of failed instances, each logged.
    unsigned judge(std::vector<Instance>& instances) {
        unsigned failures = 0;
        // Counts from 1 and includes instances that never started: if the second of three did not
        // start, the third is still reported as no. 3.
        int number = 0;
        for (Instance& i : instances) {
            ++number;
            // One that never started has no exit code to judge it by; its
            // start failure was reported.
            if (!i.started) {
                ++failures;
                continue;
            }
            std::uint32_t code = 0;
            // Read after waitForAll() has returned, when no started reader has the status running
            // any more.
            i.process->exitCode(code);
            if (code != 0) {
                // The error line gives no reason beyond "unknown"; the number of the instance and
                // its exit code appear in the debug line that follows.
                LaunchSteps::error(MSG_PROCESS_FAILED, ParamStream::create() << MESSAGE_NAME << "unknown");
                ProtocolLog::debug(
                    1, "%s: Process \"%s\" instance no. %i failed due to an unknown problem. Code = %i",
                    ParamStream::create()
                        << runName << MESSAGE_NAME << number << static_cast<unsigned>(code));
                ++failures;
            } else {
                ProtocolLog::debug(4, "%s: Process \"%s\" instance no. %i completed it's task.",
                                   ParamStream::create() << runName << MESSAGE_NAME << number);
            }
        }
        return failures;
    }

    const std::string runName;
};

}  // namespace

std::int32_t executeWebLogReader(std::unique_ptr<ProcessInstance>) {
    // A call made while the jobs are being stopped counts as done and launches no reader.
    if (jobStopFlag.load()) return 0;
    Run call(makeRunName("executeWebLogReader", &runCounter));
    return call.run();
}

}  // namespace Vexaro
