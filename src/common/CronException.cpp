/*
 * Gives scheduler failures their printable form: toString() passes the table of codes, symbols and
 * texts to the base class's formatter, while category() separates these codes from equal numbers
 * in other exception classes.
 */
#include "common/CronException.h"

namespace Vexaro {

namespace {

constexpr Exception::CodeRow kCodes[] = {
    {CronException::CR_NONE, "CR_NONE", "No exception!"},
    {CronException::CR_MEM, "CR_MEM", "Out of memory."},
    {CronException::CR_IS_RUNNING, "CR_IS_RUNNING", "The main loop is already running."},
    {CronException::CR_NOT_RUNNING, "CR_NOT_RUNNING", "The main loop is not running."},
    {CronException::CR_NO_MESSAGE_FILE, "CR_NO_MESSAGE_FILE", "Cannot find message file for Cron."},
};

}  // namespace

std::string CronException::toString() const { return formatFromTable("Cron", kCodes); }

int CronException::category() const { return CATEGORY; }

}  // namespace Vexaro
