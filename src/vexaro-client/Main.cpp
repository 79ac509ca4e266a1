#include "platform/ProcessLimits.h"
#include "vexaro-client/CoreRunner.h"
#include "vexaro-client/ServiceEntry.h"

int main(int argc, char** argv) {
    Vexaro::Platform::raiseDescriptorLimit();
    Vexaro::ServiceEntry entry([](Vexaro::ServiceEntry& service) {
        Vexaro::CoreRunner runner([&service] { return service.serviceTick(); }, {},
                                  [&service] { return service.stopRequested(); });
        return runner.run();
    });
    return entry.main(argc, argv);
}
