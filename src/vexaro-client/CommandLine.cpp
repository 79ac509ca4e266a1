/*
 * Maps the executable's first argument to one action and builds the help and version texts. Words
 * match whole and without regard to case.
 */
#include "vexaro-client/CommandLine.h"

#include <strings.h>

#include <initializer_list>

#ifndef VEXARO_BUILD_VERSION
// Stands in when the build defines no version, so that versionLine() still has one to show.
#define VEXARO_BUILD_VERSION "0.0.0"
#endif

namespace Vexaro {

namespace {

bool oneOf(const char* argument, std::initializer_list<const char*> words) {
    for (const char* word : words) {
        if (strcasecmp(argument, word) == 0) return true;
    }
    return false;
}

}  // namespace

CommandLine::Action CommandLine::classify(const char* argument) {
    if (argument == nullptr) return Action::Service;
    // Exactly one leading character is skipped: "/INSTALL" matches, while "--install" leaves
    // "-install", finds no match below either and ends as Mistake.
    if (argument[0] == '-' || argument[0] == '/') {
        if (strcasecmp(argument + 1, "install") == 0) return Action::Install;
        if (strcasecmp(argument + 1, "remove") == 0) return Action::Remove;
    }
    // These words are listed with their prefix, so a bare "help" is a Mistake.
    if (oneOf(argument, {"-h", "-help", "--help", "/h", "/help", "/?"})) return Action::Help;
    if (oneOf(argument, {"-version", "--version", "/version"})) return Action::Version;
    return Action::Mistake;
}

std::string CommandLine::usage(const std::string& displayName) {
    return displayName + " -install         to install the service\n" + displayName +
           " -remove          to remove the service\n" + displayName +
           " -help            to show this text\n" + displayName +
           " -version         to show the version\n" + displayName +
           "                  without an argument runs the service in the foreground\n";
}

std::string CommandLine::versionLine(const std::string& displayName) {
    return displayName + " " + buildVersion() + "\n";
}

const char* CommandLine::buildVersion() { return VEXARO_BUILD_VERSION; }

}  // namespace Vexaro
