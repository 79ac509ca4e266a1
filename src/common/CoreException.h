#pragma once

#include "common/Exception.h"
#include "common/StartReason.h"

namespace Vexaro {

// Failures of the service core's start-up and configuration.
class CoreException : public Exception {
  public:
    static constexpr int CO_NONE = 0;
    static constexpr int CO_INSTANCE = 1;
    static constexpr int CO_MAINLOGGER = 2;
    static constexpr int CO_MESSAGEFILE = 3;
    static constexpr int CO_MODULELOGGER = 4;
    static constexpr int CO_SYSINFO = 5;
    static constexpr int CO_MEM = 6;
    static constexpr int CO_CONFIGLOGGER = 7;
    static constexpr int CO_CONFIG = 8;
    static constexpr int CO_ERRORS = 9;
    static constexpr int CO_READ_CONFIG = 10;
    static constexpr int CO_PROTOCOLLOGGER = 11;
    static constexpr int CO_EXECINFOLOGGER = 12;
    static constexpr int CO_INSTALLDIR = 13;
    // The start cannot write its registry values ("signal" first). No row in
    // the table: it prints the table's default text.
    static constexpr int CO_REGISTRY = 16;

    static constexpr int CATEGORY = 0;

    explicit CoreException(int code) : Exception(code) {}
    // A start that cannot go on, with the reason the start-failure line
    // gives (also the message of its trace). No other text goes with the
    // code: a text built by hand never becomes a reason.
    CoreException(int code, const StartReason& reason, const std::string& file, int line)
        : Exception(code, reason.text(), file, line), reason_(reason) {}

    // Empty when the start named none.
    const StartReason& reason() const { return reason_; }

    std::string toString() const override;
    int category() const override;

  private:
    StartReason reason_;
};

}  // namespace Vexaro
