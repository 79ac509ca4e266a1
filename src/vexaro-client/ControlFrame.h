#pragma once

#include <string>

namespace Vexaro {

// The core runner's report hooks. They form their line and write it nowhere:
// what the runner does shows in the Core's own log.
class ControlFrame {
  public:
    static void notice(const std::string& text);
    static void error(const std::string& text);
};

}  // namespace Vexaro
