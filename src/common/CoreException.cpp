/*
 * Turns the numeric codes of a core failure into printable text by handing a constant table to the
 * base class's formatter, and reports the category they belong to.
 */
#include "common/CoreException.h"

namespace Vexaro {

namespace {

// Each row carries its own code, symbol and text. A code added to the class needs a row here as
// well, or it prints the default text.
constexpr Exception::CodeRow kCodes[] = {
    {CoreException::CO_NONE, "CO_NONE", "No exception!"},
    {CoreException::CO_INSTANCE, "CO_INSTANCE", "An instance of the core already exists."},
    {CoreException::CO_MAINLOGGER, "CO_MAINLOGGER", "Failed to create main logger."},
    {CoreException::CO_MESSAGEFILE, "CO_MESSAGEFILE", "Failed to load core message file."},
    {CoreException::CO_MODULELOGGER, "CO_MODULELOGGER", "Failed to create core module logger."},
    {CoreException::CO_SYSINFO, "CO_SYSINFO", "Failed to access system information."},
    {CoreException::CO_MEM, "CO_MEM", "Out of memory."},
    {CoreException::CO_CONFIGLOGGER, "CO_CONFIGLOGGER", "Failed to create config module logger."},
    {CoreException::CO_CONFIG, "CO_CONFIG", "Failed to create config module."},
    {CoreException::CO_ERRORS, "CO_ERRORS", "Too many errors."},
    {CoreException::CO_READ_CONFIG, "CO_READ_CONFIG", "Unable to read config."},
    {CoreException::CO_PROTOCOLLOGGER, "CO_PROTOCOLLOGGER", "Failed to create protocol module logger."},
    {CoreException::CO_EXECINFOLOGGER, "CO_EXECINFOLOGGER", "Failed to create exec-info module logger."},
    {CoreException::CO_INSTALLDIR, "CO_INSTALLDIR", "Could not get InstallDir from SystemInfo."},
};

}  // namespace

std::string CoreException::toString() const { return formatFromTable("Core", kCodes); }

// Tells a core code from an equal number elsewhere: 1 is CO_INSTANCE here but CF_CONF among the
// configuration failures.
int CoreException::category() const { return CATEGORY; }

}  // namespace Vexaro
