#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cron/JobStatement.h"
#include "jobs/JobRunState.h"
#include "network/Protocol.h"

namespace Vexaro {

// The statement sendfiles: uploads the run's files under the type word of
// the run's data type, in the checksummed form where the installed version
// (or the registry value TransferProtocol "v2") calls for it, falling back to
// the plain form when the server does not take it. With the argument
// "delete" the conversation deletes each file the server acknowledged. The
// run's upload record learns which files a conversation was given and which
// it counted as sent. 0 when sent or nothing to send, -1 otherwise.
std::int32_t sendfiles(JobRunState& state, const std::string& runName, const JobStatement& statement,
                       const std::vector<JobStatement>& program);

// The outcome of an upload conversation (Protocol::UPLOAD_*) as sendfiles
// logs it: its line or message, and sendfiles' result. count is the number of
// files handed to the conversation, name the data type's display name; a
// conversation that the server broke off says why before ERROR 49.
std::int32_t reportUpload(int result, const std::string& runName, std::size_t count, const std::string& name,
                          const Protocol::Breakdown& breakdown = {});

}  // namespace Vexaro
