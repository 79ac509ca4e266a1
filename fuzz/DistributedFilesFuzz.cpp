#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/SmartPointer.h"
#include "logger/handle/LogMessenger.h"
#include "logger/handle/LoggerCentre.h"
#include "logger/handle/LoggerUnit.h"
#include "network/DistributedFuzzBody.h"
#include "network/ProtocolHandler.h"
#include "platform/Clock.h"

namespace {

// Takes every record and keeps none: the lines are built, formatted and dropped.
class DiscardingMessenger final : public Vexaro::LogMessenger {
  public:
    bool send(const std::string&) override { return true; }
};

std::string root;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    using namespace Vexaro;
    char dir[] = "/tmp/vexaro-fuzz-distributed-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    root = std::string(dir) + "/root";
    // Everything lives for the whole run: the fuzzer ends the process without unwinding.
    static SmartPointer<LogMessenger> messenger = SmartPointer<LogMessenger>::make<DiscardingMessenger>();
    static SmartPointer<LoggerCentre> centre = SmartPointer<LoggerCentre>::make(1, messenger);
    LoggerUnit::setGlobalDebugLevel(5);
    ProtocolHandler::setLogger(SmartPointer<LoggerUnit>::make(centre, 3));
    // A failed rename retries after pauses: simulated, they cost nothing.
    static Platform::SimulatedClock clock(1'000'000'000'000);
    Platform::installClock(&clock);
    return 0;
}

// Any name a server could send, with or without an older file at its destination.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::filesystem::create_directories(root);
    const std::string fault = VexaroTest::exerciseDistributedName(input, root);
    std::filesystem::remove_all(root);
    if (!fault.empty()) {
        std::fprintf(stderr, "%s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
