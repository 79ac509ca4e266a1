/*
 * Reads each directory key, brings its path to one form without trailing separators, and then
 * either creates the directory or asks the platform whether it could be made. A failure is kept in
 * its verdict and does not stop the remaining keys.
 */
#include "config/ConfiguredDirectories.h"

#include <cerrno>
#include <utility>

#include "common/FileUtils.h"
#include "platform/FileSystem.h"

namespace Vexaro {

std::vector<ConfiguredDirectories::Verdict> ConfiguredDirectories::judge(
    const SmartPointer<ConfReader>& reader, Missing missing) {
    std::vector<Verdict> verdicts;
    for (const char* key : KEYS) {
        Verdict v;
        v.key = key;
        v.status = ConfReader::getDirName(reader, key, v.path);
        FileUtils::addTrailingSeparator(v.path);
        FileUtils::normalizeSeparators(v.path);
        FileUtils::removeTrailingSeparators(v.path);
        if (!v.path.empty()) {
            if (missing == Missing::Make) {
                std::string failed;
                int error = 0;
                if (!FileUtils::createDirectories(v.path + "/", failed, error)) {
                    // A failure that came without an errno still needs a nonzero error, because
                    // usable() takes 0 for success.
                    v.error = error != 0 ? error : ENOENT;
                } else if (!FileUtils::fileExists(v.path)) {
                    v.error = ENOENT;
                }
            } else {
                v.error = Platform::FileSystem::canMakeDirectory(v.path);
            }
        }
        verdicts.push_back(std::move(v));
    }
    return verdicts;
}

}  // namespace Vexaro
