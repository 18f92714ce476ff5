#include "unify/gain_stage.h"

#include "platform/sound_file.h"

#include <cmath>
#include <random>
#include <vector>

namespace corvala {

double dc_mean_of(SoundReader& reader) {
  std::vector<float> block;
  double sum = 0.0;
  std::int64_t count = 0;
  while (reader.read(block) > 0) {
    for (const float sample : block) sum += sample;
    count += static_cast<std::int64_t>(block.size());
  }
  reader.rewind();
  return count > 0 ? sum / static_cast<double>(count) : 0.0;
}

GainStage::GainStage(double dc_mean, double gain_db)
    : dc_mean_(dc_mean), linear_gain_(std::pow(10.0, gain_db / 20.0)) {}

void GainStage::apply(std::span<const float> in, std::span<double> out) const {
  for (std::size_t i = 0; i < in.size(); ++i)
    out[i] = (static_cast<double>(in[i]) - dc_mean_) * linear_gain_;
}

double triangular_draw() {
  // One generator per thread: draws from several workers never share state, so no lock is needed,
  // and each is seeded by the system so the noise differs from run to run.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  thread_local std::uniform_real_distribution<double> uniform(0.0, 1.0);
  return uniform(generator) + uniform(generator) - 1.0;
}

void apply_triangular_dither(std::span<const double> in, std::span<std::int16_t> out) {
  constexpr double kStep = 3.0517578125e-05;  // 2^-15: one 16-bit step at full scale 1.0
  for (std::size_t i = 0; i < in.size(); ++i) {
    const double z = (in[i] + triangular_draw() * kStep) * 32767.0;
    const double truncated = std::trunc(z);
    out[i] = static_cast<std::int16_t>(truncated > 32767.0 ? 32767.0
                                       : truncated < -32768.0 ? -32768.0
                                                              : truncated);
  }
}

}  // namespace corvala
