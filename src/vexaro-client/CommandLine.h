#pragma once

#include <string>

namespace Vexaro {

// What the first argument of the executable asks for. Only "-install" and
// "-remove" (after '-' or '/'), the help words and the version words act; any
// other argument is a mistake and never starts the service.
class CommandLine {
  public:
    enum class Action { Service, Install, Remove, Help, Version, Mistake };

    // Null (no argument) runs the service.
    static Action classify(const char* argument);

    // The usage lines: install, remove, help and version.
    static std::string usage(const std::string& displayName);
    // "<display name> <build version>" and a line end.
    static std::string versionLine(const std::string& displayName);
    // The version compiled in from the project's version.
    static const char* buildVersion();
};

}  // namespace Vexaro
