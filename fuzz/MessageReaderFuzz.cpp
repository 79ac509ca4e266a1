#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/SmartPointer.h"
#include "logger/handle/LogMessenger.h"
#include "logger/handle/LoggerCentre.h"
#include "logger/handle/LoggerUnit.h"
#include "network/MessageFuzzBody.h"
#include "network/ProtocolHandler.h"

namespace {

// Takes every record and keeps none: the lines are built, formatted and dropped.
class DiscardingMessenger final : public Vexaro::LogMessenger {
  public:
    bool send(const std::string&) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    using namespace Vexaro;
    // Lives for the whole run: the fuzzer ends the process without unwinding.
    static SmartPointer<LogMessenger> messenger = SmartPointer<LogMessenger>::make<DiscardingMessenger>();
    static SmartPointer<LoggerCentre> centre = SmartPointer<LoggerCentre>::make(1, messenger);
    LoggerUnit::setGlobalDebugLevel(5);
    ProtocolHandler::setLogger(SmartPointer<LoggerUnit>::make(centre, 3));
    return 0;
}

// Any bytes as the peer's stream: through the word, scalar and string readers
// and the dispatch loop.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string fault = VexaroTest::exerciseMessageStream(input);
    if (!fault.empty()) {
        std::fprintf(stderr, "%s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
