#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/ThreadInstance.h"

namespace Vexaro {

// What the scheduler runs, handed to it by whoever builds it (the job functions
// live above the scheduler):
// - builtIns: the built-in job functions by their exact names ("hello",
//   "ping", "HostPerf", "ProgMeter", "AssetSweep", "VolumeSurvey", "DiskRoom",
//   "PollDist", "PullDist", "GrantBalancer", "StallWatch", "SeatProbe",
//   "OfflineSynch", "TestProgram", "LmJournal", "KeyServerReader",
//   "AppStarter", "GrantReport"); a job of type Function runs one with a null
//   argument;
// - interpreter: runs a job definition, given a pointer to its statements; a
//   job of type JobDef runs it;
// - residentPrograms: for each launcher statement code that supervises a
//   collector it may find already running, the program's file name
//   ("HostPerf.exe"). A special job adopts a running process only when it runs
//   the program of its definition's last statement, from the bin directory:
//   `Vexaro.directories.bin` + "vexaro_" + the file name.
struct JobFunctions {
    std::map<std::string, ThreadRoutine> builtIns;
    ThreadRoutine interpreter = nullptr;
    std::map<std::int32_t, std::string> residentPrograms;
};

}  // namespace Vexaro
