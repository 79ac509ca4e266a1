#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "common/DirectoryEntry.h"
#include "platform/FileIdentity.h"

namespace Vexaro {

// The variables and working data of one run of a job definition. Each run,
// nested ones included, has its own; nothing is shared between runs.
//
// Statement arguments name a variable by a slot code: a type letter ('s', 'i',
// 'f', 'b') and a decimal index into the matching vector; a literal is "q"
// and its text.
class JobRunState {
  public:
    static constexpr std::size_t STRING_VARS = 4;
    static constexpr std::size_t INT_VARS = 4;
    static constexpr std::size_t REAL_VARS = 3;
    static constexpr std::size_t BOOL_VARS = 4;
    // datadir
    static constexpr std::size_t DATA_DIR_SLOT = 3;
    // assweep_runnable, where the runnable checks store their answer.
    static constexpr std::size_t RUNNABLE_SLOT = 3;

    std::vector<std::string> stringVars = std::vector<std::string>(STRING_VARS);
    std::vector<std::int32_t> intVars = std::vector<std::int32_t>(INT_VARS, 0);
    std::vector<double> realVars = std::vector<double>(REAL_VARS, 0.0);
    std::vector<bool> boolVars = std::vector<bool>(BOOL_VARS, false);
    // The data files of the last readdir.
    std::list<std::string> files;
    // Data type of the last readdir, 0 for none.
    std::int32_t dataType = 0;
    std::list<DirectoryEntry> listing;
    // The directory of the last readdir, or the key of the last getconf.
    std::string directory;
    std::string pattern;
    // The variable the last getconf wrote.
    std::int32_t targetIndex = 0;
    // The name monopolize registered; released at the normal end of the run.
    std::string lockName;
    // What the run's uploads did with a path they were given.
    struct Upload {
        bool sent = false;
        // The file counted as sent, as its upload opened it: deletefiles
        // deletes it only while the path still names that file, unchanged.
        Platform::FileIdentity identity;
    };
    // Every path an upload conversation of this run was given, and whether
    // one counted it as sent: deletefiles keeps the others.
    std::map<std::string, Upload> uploads;

    // The index of a slot code for a vector of `count` variables: the text
    // after the type letter, decimal digits only, below count. False when the
    // argument names no such variable.
    static bool slotIndex(const std::string& argument, std::size_t count, std::size_t& index);
    // A text argument: a string variable ("s" and its index) or a literal ("q"
    // and its text). False for anything else, a string slot out of range included.
    bool textArgument(const std::string& argument, std::string& out) const;
};

}  // namespace Vexaro
