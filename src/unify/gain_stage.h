// The sample arithmetic of the program: DC removal and gain in 64-bit float, and TPDF dither to
// 16 bits. Both work on blocks, so a file streams through them; the DC mean is a whole-file figure
// and comes from a first pass over the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvala {

class SoundReader;
class SoundWriter;

// The mean over all samples of all channels together, summed block by block: a sum per block
// first keeps long files from drowning small samples in a huge running total. Fed the same blocks,
// it gives the same mean to the last bit, whichever pass over the file fed them.
class DcMean {
 public:
  void add(std::span<const float> block);
  double value() const;  // 0 without samples

 private:
  double sum_ = 0.0;
  std::int64_t count_ = 0;
};

// DcMean over a whole read of the file; the reader is rewound to the first frame afterwards.
double dc_mean_of(SoundReader& reader);

// Removes one DC value from every sample and applies a gain, in 64-bit float. Nothing is clipped.
class GainStage {
 public:
  GainStage(double dc_mean, double gain_db);
  void apply(std::span<const float> in, std::span<double> out) const;
  double linear_gain() const { return linear_gain_; }

 private:
  double dc_mean_;
  double linear_gain_;
};

// Each sample plus triangular noise of one 16-bit step at most, times 32767, truncated toward zero
// and clamped to the 16-bit range (NaN gives 0). Safe to call from several threads at once.
void apply_triangular_dither(std::span<const double> in, std::span<std::int16_t> out);

// One draw from the triangular distribution on (-1, 1) with its mode at 0.
double triangular_draw();

// What leaves the gain stage, both when an iteration measures a file and when the unified file is
// saved: 16-bit sources are dithered back to 16-bit integers, every other source goes out as
// 32-bit float (the unified file then takes the source's own subtype from it).
enum class SampleEncoding { float32, dithered_pcm16 };
SampleEncoding encoding_for_source(int source_subtype);

// Streams the rest of `reader` through `stage` and `encoding` into `writer`, one block at a time.
void write_gained(SoundReader& reader, const GainStage& stage, SampleEncoding encoding,
                  SoundWriter& writer);

}  // namespace corvala
