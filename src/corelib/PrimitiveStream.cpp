/*
 * The default text hooks do nothing, so a stream overrides only those it needs.
 */
#include "corelib/PrimitiveStream.h"

namespace VexaroCorelib {

void PrimitiveStream::preparePutWide(std::u16string&) {}
void PrimitiveStream::preparePut(std::string&) {}
void PrimitiveStream::finishGetWide(std::u16string&) {}
void PrimitiveStream::finishGet(std::string&) {}

}  // namespace VexaroCorelib
