/*
 * Supplies the symbols and texts that formatFromTable() needs to print a configuration failure,
 * and the category number that marks its codes as configuration codes.
 */
#include "common/ConfigException.h"

namespace Vexaro {

namespace {

constexpr Exception::CodeRow kCodes[] = {
    {ConfigException::CF_MEM, "CF_MEM", "Out of memory."},
    {ConfigException::CF_CONF, "CF_CONF", "Error in conf file."},
    {ConfigException::CF_CANNOT_UNCOMPRESS, "CF_CANNOT_UNCOMPRESS", "Unable to decompress buffer."},
};

}  // namespace

std::string ConfigException::toString() const { return formatFromTable("Configuration", kCodes); }

int ConfigException::category() const { return CATEGORY; }

}  // namespace Vexaro
