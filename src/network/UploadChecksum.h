#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Vexaro {

// The checksum of an upload: over the bytes in order, sum := sum * 37 + b,
// each byte b taken as a signed 8-bit value, modulo 2^64, starting at 0. The
// server computes the same; it must be bit-exact.
class UploadChecksum {
  public:
    // Continues sum over n more bytes.
    static std::uint64_t fold(std::uint64_t sum, const void* data, std::size_t n);
    // The same, one byte at a time: the definition, for checks.
    static std::uint64_t foldPlain(std::uint64_t sum, const void* data, std::size_t n);
    // Which form fold runs on this processor: "avx2" or "portable".
    static const char* implementation();
    // The form of fold chosen by name ("avx2" only where the processor has it).
    static std::uint64_t foldWith(const std::string& form, std::uint64_t sum, const void* data, std::size_t n);
};

}  // namespace Vexaro
