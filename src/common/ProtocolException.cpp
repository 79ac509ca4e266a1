/*
 * Turns protocol and network failures into text. An exception carries two separate descriptions:
 * its numeric code, which toString formats through the table of names and messages, and an
 * optional cause, which Cause::text words for an operator from the fields its factory function
 * filled in.
 */
#include "common/ProtocolException.h"

#include "platform/SocketError.h"

namespace Vexaro {

namespace {

// Each row carries its own code because position does not match it throughout: 14 is not in use,
// so PR_THREAD_ERROR, code 15, stands at index 14.
constexpr Exception::CodeRow kCodes[] = {
    {ProtocolException::TM_NONE, "TM_NONE", "No exception!"},
    {ProtocolException::PR_MEM, "PR_MEM", "Out of memory."},
    {ProtocolException::PR_MULTIPLE, "PR_MULTIPLE", "Multiple instances are not allowed."},
    {ProtocolException::PR_FATAL, "PR_FATAL", "A fatal error occured."},
    {ProtocolException::PR_TYPE_LENGTH, "PR_TYPE_LENGTH", "Illegal length of type."},
    {ProtocolException::PR_SEND, "PR_SEND", "Unable to send."},
    {ProtocolException::PR_RECEIVE, "PR_RECEIVE", "Unable to receive."},
    {ProtocolException::PR_MISSING_LOGGER, "PR_MISSING_LOGGER",
     "The protocol logger has not been registered."},
    {ProtocolException::PR_SOCKET_CLOSED, "PR_SOCKET_CLOSED", "Socket closed/socket error."},
    {ProtocolException::PR_TYPE, "PR_TYPE", "Wrong type received."},
    {ProtocolException::PR_UNKNOWN, "PR_UNKNOWN", "An unknown error has occured."},
    {ProtocolException::PR_INVALID_JOB_NO, "PR_INVALID_JOB_NO", "Job-number is out of range."},
    {ProtocolException::PR_CANNOT_RUN, "PR_CANNOT_RUN", "Could not run job."},
    {ProtocolException::PR_PROCESS_ERROR, "PR_PROCESS_ERROR", "Error while running process."},
    {ProtocolException::PR_THREAD_ERROR, "PR_THREAD_ERROR", "Error while running thread."},
    {ProtocolException::PR_JOB_UNDEF, "PR_JOB_UNDEF", "Job not defined."},
};

}  // namespace

// The cause is not part of this text; a caller that wants it asks cause().text().
std::string ProtocolException::toString() const { return formatFromTable("Protocol/Network", kCodes); }

int ProtocolException::category() const { return CATEGORY; }

namespace {

// Whole seconds as the configuration gives them; a shorter limit (tests) in ms.
std::string duration(std::int64_t ms) {
    // 5000 gives "5 s", while 1500 stays "1500 ms" rather than being rounded; 0 gives "0 s".
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

std::string ProtocolException::Cause::text() const {
    // Only the fields that belong to the kind are read, the others keep their defaults. For
    // example, timedOut(5000, true) is SILENT and ends in "idle time-out of 5 s"; with false it is
    // STALLED.
    switch (kind) {
        case Kind::NONE:
            return std::string();
        case Kind::CLOSED:
            return "closed by the server";
        case Kind::SILENT:
            return "no answer within the idle time-out of " + duration(timeoutMs);
        case Kind::STALLED:
            return "no data taken by the server within the idle time-out of " + duration(timeoutMs);
        case Kind::UNEXPECTED:
            return "protocol error: expected " + expected + ", received " + received;
        case Kind::SOCKET_ERROR:
            return "network error: " + Platform::SocketError::systemText(socketError) +
                   " (Code=" + std::to_string(socketError) + ")";
    }
    return std::string();
}

}  // namespace Vexaro
