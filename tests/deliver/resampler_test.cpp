// The CD resampler measured on its own output, before any dither.
#include "deliver/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace corvala {
namespace {

// Samples are interleaved, and the phase depends on the frame index alone, so all sounding
// channels are identical. The default silent_channel of -1 matches no channel.
std::vector<float> sine(int rate_hz, double frequency_hz, double amplitude, std::size_t frames,
                        int channels = 1, int silent_channel = -1) {
  std::vector<float> samples(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      samples[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
          c == silent_channel
              ? 0.0F
              : static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency_hz *
                                                        static_cast<double>(i) / rate_hz));
  return samples;
}

// Drives the resampler as a stream: process adds to the same output vector block after block, and
// flush then delivers what the filter still holds. Without the flush the end of the signal would
// be missing.
std::vector<float> resample_whole(const std::vector<float>& in, int from_hz, int to_hz,
                                  int channels, std::size_t block_frames, int threads = 1) {
  Resampler resampler(from_hz, to_hz, channels, threads);
  std::vector<float> out;
  // Counted in samples as a multiple of the channel count, so a block never splits a frame; the
  // last block may be shorter.
  const std::size_t block = block_frames * static_cast<std::size_t>(channels);
  for (std::size_t start = 0; start < in.size(); start += block) {
    const std::size_t count = std::min(block, in.size() - start);
    resampler.process(std::span<const float>(in.data() + start, count), out);
  }
  resampler.flush(out);
  return out;
}

// RMS in dB relative to full scale of one channel over [start, start + frames).
double rms_db(const std::vector<float>& samples, int channels, int channel, std::size_t start,
              std::size_t frames) {
  double sum = 0.0;
  for (std::size_t i = start; i < start + frames; ++i) {
    const double v =
        samples[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(channel)];
    sum += v * v;
  }
  // The factor is 10 because the sum holds squares. A sine of amplitude 0.5 has a mean square of
  // 0.125, which gives about -9.03 dB.
  return 10.0 * std::log10(sum / static_cast<double>(frames));
}

constexpr double kSineRmsDbAtHalfScale = -9.030899869919435;  // 20 log10(0.5 / sqrt 2)

TEST(Resampler, KeepsThePassbandLevel) {
  // 3 s of 1 kHz at 96 kHz; the window of exactly 1000 periods at 44.1 kHz sits away from the ends.
  const auto in = sine(96000, 1000.0, 0.5, 3 * 96000);
  const auto out = resample_whole(in, 96000, 44100, 1, 65536);
  // Three seconds come to about 132300 frames. This bound of 110250 keeps the window, which ends
  // at frame 66150, inside the output, since rms_db does no range check.
  ASSERT_GE(out.size(), 2 * 44100U + 22050U);
  EXPECT_NEAR(rms_db(out, 1, 0, 22050, 44100), kSineRmsDbAtHalfScale, 0.01);
}

// 30 kHz is above the new limit of 22.05 kHz. Without the low-pass filter it would fold down to
// 14.1 kHz and show up in the window at almost its full level.
TEST(Resampler, RemovesWhatLiesAboveTheNewNyquist) {
  const auto in = sine(96000, 30000.0, 0.5, 3 * 96000);
  const auto out = resample_whole(in, 96000, 44100, 1, 65536);
  EXPECT_LT(rms_db(out, 1, 0, 22050, 44100) - kSineRmsDbAtHalfScale, -120.0);
}

TEST(Resampler, LengthFollowsTheRatioAndChannelsStayApart) {
  struct Case {
    int from_hz;
    std::size_t frames;
  };
  for (const Case c :
       {Case{96000, 96000 * 2 + 17}, Case{48000, 48000}, Case{88200, 1000}, Case{22050, 5000}}) {
    const auto in = sine(c.from_hz, 1000.0, 0.5, c.frames, 2, 1);
    const auto out = resample_whole(in, c.from_hz, 44100, 2, 4096);
    // For 192017 frames at 96 kHz this is about 88207.8, so the result may be off by one frame
    // because the ratio rarely gives a whole number.
    const double expected = static_cast<double>(c.frames) * 44100.0 / c.from_hz;
    ASSERT_EQ(out.size() % 2, 0U);
    EXPECT_NEAR(static_cast<double>(out.size() / 2), expected, 1.0) << c.from_hz;
    double silent_peak = 0.0;
    // Odd indexes are the second channel, the one sine() left at zero. The peak must be exactly 0,
    // as even a tiny leak means the channels are mixed.
    for (std::size_t i = 1; i < out.size(); i += 2)
      silent_peak = std::max(silent_peak, std::fabs(double{out[i]}));
    EXPECT_EQ(silent_peak, 0.0) << "the silent channel picked up its neighbour at " << c.from_hz;
  }
}

TEST(Resampler, StreamedBlocksAndThreadsEqualOneCall) {
  const auto in = sine(96000, 997.0, 0.7, 96000 + 333, 2);
  // A block of in.size() frames is longer than the input, so everything goes through in one
  // process call.
  const auto whole = resample_whole(in, 96000, 44100, 2, in.size());
  // Equality is exact, float for float: neither block edges, down to one frame at a time, nor a
  // second thread may change a rounding.
  for (const std::size_t block : {std::size_t{1}, std::size_t{1000}, std::size_t{65536}}) {
    EXPECT_EQ(resample_whole(in, 96000, 44100, 2, block), whole) << block;
    EXPECT_EQ(resample_whole(in, 96000, 44100, 2, block, 2), whole) << block << ", 2 threads";
  }
}

TEST(Resampler, OutputIsAlignedWithTheInput) {
  // A click a quarter of the way in comes out a quarter of the way in: the filter delay is gone.
  std::vector<float> in(96000, 0.0F);
  in[24000] = 1.0F;
  const auto out = resample_whole(in, 96000, 44100, 1, 8192);
  std::size_t loudest = 0;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (std::fabs(out[i]) > std::fabs(out[loudest])) loudest = i;
  // The expected position is 24000 * 44100 / 96000 = 11025. An uncompensated filter delay would
  // move the loudest sample later.
  EXPECT_NEAR(static_cast<double>(loudest), 24000.0 * 44100.0 / 96000.0, 1.0);
}

}  // namespace
}  // namespace corvala
