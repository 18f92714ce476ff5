#include "unify/gain_stage.h"
#include "platform/sound_file.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <map>

namespace corvala::testing {
namespace {

struct GainCase {
  const char* name;
  int channels;
  std::vector<float> in;  // interleaved
  double gain_db;
  std::vector<double> expected;
};

// The DC mean is one value over every channel; the whole file is one block here.
TEST(GainStage, RemovesOneCommonDcValueAndAppliesTheGain) {
  const double minus_6db = std::pow(10.0, -0.3);
  const std::vector<GainCase> cases{
      {"opposite channel offsets cancel",
       2,
       {0.1f, -0.1f, 0.1f, -0.1f},
       0.0,
       {0.1f, -0.1f, 0.1f, -0.1f}},
      {"constant mono becomes silence", 1, {0.25f, 0.25f, 0.25f}, 6.0, {0.0, 0.0, 0.0}},
      {"0 dB still removes DC", 1, {0.5f, 0.25f}, 0.0, {0.125, -0.125}},
      {"-6 dB", 1, {0.5f, -0.5f}, -6.0, {0.5 * minus_6db, -0.5 * minus_6db}},
      {"stereo mean over both channels",
       2,
       {0.5f, 0.0f, 0.25f, 0.25f},
       0.0,
       {0.25, -0.25, 0.0, 0.0}},
  };
  for (const GainCase& c : cases) {
    ScratchFolder scratch;
    const std::string path = scratch.file("in.wav");
    write_samples(path, 48000, c.channels, SF_FORMAT_WAV | SF_FORMAT_FLOAT, c.in);
    SoundReader reader(path);
    const GainStage stage(dc_mean_of(reader), c.gain_db);
    std::vector<float> block;
    reader.read(block);
    std::vector<double> out(block.size());
    stage.apply(block, out);
    ASSERT_EQ(out.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < out.size(); ++i)
      EXPECT_NEAR(out[i], c.expected[i], 1e-12) << c.name;
  }
  EXPECT_NEAR(GainStage(0.0, -6.0).linear_gain(), 0.501187, 1e-6);
}

// A file of several blocks streams to the same samples as the whole buffer worked at once.
TEST(GainStage, StreamedFileEqualsWholeBufferArithmetic) {
  ScratchFolder scratch;
  const std::string in_path = scratch.file("in.wav");
  const std::string out_path = scratch.file("out.wav");
  const std::int64_t frames = 2 * kBlockFrames + 1234;
  std::vector<float> samples;
  for (std::int64_t i = 0; i < frames; ++i) {
    samples.push_back(static_cast<float>(0.05 + 0.4 * std::sin(i * 0.01)));
    samples.push_back(static_cast<float>(-0.02 + 0.3 * std::cos(i * 0.003)));
  }
  write_samples(in_path, 48000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, samples);

  {
    SoundReader reader(in_path);
    const GainStage stage(dc_mean_of(reader), 3.5);
    SoundWriter writer(out_path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2);
    write_gained(reader, stage, SampleEncoding::float32, writer);
    writer.close();
  }

  double sum = 0.0;
  for (const float s : samples) sum += s;
  const double mean = sum / static_cast<double>(samples.size());
  const double gain = std::pow(10.0, 3.5 / 20.0);
  const std::vector<float> streamed = read_samples(out_path);
  ASSERT_EQ(streamed.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i)
    ASSERT_NEAR(streamed[i], static_cast<float>((samples[i] - mean) * gain), 1e-6) << i;
}

TEST(GainStage, EncodingFollowsTheSourceSubtype) {
  EXPECT_EQ(encoding_for_source(SF_FORMAT_PCM_16), SampleEncoding::dithered_pcm16);
  for (const int subtype :
       {SF_FORMAT_PCM_24, SF_FORMAT_PCM_32, SF_FORMAT_FLOAT, SF_FORMAT_DOUBLE, SF_FORMAT_PCM_U8})
    EXPECT_EQ(encoding_for_source(subtype), SampleEncoding::float32) << subtype;
}

std::map<int, int> dither_counts(double value, std::size_t count) {
  const std::vector<double> in(count, value);
  std::vector<std::int16_t> out(count);
  apply_triangular_dither(in, out);
  std::map<int, int> counts;
  for (const std::int16_t s : out) ++counts[s];
  return counts;
}

// Tolerances are six binomial standard deviations: a spurious failure is rarer than one in 10^7
// runs, while a wrong distribution (uniform, wrong scale, rounding) misses by far more.
void expect_share(int observed, std::size_t total, double probability, const std::string& what) {
  const double n = static_cast<double>(total);
  const double sigma = std::sqrt(n * probability * (1.0 - probability));
  EXPECT_NEAR(observed, n * probability, 6.0 * sigma) << what;
}

TEST(Dither, HalfScaleLandsOnThreeNeighbouringStepsInTriangularShares) {
  const std::size_t total = 200000;
  const std::map<int, int> counts = dither_counts(0.5, total);
  // 0.5 x 32767 = 16383.5; the noise moves it by just under one step either way.
  ASSERT_EQ(counts.size(), 3u);
  ASSERT_TRUE(counts.contains(16382) && counts.contains(16383) && counts.contains(16384));
  // The outer steps need |d| > 32768/65534, a tail of (1 - 0.500015)^2 / 2 each.
  const double tail = std::pow(1.0 - 32768.0 / 65534.0, 2) / 2.0;
  expect_share(counts.at(16382), total, tail, "16382");
  expect_share(counts.at(16384), total, tail, "16384");
  expect_share(counts.at(16383), total, 1.0 - 2.0 * tail, "16383");
}

TEST(Dither, ZerosStayZerosAndFullScaleClampsInsteadOfWrapping) {
  EXPECT_EQ(dither_counts(0.0, 100000), (std::map<int, int>{{0, 100000}}));
  for (const auto& [value, allowed] : std::vector<std::pair<double, std::vector<int>>>{
           {1.0, {32766, 32767}},
           {-1.0, {-32767, -32766}},
           {1.5, {32767}},
           {-1.5, {-32768}},
           {std::nan(""), {0}},
       })
    for (const auto& [sample, count] : dither_counts(value, 10000))
      EXPECT_NE(std::find(allowed.begin(), allowed.end(), sample), allowed.end())
          << value << " gave " << sample;
}

TEST(Dither, DrawsFollowTheTriangularDensity) {
  const std::size_t total = 400000;
  constexpr int kBins = 20;
  std::vector<int> bins(kBins, 0);
  for (std::size_t i = 0; i < total; ++i) {
    const double d = triangular_draw();
    ASSERT_TRUE(d > -1.0 && d < 1.0) << d;
    ++bins[static_cast<std::size_t>(
        std::min(kBins - 1, static_cast<int>((d + 1.0) / 2.0 * kBins)))];
  }
  const auto cdf = [](double x) {
    return x < 0 ? (x + 1) * (x + 1) / 2 : 1 - (1 - x) * (1 - x) / 2;
  };
  for (int b = 0; b < kBins; ++b) {
    const double low = -1.0 + 2.0 * b / kBins;
    const double high = -1.0 + 2.0 * (b + 1) / kBins;
    expect_share(bins[static_cast<std::size_t>(b)], total, cdf(high) - cdf(low),
                 "bin " + std::to_string(b));
  }
}

}  // namespace
}  // namespace corvala::testing
