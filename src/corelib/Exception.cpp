/*
 * Builds the error object either from a text with its source and parameters or around another
 * exception, and formats the source locations.
 */
#include "corelib/Exception.h"

#include <utility>

#include "corelib/TextUtils.h"

namespace VexaroCorelib {

Exception::Exception() : name_("Exception") {}

Exception::Exception(const std::string& text) : name_("Exception"), text_(text) {}

Exception::Exception(const std::string& text, const std::string& source, ParamStream parameters)
    : name_("Exception"), text_(text), parameters_(parameters), sources_{source} {}

// The nested copy is a plain Exception whatever class was wrapped, but its stored name survives;
// the wrapper's own text stays empty.
Exception::Exception(const std::string& source, const Exception& wrapped)
    : name_("Exception"), sources_{source}, nested_{wrapped} {}

Exception::~Exception() = default;

std::string logSource(const std::string& path, std::uint32_t line) {
    // Only '\' separates, so "a/b.cpp" is kept whole.
    const std::size_t cut = path.rfind('\\');
    const std::string file = cut == std::string::npos ? path : path.substr(cut + 1);
    return " @logsrc{file=\"" + file + "\" line=" + toString(line) + "};";
}

}  // namespace VexaroCorelib
