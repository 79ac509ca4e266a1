#include "logger/handle/LoggerCentre.h"

#include <string>

#include "logger/handle/LogCommons.h"

namespace Vexaro {

bool LoggerCentre::Link::log(LogRecord& record) {
    inside_.fetch_add(1);
    struct Leave {
        Link& link;
        ~Leave() {
            if (link.inside_.fetch_sub(1) == 1 && link.closed_.load()) link.inside_.notify_all();
        }
    } leave{*this};
    if (closed_.load()) return false;
    return centre_->log(record);
}

void LoggerCentre::Link::close() {
    closed_.store(true);
    for (int n = inside_.load(); n != 0; n = inside_.load()) inside_.wait(n);
}

LoggerCentre::LoggerCentre(int sourceId, SmartPointer<LogMessenger> messenger)
    : sourceId_(sourceId), messenger_(messenger), link_(std::make_shared<Link>(*this)) {}

LoggerCentre::~LoggerCentre() {
    // Close first: releasing the messenger may end the engine, whose own unit
    // then says goodbye through this (closed) link.
    link_->close();
    messenger_.reset();
}

bool LoggerCentre::log(LogRecord& record) {
    record.sourceId = sourceId_;
    if (messenger_.isNull()) return false;
    return messenger_->sendRecord(record);
}

}  // namespace Vexaro
