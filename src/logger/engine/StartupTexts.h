#pragma once

#include <string>

namespace Vexaro {

// The texts of the installation's message files as they were when the
// program was built. The engine prints a numbered message from here only
// until the message files have been loaded (they are found through the
// configuration, and start-up's most important errors come before it); these
// texts never enter the catalogue, which alone decides once it is loaded.
class StartupTexts {
  public:
    // The built-in text of a message; false (text untouched) when there is none.
    static bool getMessage(int module, int number, std::string& text);
};

}  // namespace Vexaro
