/*
 * Gives IPCException its text and its category number; toString leaves the formatting to
 * formatFromTable, which gets the table below.
 */
#include "common/IPCException.h"

namespace Vexaro {

namespace {

// Each row ties a code to its name and text, so a code added to the class needs its row here.
constexpr Exception::CodeRow kCodes[] = {
    {IPCException::IC_NONE, "IC_NONE", "No exception!"},
    {IPCException::IC_NO_MESSAGE_FILE, "IC_NO_MESSAGE_FILE", "Cannot find message file for IPC."},
    {IPCException::IC_CANNOT_CREATE_COMM, "IC_CANNOT_CREATE_COMM", "Unable to create communication channel."},
    {IPCException::IC_NOT_SENDER, "IC_NOT_SENDER", "Receiver cannot send."},
    {IPCException::IC_NOT_RECEIVER, "IC_NOT_RECEIVER", "Sender cannot receive."},
    {IPCException::IC_CANNOT_SEND, "IC_CANNOT_SEND", "Unable to send message."},
    {IPCException::IC_CANNOT_RECEIVE, "IC_CANNOT_RECEIVE", "Unable to receive messages."},
    {IPCException::IC_MEM, "IC_MEM", "Out of memory."},
};

}  // namespace

std::string IPCException::toString() const { return formatFromTable("IPC", kCodes); }

// Codes of different exception classes overlap; the category tells them apart.
int IPCException::category() const { return CATEGORY; }

}  // namespace Vexaro
