#pragma once

#include <string>

#include "common/TimeSpan.h"

// Mark files: a collector's launcher rewrites "<module working directory>notify"
// after a good run; the runnable checks look at its age.
namespace Vexaro {

// Rewrites the mark file of the module (word + ".working-dir" names its
// directory) with "1" and sets its access and write times to now. Failures are
// logged only.
void setMark(const std::string& module);

// True when the module's mark is at least `period` old, or cannot be judged
// (no key, no file, unreadable times); false when it is younger. Only the
// file's times are read (its last-access time counts); the file is never opened.
bool isRunnable(const std::string& module, const TimeSpan& period);

}  // namespace Vexaro
