// 24-bit little-endian samples to and from 32-bit float, converted exactly as libsndfile converts
// them (full scale 1.0 is 2^23 steps; on the way out a sample is scaled to 32 bits, rounded to the
// nearest, cut to its top 24 bits, and saturated beyond full scale), at the speed of a copy.
// libsndfile's own loops take a sample at a time, and a hi-res album goes through them many
// times over; the bytes on disk are the same either way.
#pragma once

#include <cstddef>

namespace corvala::pcm24 {

void to_float(const unsigned char* bytes, float* samples, std::size_t count);
void from_float(const float* samples, unsigned char* bytes, std::size_t count);

}  // namespace corvala::pcm24
