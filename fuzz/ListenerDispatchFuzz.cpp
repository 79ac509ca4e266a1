#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/SmartPointer.h"
#include "config/ConfReader.h"
#include "cron/Cron.h"
#include "jobs/JobRequests.h"
#include "logger/handle/LogMessenger.h"
#include "logger/handle/LoggerCentre.h"
#include "logger/handle/LoggerUnit.h"
#include "network/ClientProtocolHandler.h"
#include "network/CoreHooks.h"
#include "network/DispatchFuzzBody.h"
#include "platform/Clock.h"
#include "platform/Environment.h"

namespace {

// Takes every record and keeps none: the lines are built, formatted and dropped.
class DiscardingMessenger final : public Vexaro::LogMessenger {
  public:
    bool send(const std::string&) override { return true; }
};

// The Core, as far as requests reach it: nothing happens.
class IdleCore final : public Vexaro::CoreHooks {
  public:
    bool configure(std::uint8_t) override { return true; }
    void requestRestart() override {}
};

// Everything the run writes lives under one temporary directory, removed when
// the run ends (a crash leaves it with its artifact).
std::string& runDirectory() {
    static std::string path;
    return path;
}

// Pushed files of one input must not meet the next one, nor pile up.
std::string& pushDirectory() {
    static std::string path;
    return path;
}

void removeRunDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(runDirectory(), ignored);
}

void emptyPushDirectory() {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(pushDirectory(), ignored))
        std::filesystem::remove_all(entry.path(), ignored);
}

std::string makeDirectory(const std::string& name) {
    const std::string path = runDirectory() + "/" + name;
    std::error_code error;
    if (!std::filesystem::create_directory(path, error)) std::abort();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    using namespace Vexaro;
    char run[] = "/tmp/vexaro-fuzz-XXXXXX";
    if (::mkdtemp(run) == nullptr) std::abort();
    runDirectory() = run;
    std::atexit(removeRunDirectory);
    // A registry of its own: the version request reads it.
    Platform::setEnv("VEXARO_REGISTRY", makeDirectory("registry"));
    // Mailslots and named locks of its own: the dump requests look for their collectors there.
    Platform::setEnv("VEXARO_RUNTIME_DIR", makeDirectory("runtime"));
    // Everything lives for the whole run: the fuzzer ends the process without unwinding.
    static SmartPointer<LogMessenger> messenger = SmartPointer<LogMessenger>::make<DiscardingMessenger>();
    static SmartPointer<LoggerCentre> centre = SmartPointer<LoggerCentre>::make(1, messenger);
    LoggerUnit::setGlobalDebugLevel(5);
    ProtocolHandler::setLogger(SmartPointer<LoggerUnit>::make(centre, 3));
    // Pushed files land in a directory of their own; poll and pull find no server.
    pushDirectory() = makeDirectory("conf");
    const std::string& conf = pushDirectory();
    static SmartPointer<ConfReader> config = SmartPointer<ConfReader>::make(centre);
    config->loadText(std::string("protocol()=\"\"{ network()=\"\"{ server-name(String)=\"127.0.0.1\"{} "
                                 "server-port(NetworkPort)=1{} } } Vexaro()=\"\"{ directories()=\"\"{ "
                                 "conf(DirName)=\"") +
                         conf + "\"{} } }",
                     "main.conf");
    // The send-data requests poll their job thread once a second: simulated seconds.
    static Platform::SimulatedClock clock(1700000000000);
    Platform::installClock(&clock);
    static SmartPointer<Cron> cron = SmartPointer<Cron>::make(centre);
    CoreHooks::install(SmartPointer<CoreHooks>::make<IdleCore>());
    // The job functions' requests as the Core hands them down.
    JobRequests::registerAll();
    // Fills the request table; the handles stay after the handler is gone.
    { ClientProtocolHandler handler(cron, config, {}); }
    return 0;
}

// Any bytes as a requesting server's stream: first-word wait, dispatch over
// the real table, every handler (distribution conversations and send-data
// requests too), and the connection's error handling.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string fault = VexaroTest::exerciseDispatch(input);
    emptyPushDirectory();
    if (!fault.empty()) {
        std::fprintf(stderr, "%s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
