#include "platform/pcm24.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvala::pcm24 {
namespace {

constexpr float kToFloat = 1.0f / 2147483648.0f;  // a 24-bit sample sits in the top of 32 bits
constexpr float kFromFloat = 2147483648.0f;

// The 32-bit integer that x86's conversion gives (the conversion libsndfile's compiled loop uses):
// the nearest, ties to even; 0x80000000 for anything out of range and for NaN.
inline std::int32_t rounded(float scaled) {
#if defined(__SSE2__)
  return _mm_cvtss_si32(_mm_set_ss(scaled));
#else
  if (!(scaled > -2147483904.0f && scaled < 2147483648.0f)) return INT32_MIN;
  return static_cast<std::int32_t>(std::nearbyint(scaled));
#endif
}

inline std::int32_t scaled_sample(float sample) {
  const float scaled = sample * kFromFloat;
  if (scaled >= 2147483647.0f) return INT32_MAX;  // saturates, never wraps to the other sign
  if (scaled <= -2147483648.0f) return INT32_MIN;
  return rounded(scaled);
}

inline void put(std::int32_t value, unsigned char* out) {
  const auto bits = static_cast<std::uint32_t>(value);
  out[0] = static_cast<unsigned char>(bits >> 8);
  out[1] = static_cast<unsigned char>(bits >> 16);
  out[2] = static_cast<unsigned char>(bits >> 24);
}

}  // namespace

void to_float(const unsigned char* bytes, float* samples, std::size_t count) {
  static_assert(std::endian::native == std::endian::little, "a loaded word is the file's byte order");
  std::size_t i = 0;
  // A sample with the next one's first byte above it, in one load; the shift drops that byte.
  // The last sample has no next one, so it goes byte by byte.
  for (; i + 1 < count; ++i) {
    std::uint32_t word;
    std::memcpy(&word, bytes + 3 * i, sizeof word);
    samples[i] = static_cast<float>(static_cast<std::int32_t>(word << 8)) * kToFloat;
  }
  for (; i < count; ++i) {
    const unsigned char* sample = bytes + 3 * i;
    const std::uint32_t bits = (std::uint32_t{sample[0]} << 8) | (std::uint32_t{sample[1]} << 16) |
                               (std::uint32_t{sample[2]} << 24);
    samples[i] = static_cast<float>(static_cast<std::int32_t>(bits)) * kToFloat;
  }
}

void from_float(const float* samples, unsigned char* bytes, std::size_t count) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Four at a time: out-of-range and NaN come out of the conversion as 0x80000000, which is
  // already right below full scale; above it the top value is put in.
  const __m128 scale = _mm_set1_ps(kFromFloat);
  const __m128 top = _mm_set1_ps(2147483647.0f);
  const __m128i highest = _mm_set1_epi32(INT32_MAX);
  for (; i + 4 <= count; i += 4) {
    const __m128 scaled = _mm_mul_ps(_mm_loadu_ps(samples + i), scale);
    const __m128i over = _mm_castps_si128(_mm_cmpge_ps(scaled, top));
    const __m128i converted = _mm_cvtps_epi32(scaled);
    const __m128i value =
        _mm_or_si128(_mm_andnot_si128(over, converted), _mm_and_si128(over, highest));
    std::int32_t four[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(four), value);
    for (int k = 0; k < 4; ++k) put(four[k], bytes + 3 * (i + static_cast<std::size_t>(k)));
  }
#endif
  for (; i < count; ++i) put(scaled_sample(samples[i]), bytes + 3 * i);
}

}  // namespace corvala::pcm24
