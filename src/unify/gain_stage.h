// The sample arithmetic of the program: DC removal and gain in 64-bit float, and TPDF dither to
// 16 bits. Both work on blocks of interleaved frames, so a file streams through them; what the DC
// removal takes out is a whole-file figure and comes from a first pass over the file (STEP1's).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace corvala {

// The frames from `first` (included) to `last` (excluded).
struct FrameRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  bool operator==(const FrameRange&) const = default;
};

// Per channel, the stretches of a file that are digital silence (exact zeros), sorted and apart.
using DigitalSilence = std::vector<std::vector<FrameRange>>;

// What the gain stage takes out of a file besides applying its gain. A DC offset is what the
// file's silences carry (its noise floor, a constant level): music between digital silences may
// have a mean of its own, the asymmetry of its waveform, which is no offset and stays. Digital
// silence stays exact zeros whatever is removed elsewhere, so that no track starts or ends on a
// plateau and a gap stays a gap; the dither is muted there too.
struct DcRemoval {
  std::vector<double> offsets;  // one per channel; empty or 0: nothing removed
  // Shared: the records that carry it are copied from stage to stage, the stretches never change.
  std::shared_ptr<const DigitalSilence> digital_silence;

  // Zeroes the samples of `block` (interleaved, `channels` wide, its first frame at `first_frame`
  // of the file) that lie in digital silence.
  template <typename Sample>
  void keep_silence(std::span<Sample> block, int channels, std::int64_t first_frame) const {
    if (!digital_silence || channels < 1) return;
    const auto width = static_cast<std::size_t>(channels);
    const std::int64_t last_frame = first_frame + static_cast<std::int64_t>(block.size() / width);
    for (std::size_t c = 0; c < digital_silence->size() && c < width; ++c) {
      const std::vector<FrameRange>& runs = (*digital_silence)[c];
      auto run = std::upper_bound(runs.begin(), runs.end(), first_frame,
                                  [](std::int64_t frame, const FrameRange& r) { return frame < r.last; });
      for (; run != runs.end() && run->first < last_frame; ++run) {
        const std::int64_t from = std::max(run->first, first_frame) - first_frame;
        const std::int64_t to = std::min(run->last, last_frame) - first_frame;
        for (std::int64_t f = from; f < to; ++f)
          block[static_cast<std::size_t>(f) * width + c] = Sample{0};
      }
    }
  }
};

class SoundReader;
class SoundWriter;

// Removes each channel's own DC offset from its samples and applies a gain, in 64-bit float,
// leaving digital silence at zero. Nothing is clipped. A channel without an offset is left
// without one.
class GainStage {
 public:
  GainStage(DcRemoval removal, int channels, double gain_db);
  // `in` and `out` hold interleaved frames of the stage's channels; `first_frame` is where `in`
  // begins in the file. Into 32-bit float, `out` may be `in` itself.
  void apply(std::span<const float> in, std::span<double> out, std::int64_t first_frame = 0) const;
  void apply(std::span<const float> in, std::span<float> out, std::int64_t first_frame = 0) const;
  double linear_gain() const { return linear_gain_; }
  const DcRemoval& removal() const { return removal_; }
  int channels() const { return static_cast<int>(offsets_.size()); }

 private:
  template <typename Sample>
  void apply_into(std::span<const float> in, std::span<Sample> out, std::int64_t first_frame) const;

  DcRemoval removal_;
  std::vector<double> offsets_;  // one per channel, 0 where none is removed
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

// Streams a freshly opened `reader` through `stage` and `encoding` into `writer`, one block at
// a time; `dither_seed` seeds the noise of a 16-bit encoding, which digital silence does without.
void write_gained(SoundReader& reader, const GainStage& stage, SampleEncoding encoding,
                  std::uint64_t dither_seed, SoundWriter& writer);

}  // namespace corvala
