// The sample arithmetic of the program: DC removal and gain in 64-bit float, and TPDF dither to
// 16 bits. Both work on blocks of interleaved frames, so a file streams through them; the DC
// means are whole-file figures and come from a first pass over the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace corvala {

class SoundReader;
class SoundWriter;

// The mean of each channel, summed block by block: a sum per block first keeps long files from
// drowning small samples in a huge running total. Fed the same blocks, it gives the same means
// to the last bit, whichever pass over the file fed them.
class DcMeans {
 public:
  explicit DcMeans(int channels);
  void add(std::span<const float> interleaved);
  std::vector<double> values() const;  // 0 for each channel without samples

 private:
  std::vector<double> sums_;
  std::vector<double> block_sums_;
  std::int64_t frames_ = 0;
};

// DcMeans over a whole read of the file; the reader is rewound to the first frame afterwards.
std::vector<double> dc_means_of(SoundReader& reader);

// Removes each channel's own DC value from its samples and applies a gain, in 64-bit float.
// Nothing is clipped. A channel without an offset is left without one.
class GainStage {
 public:
  GainStage(std::vector<double> dc_means, double gain_db);
  // `in` and `out` hold interleaved frames of as many channels as there are means.
  void apply(std::span<const float> in, std::span<double> out) const;
  double linear_gain() const { return linear_gain_; }

 private:
  std::vector<double> dc_means_;
  double linear_gain_;
};

// TPDF dither to 16 bits: each sample plus triangular noise of one 16-bit step at most either
// way, then rounded to the nearest step (full scale 1.0 is 32768 steps, the scale libsndfile
// reads 16-bit files with), and clamped to the 16-bit range (NaN gives 0). Rounding after the
// noise leaves an error of exactly the noise plus the rounding: white, without bias, at
// -96.3 dBFS. The noise is a fixed function of the seed, so a file dithered with the same seed
// comes out the same to the bit, on any machine and from any thread.
class TpdfDither {
 public:
  explicit TpdfDither(std::uint64_t seed);
  void apply(std::span<const double> in, std::span<std::int16_t> out);
  // One draw from the triangular distribution on (-1, 1) with its mode at 0.
  double draw();

 private:
  // xoshiro256+. apply() steps a copy of it, so that over a block its words stay in registers
  // instead of going back to memory for every draw.
  struct Generator {
    std::uint64_t s0, s1, s2, s3;
    double uniform();     // on [0, 1) with 53 bits
    double triangular();  // on (-1, 1), the sum of two uniform draws
  };
  Generator state_;
};

// A dither seed made from what a file is (its name, its length, how it is made), hashed the same
// way on every platform, so two runs of one album with the same settings give the same files.
class DitherSeed {
 public:
  DitherSeed& add(std::string_view text);
  DitherSeed& add(std::int64_t number);
  DitherSeed& add(double number);
  std::uint64_t value() const { return hash_; }

 private:
  void add_bytes(const unsigned char* bytes, std::size_t count);
  std::uint64_t hash_ = 0xCBF29CE484222325u;  // FNV-1a 64
};

// What leaves the gain stage, both when an iteration measures a file and when the unified file is
// saved: 16-bit sources are dithered back to 16-bit integers, every other source goes out as
// 32-bit float (the unified file then takes the source's own subtype from it).
enum class SampleEncoding { float32, dithered_pcm16 };
SampleEncoding encoding_for_source(int source_subtype);

// Streams the rest of `reader` through `stage` and `encoding` into `writer`, one block at a time;
// `dither_seed` seeds the noise of a 16-bit encoding.
void write_gained(SoundReader& reader, const GainStage& stage, SampleEncoding encoding,
                  std::uint64_t dither_seed, SoundWriter& writer);

}  // namespace corvala
