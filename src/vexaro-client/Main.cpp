/*
 * Adjusts the process limits, then gives ServiceEntry a function that builds a CoreRunner and ties
 * its tick, ready, reload and failed-start hooks to the service. The runner lives only for that
 * call, whose result goes back to the entry.
 */
#include "platform/FreedMemory.h"
#include "platform/ProcessLimits.h"
#include "vexaro-client/CoreRunner.h"
#include "vexaro-client/ServiceEntry.h"
#include "vexaro-client/StartFailure.h"

int main(int argc, char** argv) {
    Vexaro::Platform::raiseDescriptorLimit();
    Vexaro::Platform::limitAllocatorArenas();
    Vexaro::ServiceEntry entry([](Vexaro::ServiceEntry& service) {
        Vexaro::CoreRunner runner([&service] { return service.serviceTick(); });
        runner.onStartFailed([](const Vexaro::StartReason& reason) { Vexaro::StartFailure::report(reason); });
        runner.onReady([&service] { service.reportReady(); });
        runner.onReload([&service] { return service.takeReload(); });
        return runner.run();
    });
    return entry.main(argc, argv);
}
