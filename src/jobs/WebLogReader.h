#pragma once

#include <cstdint>
#include <memory>

#include "common/ProcessInstance.h"

namespace Vexaro {

// Runs one web-log reader per configured source (`weblogreader.sources`, in
// the order of the source names), side by side, and waits for all of them.
// Result 0 when every instance ended with 0 (also with no sources) or at
// once while the job stop flag is set; -1 when a key or the program is
// missing, or an instance failed: ended with another code, or could not be
// started. A handed process is let go at once.
std::int32_t executeWebLogReader(std::unique_ptr<ProcessInstance> process);

class WebLogReader {
  public:
    static constexpr const char* WORKING_DIR_KEY = "weblogreader.working-dir";
    static constexpr const char* SOURCES_KEY = "weblogreader.sources";
    static constexpr const char* TEMP_KEY = "Vexaro.directories.temp";
    static constexpr const char* CONF_KEY = "Vexaro.directories.conf";
    // In the configuration directory; its path is every instance's last
    // argument.
    static constexpr const char* PRIME_TIME_FILE = "primetime";
};

}  // namespace Vexaro
