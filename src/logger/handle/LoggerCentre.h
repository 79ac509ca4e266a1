#pragma once

#include <atomic>
#include <memory>

#include "common/SmartPointer.h"
#include "logger/handle/LogMessenger.h"
#include "logger/handle/LogRecord.h"

namespace Vexaro {

// The process's collection point for records: stamps the source id, writes
// the record line and gives it to the messenger, on the calling thread.
class LoggerCentre {
  public:
    // How units reach their centre without owning it (ownership would close
    // a cycle through the engine's own unit). The centre closes the link when
    // it is destroyed and waits for the calls already inside, so a unit that
    // outlives its centre never touches freed memory: it only sees false.
    class Link {
      public:
        explicit Link(LoggerCentre& centre) : centre_(&centre) {}
        Link(const Link&) = delete;
        Link& operator=(const Link&) = delete;

        // LoggerCentre::log, or false once the centre is gone.
        bool log(LogRecord& record);
        bool closed() const { return closed_.load(); }

      private:
        friend class LoggerCentre;
        // No call enters after it; returns when the last call inside left.
        // Must not run inside a log call of the same centre on this thread.
        void close();

        LoggerCentre* const centre_;
        std::atomic<bool> closed_{false};
        std::atomic<int> inside_{0};
    };

    // sourceId: the producing program's id, the service uses 1.
    LoggerCentre(int sourceId, SmartPointer<LogMessenger> messenger);
    virtual ~LoggerCentre();
    LoggerCentre(const LoggerCentre&) = delete;
    LoggerCentre& operator=(const LoggerCentre&) = delete;

    // Stamps record with the source id and hands it to the messenger, which
    // sends its record line or, in the process, the record itself (which the
    // engine may then change): false when there is no messenger or the
    // engine did not accept it. The engine's exceptions pass through.
    bool log(LogRecord& record);

    int sourceId() const { return sourceId_; }
    const std::shared_ptr<Link>& link() const { return link_; }

  private:
    const int sourceId_;
    SmartPointer<LogMessenger> messenger_;
    std::shared_ptr<Link> link_;
};

}  // namespace Vexaro
