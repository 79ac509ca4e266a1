/*
 * Chooses between the gzip and the plain file class by probing the first two bytes, and falls back
 * to the name when the probe yields nothing.
 */
#include "common/FileFactory.h"

#include "common/BasicFile.h"
#include "common/FileGZ.h"
#include "common/FilePlain.h"
#include "common/FileUtils.h"

namespace Vexaro {

SmartPointer<FileBase> FileFactory::getFile(const std::string& path) {
    BasicFile probe;
    if (probe.open(path, BasicFile::MODE_READ)) {
        std::string magic;
        const bool read = probe.read(magic, 2);
        // Closed before the choice, so the probe holds no handle when the caller opens the
        // returned object.
        probe.close();
        if (read) {
            if (magic == "\x1f\x8b") return SmartPointer<FileBase>::make<FileGZ>(path);
            return SmartPointer<FileBase>::make<FilePlain>(path);
        }
    }
    if (FileUtils::extension(path) == "gz") return SmartPointer<FileBase>::make<FileGZ>(path);
    return SmartPointer<FileBase>::make<FilePlain>(path);
}

}  // namespace Vexaro
