#pragma once

#include <string>

#include "common/FileBase.h"
#include "common/SmartPointer.h"

namespace Vexaro {

// Hands out the right file class for a path, unopened.
class FileFactory {
  public:
    // A FileGZ when the file starts with the gzip magic bytes 0x1F 0x8B,
    // whatever its name; a FilePlain for any other readable file. A file that
    // cannot be read (a missing one) is judged by its extension: "gz" (lower
    // case only) gives a FileGZ, anything else a FilePlain.
    static SmartPointer<FileBase> getFile(const std::string& path);
};

}  // namespace Vexaro
