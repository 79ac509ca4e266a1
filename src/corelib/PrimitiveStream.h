#pragma once

#include <string>

#include "corelib/StreamToken.h"

namespace VexaroCorelib {

// Token transport of a parameter stream, with hooks that may rewrite texts on
// their way in and out (they leave them as they are here).
class PrimitiveStream {
  public:
    virtual ~PrimitiveStream() = default;

    // The next token; false when there is none.
    virtual bool get(StreamToken& out) = 0;
    // false when the token is refused.
    virtual bool put(const StreamToken& token) = 0;

    virtual void preparePutWide(std::u16string& text);
    virtual void preparePut(std::string& text);
    virtual void finishGetWide(std::u16string& text);
    virtual void finishGet(std::string& text);

  protected:
    PrimitiveStream() = default;
    PrimitiveStream(const PrimitiveStream&) = default;
    PrimitiveStream& operator=(const PrimitiveStream&) = default;
};

}  // namespace VexaroCorelib
