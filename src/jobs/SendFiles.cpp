#include "jobs/SendFiles.h"

#include "jobs/JobLog.h"
#include "network/ProtocolLog.h"

namespace Vexaro {

std::int32_t sendfiles(JobRunState& state, const std::string& runName, const JobStatement&,
                       const std::vector<JobStatement>&) {
    ProtocolLog::debug(5, "%s: Running function sendfiles.", ParamStream::create() << runName);
    ProtocolLog::debug(5, "%s: %i file(s) of type %i to send.",
                       ParamStream::create()
                           << runName << static_cast<unsigned>(state.files.size()) << state.dataType);
    if (state.files.empty()) return 0;
    JobLog::error(41);
    return -1;
}

}  // namespace Vexaro
