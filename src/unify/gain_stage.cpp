#include "unify/gain_stage.h"

#include "platform/sound_file.h"

#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace corvala {

void DcMean::add(std::span<const float> block) {
  double block_sum = 0.0;
  for (const float sample : block) block_sum += sample;
  sum_ += block_sum;
  count_ += static_cast<std::int64_t>(block.size());
}

double DcMean::value() const { return count_ > 0 ? sum_ / static_cast<double>(count_) : 0.0; }

double dc_mean_of(SoundReader& reader) {
  std::vector<float> block;
  DcMean mean;
  while (reader.read(block) > 0) mean.add(block);
  reader.rewind();
  return mean.value();
}

GainStage::GainStage(double dc_mean, double gain_db)
    : dc_mean_(dc_mean), linear_gain_(std::pow(10.0, gain_db / 20.0)) {}

void GainStage::apply(std::span<const float> in, std::span<double> out) const {
  for (std::size_t i = 0; i < in.size(); ++i)
    out[i] = (static_cast<double>(in[i]) - dc_mean_) * linear_gain_;
}

namespace {

// xoshiro256+: fast enough to draw two numbers for every sample of a CD copy without being the
// slowest part of it, and good in its high bits, which are the ones turned into doubles.
class NoiseSource {
 public:
  NoiseSource() {
    std::random_device seed;
    std::uint64_t mix = (static_cast<std::uint64_t>(seed()) << 32) ^ seed();
    for (std::uint64_t& word : state_) {  // SplitMix64 spreads the seed over the whole state
      mix += 0x9E3779B97F4A7C15u;
      std::uint64_t z = mix;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
      word = z ^ (z >> 31);
    }
  }

  // Uniform on [0, 1) with 53 bits.
  double uniform() {
    const std::uint64_t result = state_[0] + state_[3];
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = (state_[3] << 45) | (state_[3] >> 19);
    return static_cast<double>(result >> 11) * 0x1.0p-53;
  }

  double triangular() { return uniform() + uniform() - 1.0; }

 private:
  std::uint64_t state_[4];
};

// One generator per thread: workers never share state, so no lock is needed, and each is seeded by
// the system so the noise differs from run to run.
NoiseSource& thread_noise() {
  thread_local NoiseSource noise;
  return noise;
}

}  // namespace

double triangular_draw() { return thread_noise().triangular(); }

void apply_triangular_dither(std::span<const double> in, std::span<std::int16_t> out) {
  constexpr double kStep = 3.0517578125e-05;  // 2^-15: one 16-bit step at full scale 1.0
  NoiseSource& noise = thread_noise();
  for (std::size_t i = 0; i < in.size(); ++i) {
    const double z = std::trunc((in[i] + noise.triangular() * kStep) * 32767.0);
    // Clamped rather than wrapped: a sample just over full scale must not flip to the other sign.
    // A NaN (a broken float source) would be undefined as an integer; it becomes silence.
    const double clamped = std::isnan(z)  ? 0.0
                           : z > 32767.0  ? 32767.0
                           : z < -32768.0 ? -32768.0
                                          : z;
    out[i] = static_cast<std::int16_t>(clamped);
  }
}

SampleEncoding encoding_for_source(int source_subtype) {
  return source_subtype == SF_FORMAT_PCM_16 ? SampleEncoding::dithered_pcm16
                                            : SampleEncoding::float32;
}

void write_gained(SoundReader& reader, const GainStage& stage, SampleEncoding encoding,
                  SoundWriter& writer) {
  std::vector<float> block;
  std::vector<double> gained;
  std::vector<float> as_float;
  std::vector<std::int16_t> as_pcm16;
  while (reader.read(block) > 0) {
    gained.resize(block.size());
    stage.apply(block, gained);
    if (encoding == SampleEncoding::dithered_pcm16) {
      as_pcm16.resize(gained.size());
      apply_triangular_dither(gained, as_pcm16);
      writer.write(as_pcm16);
    } else {
      as_float.resize(gained.size());
      for (std::size_t i = 0; i < gained.size(); ++i) as_float[i] = static_cast<float>(gained[i]);
      writer.write(as_float);
    }
  }
}

}  // namespace corvala
