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
// $XDG_RUNTIME_DIR/vexaro, else /tmp/vexaro-<uid>. Only named here, on every
// call (a test can point it elsewhere): RuntimeTree makes, judges and uses it
// and its folders.
std::string runtimeDir();

// Where runtimeDir() takes the directory from.
enum class RuntimeDirSource {
    Variable,       // VEXARO_RUNTIME_DIR
    RootDefault,    // /run/vexaro
    XdgRuntimeDir,  // $XDG_RUNTIME_DIR/vexaro
    UserDefault,    // /tmp/vexaro-<uid>
};
RuntimeDirSource runtimeDirSource();

// The name of the user the process runs as (its effective id); the id in
// decimal when the user has no name.
std::string userName();

}  // namespace Vexaro::Platform
