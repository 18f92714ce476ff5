#include "unify/gain_stage.h"

#include "platform/sound_file.h"

#include <sndfile.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace corvala {

namespace {

// 10^(dB/20) to 32 significant bits. Math libraries may differ in the last bit of pow(); cut to
// 32 bits they agree (but once in a million gains), so a file is the same on Linux and Windows.
// 2^-32 of a gain is 2e-9 dB.
double linear_gain_of(double gain_db) {
  int exponent = 0;
  const double mantissa = std::frexp(std::pow(10.0, gain_db / 20.0), &exponent);
  return std::ldexp(std::round(std::ldexp(mantissa, 32)), exponent - 32);
}

}  // namespace

GainStage::GainStage(DcRemoval removal, int channels, double gain_db)
    : removal_(std::move(removal)),
      offsets_(static_cast<std::size_t>(std::max(channels, 1)), 0.0),
      linear_gain_(linear_gain_of(gain_db)) {
  for (std::size_t c = 0; c < offsets_.size() && c < removal_.offsets.size(); ++c)
    offsets_[c] = removal_.offsets[c];
}

template <typename Sample>
void GainStage::apply_into(std::span<const float> in, std::span<Sample> out,
                           std::int64_t first_frame) const {
  const std::size_t channels = offsets_.size();
  for (std::size_t frame = 0; frame + channels <= in.size(); frame += channels)
    for (std::size_t c = 0; c < channels; ++c)
      out[frame + c] =
          static_cast<Sample>((static_cast<double>(in[frame + c]) - offsets_[c]) * linear_gain_);
  removal_.keep_silence(out.first(in.size()), static_cast<int>(channels), first_frame);
}

void GainStage::apply(std::span<const float> in, std::span<double> out,
                      std::int64_t first_frame) const {
  apply_into(in, out, first_frame);
}

void GainStage::apply(std::span<const float> in, std::span<float> out,
                      std::int64_t first_frame) const {
  apply_into(in, out, first_frame);
}

// xoshiro256+: fast enough to draw two numbers for every sample of a CD copy without being the
// slowest part of it, and good in its high bits, which are the ones turned into doubles. Integer
// arithmetic only, so every platform draws the same numbers from one seed.
TpdfDither::TpdfDither(std::uint64_t seed) {
  std::uint64_t mix = seed;
  for (std::uint64_t* word : {&state_.s0, &state_.s1, &state_.s2, &state_.s3}) {
    // SplitMix64 spreads the seed over the whole state
    mix += 0x9E3779B97F4A7C15u;
    std::uint64_t z = mix;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    *word = z ^ (z >> 31);
  }
}

double TpdfDither::Generator::uniform() {
  const std::uint64_t result = s0 + s3;
  const std::uint64_t t = s1 << 17;
  s2 ^= s0;
  s3 ^= s1;
  s1 ^= s2;
  s0 ^= s3;
  s2 ^= t;
  s3 = std::rotl(s3, 45);
  return static_cast<double>(result >> 11) * 0x1.0p-53;
}

double TpdfDither::Generator::triangular() {
  const double first = uniform();
  return first + uniform() - 1.0;
}

double TpdfDither::draw() { return state_.triangular(); }

void TpdfDither::apply(std::span<const double> in, std::span<std::int16_t> out) {
  Generator generator = state_;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // In steps: the noise is exactly one step wide either way, then the nearest step is taken.
    const double z = in[i] * 32768.0 + generator.triangular() + 0.5;
    // Clamped rather than wrapped: a sample just over full scale must not flip to the other sign.
    // A NaN (a broken float source) would be undefined as an integer; it becomes silence.
    const double clamped = z != z ? 0.0 : std::min(std::max(z, -32768.0), 32767.0);
    // The floor by truncation, corrected below zero: std::floor is a library call on baseline
    // x86-64. The correction is a subtraction, not a branch: whether a sample lies below zero is
    // a coin toss the processor cannot predict, and its misses were most of the dither's cost.
    int step = static_cast<int>(clamped);
    step -= static_cast<int>(static_cast<double>(step) > clamped);
    out[i] = static_cast<std::int16_t>(step);
  }
  state_ = generator;
}

void DitherSeed::add_bytes(const unsigned char* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    hash_ ^= bytes[i];
    hash_ *= 0x100000001B3u;
  }
  hash_ ^= 0xFF;  // a field separator, so "ab"+"c" and "a"+"bc" differ
  hash_ *= 0x100000001B3u;
}

DitherSeed& DitherSeed::add(std::string_view text) {
  add_bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return *this;
}

DitherSeed& DitherSeed::add(std::int64_t number) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(number) >> (8 * i));
  add_bytes(bytes, sizeof bytes);
  return *this;
}

DitherSeed& DitherSeed::add(double number) {
  return add(static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(number)));
}

SampleEncoding encoding_for_source(int source_subtype) {
  return source_subtype == SF_FORMAT_PCM_16 ? SampleEncoding::dithered_pcm16
                                            : SampleEncoding::float32;
}

void write_gained(SoundReader& reader, const GainStage& stage, SampleEncoding encoding,
                  std::uint64_t dither_seed, SoundWriter& writer) {
  std::vector<float> block;
  std::vector<double> gained;
  std::vector<float> as_float;
  std::vector<std::int16_t> as_pcm16;
  TpdfDither dither(dither_seed);
  std::int64_t position = 0;  // a fresh reader starts at the first frame
  while (const std::int64_t frames = reader.read(block)) {
    gained.resize(block.size());
    stage.apply(block, gained, position);
    if (encoding == SampleEncoding::dithered_pcm16) {
      as_pcm16.resize(gained.size());
      dither.apply(gained, as_pcm16);
      stage.removal().keep_silence(std::span<std::int16_t>(as_pcm16), stage.channels(), position);
      writer.write(as_pcm16);
    } else {
      as_float.resize(gained.size());
      for (std::size_t i = 0; i < gained.size(); ++i) as_float[i] = static_cast<float>(gained[i]);
      writer.write(as_float);
    }
    position += frames;
  }
}

}  // namespace corvala
