#include "network/UploadChecksum.h"

namespace Vexaro {

namespace {

// The sum over a block of n bytes is sum * 37^n + the sum of b_i * 37^(n-1-i).
// Each power of 37 modulo 2^64 is split into four signed 16-bit digits
// (p = d0 + d1 * 2^16 + d2 * 2^32 + d3 * 2^48 modulo 2^64), so the block's
// part is four dot products of bytes and 16-bit digits, which processors do
// as 16-bit multiply-adds. Within a block of 256 bytes each dot product stays
// below 2^30 in magnitude (|b * d| <= 2^22), so 32-bit sums are exact.
constexpr std::size_t BLOCK = 256;

struct Digits {
    alignas(64) std::int16_t d[4][BLOCK];
    std::uint64_t powBlock;
};

constexpr Digits makeDigits() {
    Digits t{};
    std::uint64_t power = 1;  // 37^k for the byte k places from the block's end
    for (std::size_t k = 0; k < BLOCK; ++k) {
        const std::size_t i = BLOCK - 1 - k;
        std::uint64_t v = power;
        for (int j = 0; j < 4; ++j) {
            const auto digit = static_cast<std::int16_t>(static_cast<std::uint16_t>(v & 0xFFFF));
            t.d[j][i] = digit;
            v = (v - static_cast<std::uint64_t>(static_cast<std::int64_t>(digit))) >> 16;
        }
        power *= 37;
    }
    t.powBlock = power;
    return t;
}

constexpr Digits kDigits = makeDigits();

inline std::uint64_t widen(std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }

inline __attribute__((always_inline)) std::uint64_t foldBlocks(std::uint64_t sum, const signed char* p,
                                                                 std::size_t blocks) {
    for (std::size_t b = 0; b < blocks; ++b, p += BLOCK) {
        std::int32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        for (std::size_t i = 0; i < BLOCK; ++i) {
            const std::int16_t x = p[i];
            s0 += x * kDigits.d[0][i];
            s1 += x * kDigits.d[1][i];
            s2 += x * kDigits.d[2][i];
            s3 += x * kDigits.d[3][i];
        }
        sum = sum * kDigits.powBlock + widen(s0) + (widen(s1) << 16) + (widen(s2) << 32) + (widen(s3) << 48);
    }
    return sum;
}

std::uint64_t foldBytes(std::uint64_t sum, const signed char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) sum = sum * 37 + static_cast<std::uint64_t>(static_cast<std::int64_t>(p[i]));
    return sum;
}

__attribute__((noinline)) std::uint64_t foldPortable(std::uint64_t sum, const signed char* p, std::size_t blocks) {
    return foldBlocks(sum, p, blocks);
}

#if defined(__x86_64__)
__attribute__((noinline, target("avx2"))) std::uint64_t foldAvx2(std::uint64_t sum, const signed char* p,
                                                                 std::size_t blocks) {
    return foldBlocks(sum, p, blocks);
}

bool hasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#else
bool hasAvx2() { return false; }
#endif

std::uint64_t foldWithForm(bool avx2, std::uint64_t sum, const void* data, std::size_t n) {
    const auto* p = static_cast<const signed char*>(data);
    const std::size_t blocks = n / BLOCK;
#if defined(__x86_64__)
    sum = avx2 ? foldAvx2(sum, p, blocks) : foldPortable(sum, p, blocks);
#else
    (void)avx2;
    sum = foldPortable(sum, p, blocks);
#endif
    return foldBytes(sum, p + blocks * BLOCK, n - blocks * BLOCK);
}

}  // namespace

std::uint64_t UploadChecksum::fold(std::uint64_t sum, const void* data, std::size_t n) {
    return foldWithForm(hasAvx2(), sum, data, n);
}

std::uint64_t UploadChecksum::foldPlain(std::uint64_t sum, const void* data, std::size_t n) {
    return foldBytes(sum, static_cast<const signed char*>(data), n);
}

const char* UploadChecksum::implementation() { return hasAvx2() ? "avx2" : "portable"; }

std::uint64_t UploadChecksum::foldWith(const std::string& form, std::uint64_t sum, const void* data, std::size_t n) {
    return foldWithForm(form == "avx2" && hasAvx2(), sum, data, n);
}

}  // namespace Vexaro
