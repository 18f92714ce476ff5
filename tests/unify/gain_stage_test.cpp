#include "unify/gain_stage.h"
#include "platform/sound_file.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <map>
#include <memory>
#include <numbers>

namespace corvala::testing {
namespace {

struct GainCase {
  const char* name;
  int channels;
  std::vector<float> in;  // interleaved
  std::vector<double> offsets;
  DigitalSilence silence;
  double gain_db;
  std::vector<double> expected;
};

// Each channel loses the offset given for it, and digital silence stays exact zeros whatever is
// removed around it; the whole file is one block here.
TEST(GainStage, RemovesEachChannelsOffsetAndKeepsDigitalSilence) {
  const double minus_6db = std::pow(10.0, -0.3);
  const std::vector<GainCase> cases{
      {"opposite channel offsets both go", 2, {0.1f, -0.1f, 0.1f, -0.1f}, {0.1, -0.1}, {}, 0.0,
       {0.0, 0.0, 0.0, 0.0}},
      {"constant mono becomes silence", 1, {0.25f, 0.25f, 0.25f}, {0.25}, {}, 6.0, {0.0, 0.0, 0.0}},
      {"no offset: the mean of the music stays", 1, {0.5f, 0.25f}, {}, {}, 0.0, {0.5, 0.25}},
      {"-6 dB", 1, {0.5f, -0.5f}, {0.0}, {}, -6.0, {0.5 * minus_6db, -0.5 * minus_6db}},
      {"one channel's offset stays in that channel", 2,
       {0.51f, 0.5f, -0.49f, -0.5f, 0.51f, 0.25f, -0.49f, -0.25f}, {0.01, 0.0}, {}, 0.0,
       {0.5, 0.5, -0.5, -0.5, 0.5, 0.25, -0.5, -0.25}},
      // Zeros before the sound, in the left channel only: no plateau of the offset there.
      {"digital silence is not moved by the offset", 2,
       {0.0f, 0.0f, 0.0f, 0.01f, 0.2f, 0.01f, -0.2f, 0.01f}, {0.01, 0.01}, {{{0, 2}}, {}}, 0.0,
       {0.0, -0.01, 0.0, 0.0, 0.19, 0.0, -0.21, 0.0}},
  };
  for (const GainCase& c : cases) {
    const GainStage stage(
        DcRemoval{c.offsets, std::make_shared<const DigitalSilence>(c.silence)}, c.channels,
        c.gain_db);
    std::vector<double> out(c.in.size());
    stage.apply(c.in, out);
    ASSERT_EQ(out.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < out.size(); ++i)
      EXPECT_NEAR(out[i], c.expected[i], 1e-7) << c.name << " sample " << i;
  }
  EXPECT_NEAR(GainStage({}, 1, -6.0).linear_gain(), 0.501187, 1e-6);
}

// A file of several blocks streams to the same samples as the whole buffer worked at once, the
// digital silence across a block's edge included; a 16-bit file is dithered everywhere but there.
TEST(GainStage, StreamedFileEqualsWholeBufferArithmetic) {
  ScratchFolder scratch;
  const std::int64_t frames = 2 * kBlockFrames + 1234;
  const FrameRange gap{kBlockFrames - 300, kBlockFrames + 500};
  std::vector<float> samples;
  for (std::int64_t i = 0; i < frames; ++i) {
    const bool silent = i >= gap.first && i < gap.last;
    samples.push_back(silent ? 0.0f : static_cast<float>(0.05 + 0.4 * std::sin(static_cast<double>(i) * 0.01)));
    samples.push_back(static_cast<float>(-0.02 + 0.3 * std::cos(static_cast<double>(i) * 0.003)));
  }
  const DcRemoval removal{{0.05, -0.02}, std::make_shared<const DigitalSilence>(DigitalSilence{{gap}, {}})};
  const double gain = std::pow(10.0, 3.5 / 20.0);
  for (const int subtype : {SF_FORMAT_FLOAT, SF_FORMAT_PCM_16}) {
    SCOPED_TRACE(subtype);
    const std::string in_path = scratch.file("in.wav");
    const std::string out_path = scratch.file("out.wav");
    write_samples(in_path, 48000, 2, SF_FORMAT_WAV | subtype, samples);
    const std::vector<float> written = read_samples(in_path);
    {
      SoundReader reader(in_path);
      const GainStage stage(removal, 2, 3.5);
      SoundWriter writer(out_path, SF_FORMAT_WAV | subtype, 48000, 2);
      write_gained(reader, stage, encoding_for_source(subtype), 7, writer);
      writer.close();
    }
    const std::vector<float> streamed = read_samples(out_path);
    ASSERT_EQ(streamed.size(), samples.size());
    // The dither adds at most one 16-bit step and a half (its noise and the rounding).
    const double tolerance = subtype == SF_FORMAT_PCM_16 ? 1.5 / 32768 : 1e-6;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const auto frame = static_cast<std::int64_t>(i / 2);
      if (i % 2 == 0 && frame >= gap.first && frame < gap.last) {
        ASSERT_EQ(streamed[i], 0.0f) << "frame " << frame;
        continue;
      }
      ASSERT_NEAR(streamed[i], (written[i] - removal.offsets[i % 2]) * gain, tolerance) << i;
    }
  }
}

TEST(GainStage, EncodingFollowsTheSourceSubtype) {
  EXPECT_EQ(encoding_for_source(SF_FORMAT_PCM_16), SampleEncoding::dithered_pcm16);
  for (const int subtype :
       {SF_FORMAT_PCM_24, SF_FORMAT_PCM_32, SF_FORMAT_FLOAT, SF_FORMAT_DOUBLE, SF_FORMAT_PCM_U8})
    EXPECT_EQ(encoding_for_source(subtype), SampleEncoding::float32) << subtype;
}

std::map<int, int> dither_counts(double value, std::size_t count, std::uint64_t seed = 1) {
  const std::vector<double> in(count, value);
  std::vector<std::int16_t> out(count);
  TpdfDither(seed).apply(in, out);
  std::map<int, int> counts;
  for (const std::int16_t s : out) ++counts[s];
  return counts;
}

// Tolerances are six binomial standard deviations: a spurious failure is rarer than one in 10^7
// runs, while a wrong distribution (uniform, wrong scale, truncation) misses by far more.
void expect_share(int observed, std::size_t total, double probability, const std::string& what) {
  const double n = static_cast<double>(total);
  const double sigma = std::sqrt(n * probability * (1.0 - probability));
  EXPECT_NEAR(observed, n * probability, 6.0 * sigma) << what;
}

TEST(Dither, HalfScaleLandsOnThreeNeighbouringStepsInTriangularShares) {
  const std::size_t total = 200000;
  const std::map<int, int> counts = dither_counts(0.5, total);
  // 0.5 is step 16384 exactly; the noise takes it half a step or more either way with a share
  // of (1 - 0.5)^2 / 2 on each side.
  ASSERT_EQ(counts.size(), 3u);
  ASSERT_TRUE(counts.contains(16383) && counts.contains(16384) && counts.contains(16385));
  expect_share(counts.at(16383), total, 0.125, "16383");
  expect_share(counts.at(16385), total, 0.125, "16385");
  expect_share(counts.at(16384), total, 0.75, "16384");
}

TEST(Dither, ZerosStayZerosAndFullScaleClampsInsteadOfWrapping) {
  EXPECT_EQ(dither_counts(0.0, 100000).size(), 3u);  // the noise is there around silence too
  for (const auto& [value, allowed] : std::vector<std::pair<double, std::vector<int>>>{
           {1.0, {32767}},
           {-1.0, {-32768, -32767}},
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
  TpdfDither dither(7);
  for (std::size_t i = 0; i < total; ++i) {
    const double d = dither.draw();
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

// Amplitude of the component at `cycles` whole periods over the signal (one DFT bin).
double amplitude_at(const std::vector<double>& signal, double cycles) {
  double re = 0.0, im = 0.0;
  const auto n = static_cast<double>(signal.size());
  for (std::size_t i = 0; i < signal.size(); ++i) {
    const double phase = 2.0 * std::numbers::pi * cycles * static_cast<double>(i) / n;
    re += signal[i] * std::cos(phase);
    im += signal[i] * std::sin(phase);
  }
  return 2.0 * std::hypot(re, im) / n;
}

double db(double value) { return 20.0 * std::log10(value); }

// Ideal TPDF dither of one step followed by rounding leaves an error of the noise (variance 1/6
// step^2) plus the rounding (1/12): half a step RMS, -96.33 dBFS at 2^-15 per step, white and
// independent of the signal. A tone at -83.5 dBFS (2.2 steps) must come out at its level and
// without the harmonics that truncation or undithered rounding would give it.
TEST(Dither, ErrorIsIdealTpdfWhiteUnbiasedAndFreeOfHarmonics) {
  constexpr int kRate = 48000;
  constexpr std::size_t kSamples = 4 * kRate;
  constexpr double kToneHz = 1000.0;
  const double amplitude = std::pow(10.0, -83.5 / 20.0);
  std::vector<double> tone(kSamples);
  for (std::size_t i = 0; i < kSamples; ++i)
    tone[i] = amplitude * std::sin(2.0 * std::numbers::pi * kToneHz * static_cast<double>(i) / kRate);
  std::vector<std::int16_t> out(kSamples);
  TpdfDither(2024).apply(tone, out);

  std::vector<double> delivered(kSamples), error(kSamples);
  double sum = 0.0, squares = 0.0;
  for (std::size_t i = 0; i < kSamples; ++i) {
    delivered[i] = out[i] / 32768.0;
    error[i] = delivered[i] - tone[i];
    sum += error[i];
    squares += error[i] * error[i];
  }
  const double n = static_cast<double>(kSamples);
  const double rms = std::sqrt(squares / n);
  EXPECT_NEAR(db(rms), db(std::pow(2.0, -16.0)), 0.05);  // -96.33 dBFS
  EXPECT_NEAR(sum / n, 0.0, 5.0 * rms / std::sqrt(n));    // no bias
  // White: no correlation between neighbouring errors.
  for (std::size_t lag = 1; lag <= 8; ++lag) {
    double product = 0.0;
    for (std::size_t i = lag; i < kSamples; ++i) product += error[i] * error[i - lag];
    EXPECT_NEAR(product / squares, 0.0, 0.02) << "lag " << lag;
  }
  // The tone at its level, and nothing at its odd harmonics above the noise of one DFT bin
  // (-146 dBFS here; truncation puts the third harmonic near -108).
  const double cycles = kToneHz * static_cast<double>(kSamples) / kRate;
  EXPECT_NEAR(db(amplitude_at(delivered, cycles)), -83.5, 0.1);
  EXPECT_LT(db(amplitude_at(delivered, 3 * cycles)), -130.0);
  EXPECT_LT(db(amplitude_at(delivered, 5 * cycles)), -130.0);
}

TEST(Dither, TheSameSeedGivesTheSameNoiseAndBlocksDoNotChangeIt) {
  std::vector<double> signal(10000);
  for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = 0.3 * std::sin(0.01 * static_cast<double>(i));
  std::vector<std::int16_t> whole(signal.size()), blocks(signal.size()), other(signal.size());
  TpdfDither(42).apply(signal, whole);
  TpdfDither streamed(42);
  for (std::size_t start = 0; start < signal.size(); start += 777) {
    const std::size_t count = std::min<std::size_t>(777, signal.size() - start);
    streamed.apply(std::span(signal).subspan(start, count), std::span(blocks).subspan(start, count));
  }
  TpdfDither(43).apply(signal, other);
  EXPECT_EQ(whole, blocks);
  EXPECT_NE(whole, other);
  EXPECT_EQ(DitherSeed().add("a.wav").add(std::int64_t{5}).value(),
            DitherSeed().add("a.wav").add(std::int64_t{5}).value());
  EXPECT_NE(DitherSeed().add("a.wav").add(std::int64_t{5}).value(),
            DitherSeed().add("a.wav").add(std::int64_t{6}).value());
  EXPECT_NE(DitherSeed().add("ab").add("c").value(), DitherSeed().add("a").add("bc").value());
}

}  // namespace
}  // namespace corvala::testing
