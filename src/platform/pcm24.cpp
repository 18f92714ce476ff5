#include "platform/pcm24.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#include <tmmintrin.h>
#define CORVALA_PCM24_SSSE3 1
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

#if defined(__SSE2__)
// Four samples scaled to 32 bits and rounded. Out-of-range and NaN come out of the conversion as
// 0x80000000, which is already right below full scale; above it the top value is put in.
inline __m128i scaled_four(const float* samples) {
  const __m128 scaled = _mm_mul_ps(_mm_loadu_ps(samples), _mm_set1_ps(kFromFloat));
  const __m128i over = _mm_castps_si128(_mm_cmpge_ps(scaled, _mm_set1_ps(2147483647.0f)));
  const __m128i converted = _mm_cvtps_epi32(scaled);
  return _mm_or_si128(_mm_andnot_si128(over, converted),
                      _mm_and_si128(over, _mm_set1_epi32(INT32_MAX)));
}
#endif

#if defined(CORVALA_PCM24_SSSE3)
// Every x86-64 processor of the last fifteen years shuffles bytes (SSSE3), but the program is
// built for the baseline, which cannot: those that can take four samples in two instructions,
// where the plain loops take one at a time. The arithmetic is the same, so are the results.
bool shuffles_bytes() {
  static const bool supported = __builtin_cpu_supports("ssse3");
  return supported;
}

// Frames taken four at a time; returns how many were done. A 16-byte load reads a sample and a
// third beyond the four, so the last samples are left to the plain loop.
__attribute__((target("ssse3"))) std::size_t to_float_by_fours(const unsigned char* bytes,
                                                                float* samples, std::size_t count) {
  const __m128i spread = _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
  const __m128 scale = _mm_set1_ps(kToFloat);
  std::size_t i = 0;
  for (; i + 6 <= count; i += 4) {
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 3 * i));
    const __m128i words = _mm_shuffle_epi8(raw, spread);
    _mm_storeu_ps(samples + i, _mm_mul_ps(_mm_cvtepi32_ps(words), scale));
  }
  return i;
}

__attribute__((target("ssse3"))) std::size_t from_float_by_fours(const float* samples,
                                                                  unsigned char* bytes,
                                                                  std::size_t count) {
  const __m128i top_bytes = _mm_setr_epi8(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1);
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128i packed = _mm_shuffle_epi8(scaled_four(samples + i), top_bytes);
    unsigned char* out = bytes + 3 * i;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), packed);
    const auto last = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(packed, 8)));
    std::memcpy(out + 8, &last, sizeof last);
  }
  return i;
}
#endif

}  // namespace

void to_float(const unsigned char* bytes, float* samples, std::size_t count) {
  static_assert(std::endian::native == std::endian::little, "a loaded word is the file's byte order");
  std::size_t i = 0;
#if defined(CORVALA_PCM24_SSSE3)
  if (shuffles_bytes()) i = to_float_by_fours(bytes, samples, count);
#endif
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
#if defined(CORVALA_PCM24_SSSE3)
  if (shuffles_bytes()) i = from_float_by_fours(samples, bytes, count);
#endif
#if defined(__SSE2__)
  for (; i + 4 <= count; i += 4) {
    const __m128i value = scaled_four(samples + i);
    std::int32_t four[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(four), value);
    for (int k = 0; k < 4; ++k) put(four[k], bytes + 3 * (i + static_cast<std::size_t>(k)));
  }
#endif
  for (; i < count; ++i) put(scaled_sample(samples[i]), bytes + 3 * i);
}

}  // namespace corvala::pcm24
