#pragma once

#include <string>

#include "common/SmartPointer.h"
#include "config/ConfReader.h"
#include "logger/handle/LoggerCentre.h"

namespace VexaroTest {

// The server's name in a reader's tree; empty when it has none.
inline std::string serverName(const Vexaro::SmartPointer<Vexaro::ConfReader>& reader) {
    std::string name;
    Vexaro::ConfReader::getString(reader, "protocol.network.server-name", name, true, false);
    return name;
}

// The server's name as a restarted Core would read the file: empty when its
// load records a fault (the start then refuses the file or runs on part of it).
inline std::string serverNameOnRestart(const Vexaro::SmartPointer<Vexaro::LoggerCentre>& centre,
                                       const std::string& file) {
    const auto restarted = Vexaro::SmartPointer<Vexaro::ConfReader>::make(centre);
    restarted->load(file);
    if (restarted->lastLoadFault().kind != Vexaro::ConfReader::LoadFault::NONE) return "";
    return serverName(restarted);
}

}  // namespace VexaroTest
