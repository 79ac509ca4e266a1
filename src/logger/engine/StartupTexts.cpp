/*
 * Answers lookups from a catalogue that is parsed out of the compiled-in message files on the
 * first call and stays unchanged afterwards.
 */
#include "logger/engine/StartupTexts.h"

#include <cstddef>

#include "logger/handle/LogCommons.h"

namespace Vexaro {

// Generated at build time from conf/LogMessages (see CMakeLists.txt).
namespace StartupTextsData {
struct File {
    const char* stem;
    const char* text;
};
extern const File FILES[];
extern const std::size_t FILE_COUNT;
}  // namespace StartupTextsData

namespace {

const LogCommons& builtIn() {
    // Initialised once, even when several threads ask first together.
    static const LogCommons texts = [] {
        LogCommons made;
        for (std::size_t i = 0; i < StartupTextsData::FILE_COUNT; ++i) {
            const StartupTextsData::File& file = StartupTextsData::FILES[i];
            // A stem that names no module is skipped, so its texts cannot land under a wrong key.
            const int module = LogCommons::moduleFromName(file.stem);
            if (module != LogCommons::UNKNOWN_MODULE) made.addMessageText(module, file.text);
        }
        return made;
    }();
    return texts;
}

}  // namespace

bool StartupTexts::getMessage(int module, int number, std::string& text) {
    return builtIn().getMessage(module, number, text);
}

}  // namespace Vexaro
