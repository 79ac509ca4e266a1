#pragma once

#include <list>

#include "corelib/StreamBase.h"

namespace VexaroCorelib {

// A parameter stream kept in memory: tokens in writing order and a read cursor.
// A copy (and an assignment, even of the stream itself) reads from the first
// token; a move keeps the reading position. Once the cursor has reached the end
// of a non-empty stream, tokens appended later are not seen by it.
class ParamStream : public StreamBase {
  public:
    ParamStream();
    ParamStream(const ParamStream& other);
    ParamStream(ParamStream&& other) noexcept;
    ParamStream& operator=(const ParamStream& other);
    ParamStream& operator=(ParamStream&& other) noexcept;
    ~ParamStream() override = default;

    void assign(const ParamStream& other);

    bool get(StreamToken& out) override;
    // Refuses types outside 0 to 13 and empty texts of types other than 9 and 10.
    bool put(const StreamToken& token) override;

  private:
    void takeOver(ParamStream& other) noexcept;

    std::list<StreamToken> tokens_;
    std::list<StreamToken>::iterator cursor_;
};

}  // namespace VexaroCorelib
