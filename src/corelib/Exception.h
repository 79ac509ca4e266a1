#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "corelib/ParamStream.h"

namespace VexaroCorelib {

// The core library's error object, thrown and caught by value. Its text is
// "@" identifier "{" readable text "};"; each source location is a logSource
// text, the innermost first. A wrapper keeps whole copies of what it wraps.
class Exception {
  public:
    Exception();
    explicit Exception(const std::string& text);
    // The parameters are read from their first token, whatever was read of them.
    Exception(const std::string& text, const std::string& source, ParamStream parameters);
    Exception(const std::string& source, const Exception& wrapped);
    Exception(const Exception& other) = default;
    Exception(Exception&& other) = default;
    Exception& operator=(const Exception& other) = default;
    Exception& operator=(Exception&& other) = default;
    virtual ~Exception();

    const std::string& name() const { return name_; }
    const std::string& text() const { return text_; }
    const std::u16string& wideText() const { return wideText_; }
    const ParamStream& parameters() const { return parameters_; }
    ParamStream& parameters() { return parameters_; }
    const std::list<std::string>& sources() const { return sources_; }
    const std::list<Exception>& nested() const { return nested_; }

  protected:
    // Subclasses differ only in their name.
    void setName(const std::string& name) { name_ = name; }

  private:
    std::string name_;
    std::string text_;
    std::u16string wideText_;
    ParamStream parameters_;
    std::list<std::string> sources_;
    std::list<Exception> nested_;
};

// " @logsrc{file=\"<name>\" line=<line>};" where name is what follows the last
// '\' of the path (the whole path without one).
std::string logSource(const std::string& path, std::uint32_t line);

}  // namespace VexaroCorelib
