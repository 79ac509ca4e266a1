#pragma once

#include <optional>
#include <string>

namespace Vexaro::Platform {

// Looks a variable up by its exact name first, then ignoring ASCII case
// (variable names ignored case where the service was designed).
std::optional<std::string> getEnv(const std::string& name);

// Sets a variable; only before threads start.
bool setEnv(const std::string& name, const std::string& value);

// The runtime directory: VEXARO_RUNTIME_DIR, else /run/vexaro for root, else
// $XDG_RUNTIME_DIR/vexaro, else /tmp/vexaro-<uid>. Created (mode 0700) when
// missing. The name is worked out on every call, so a test can point it
// elsewhere; a directory is made (or found) once per process, and made again
// only after runtimeDirGone().
std::string runtimeDir();
// The same; error is 0 once the directory is there, else why it could not be
// made (the system's error number).
std::string runtimeDir(int& error);

// Where runtimeDir() takes the directory from.
enum class RuntimeDirSource {
    Variable,       // VEXARO_RUNTIME_DIR
    RootDefault,    // /run/vexaro
    XdgRuntimeDir,  // $XDG_RUNTIME_DIR/vexaro
    UserDefault,    // /tmp/vexaro-<uid>
};
RuntimeDirSource runtimeDirSource();

// runtimeDir() + "/" + name, created with mode 0700 when missing. Empty on failure.
std::string runtimeSubdir(const std::string& name);

// A use of a runtime directory found it gone (removed by a cleaner or an
// operator): the next calls above make the directories again.
void runtimeDirGone();

}  // namespace Vexaro::Platform
