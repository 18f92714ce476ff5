// The silence rule: frame grid, frame RMS, minimum-run filter and trim points, on buffers in
// memory and streamed in blocks of any size.
#include "platform/sound_file.h"
#include "support/fixtures.h"
#include "trim/silence_detection.h"
#include "trim/silence_trimmer.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

namespace corvala {
namespace {

constexpr int kRate = 44100;

// One level per stretch, {frames, amplitude}: samples alternate between +amplitude and
// -amplitude, so every frame's RMS is the amplitude and the stream carries no DC.
std::vector<float> stretches(const std::vector<std::pair<std::int64_t, float>>& parts) {
  std::vector<float> samples;
  for (const auto& [frames, amplitude] : parts)
    for (std::int64_t i = 0; i < frames; ++i)
      samples.push_back(samples.size() % 2 == 0 ? amplitude : -amplitude);
  return samples;
}

TEST(FrameGrid, CountsAtCommonRates) {
  struct Row {
    int rate;
    std::int64_t frame, hop, min_01, min_005, head, tail;
  };
  const Row rows[] = {
      {11025, 1102, 551, 2, 1, 4, 20},    {22050, 2205, 1102, 2, 1, 4, 20},
      {44100, 4410, 2205, 2, 1, 4, 20},   {48000, 4800, 2400, 2, 1, 4, 20},
      {88200, 8820, 4410, 2, 1, 4, 20},   {96000, 9600, 4800, 2, 1, 4, 20},
      {192000, 19200, 9600, 2, 1, 4, 20},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rate);
    const FrameGrid grid = FrameGrid::for_rate(row.rate);
    EXPECT_EQ(grid.frame_length, row.frame);
    EXPECT_EQ(grid.hop_length, row.hop);
    EXPECT_EQ(grid.hops_in(0.1, row.rate), row.min_01);
    EXPECT_EQ(grid.hops_in(0.05, row.rate), row.min_005);
    EXPECT_EQ(grid.hops_in(0.2, row.rate), row.head);
    EXPECT_EQ(grid.hops_in(1.0, row.rate), row.tail);
  }
  EXPECT_EQ(FrameGrid::for_rate(kRate).frame_count(617400), 279);
  EXPECT_EQ(FrameGrid::for_rate(kRate).frame_count(4409), 0);
  EXPECT_EQ(FrameGrid::for_rate(kRate).frame_count(4410), 1);
}

TEST(FrameGrid, RatesBelowTwentyHertzHaveNoGrid) {
  const SilenceTrimmer trimmer;
  EXPECT_THROW(trimmer.find_trim_points(ChannelBuffers{stretches({{100, 0.5f}})}, 19),
               std::invalid_argument);
  const TrimPoints points = trimmer.find_trim_points(ChannelBuffers{stretches({{100, 0.5f}})}, 20);
  EXPECT_EQ(points.tail_trim_sample, 100);  // frames of 2 samples, hop 1: sound to the end
}

TEST(TrimPoints, WorkedExamplesAt44100) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::int64_t, float>> parts;
    std::int64_t frames;
    std::int64_t head;
    std::int64_t tail;
  };
  const Row rows[] = {
      {"1 s silence, 10 s sound, 3 s silence",
       {{44100, 0}, {441000, 0.5f}, {132300, 0}},
       279,
       33075,
       526995},
      // A tail to keep that reaches the end of the grid runs on to the last sample.
      {"10 s sound", {{441000, 0.5f}}, 199, 0, 441000},
      {"10 s sound and 1000 samples", {{442000, 0.5f}}, 199, 0, 442000},
      {"10 s sound, 0.5 s silence", {{441000, 0.5f}, {22050, 0}}, 209, 0, 463050},
      {"10 s sound, 0.99 s silence", {{441000, 0.5f}, {43659, 0}}, 218, 0, 484659},
      {"10 s sound, 1.1 s silence: trimmed", {{441000, 0.5f}, {48510, 0}}, 221, 0, 482895},
      {"10 s silence", {{441000, 0}}, 199, 0, 438795},
      {"4000 samples of sound", {{4000, 0.5f}}, 0, 0, 0},
      {"no samples", {}, 0, 0, 0},
  };
  const SilenceTrimmer trimmer(-50.0, 0.1, 0.2, 1.0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ChannelBuffers y{stretches(row.parts)};
    const SilenceFlags flags = trimmer.detect_silence_boundaries(y, kRate);
    EXPECT_EQ(static_cast<std::int64_t>(flags.silent.size()), row.frames);
    EXPECT_EQ(flags.hop_length, 2205);
    const TrimPoints points = trimmer.find_trim_points(y, kRate);
    EXPECT_EQ(points.head_trim_sample, row.head);
    EXPECT_EQ(points.tail_trim_sample, row.tail);
    EXPECT_EQ(points.total_frames, static_cast<std::int64_t>(y[0].size()));
  }
  // The first example's first and last sound frames.
  const SilenceFlags flags = trimmer.detect_silence_boundaries(
      {stretches({{44100, 0}, {441000, 0.5f}, {132300, 0}})}, kRate);
  std::vector<std::size_t> sound;
  for (std::size_t k = 0; k < flags.silent.size(); ++k)
    if (!flags.silent[k]) sound.push_back(k);
  ASSERT_FALSE(sound.empty());
  EXPECT_EQ(sound.front(), 19u);
  EXPECT_EQ(sound.back(), 219u);
}

TEST(FrameRms, ThresholdItselfIsSound) {
  // At 0 dB the threshold is the file's peak: 1 s at +-0.5 sets it, and a second that alternates
  // just under it is silent.
  const SilenceTrimmer trimmer(0.0);
  const std::vector<float> y = stretches({{44100, 0.5f}, {44100, std::nextafter(0.5f, 0.0f)}});
  const std::vector<bool> silent = trimmer.detect_silence_boundaries({y}, kRate).silent;
  ASSERT_EQ(silent.size(), 39u);
  EXPECT_EQ(std::vector<bool>(silent.begin(), silent.begin() + 19), std::vector<bool>(19, false));
  EXPECT_EQ(std::vector<bool>(silent.begin() + 20, silent.end()), std::vector<bool>(19, true));
}

TEST(FrameRms, FollowsTheTracksOwnPeak) {
  // A quiet master: -60 dBFS stretches around a -35 dBFS peak are 25 dB under the peak, sound; the
  // same stretches in a master that peaks at full scale are 60 dB under it, silence.
  const SilenceTrimmer trimmer;
  const float quiet = static_cast<float>(std::pow(10.0, -60.0 / 20.0));
  for (const auto& [peak_db, silent] : {std::pair{-35.0, false}, std::pair{0.0, true}}) {
    SCOPED_TRACE(peak_db);
    const float peak = static_cast<float>(std::pow(10.0, peak_db / 20.0));
    const std::vector<bool> flags =
        trimmer.detect_silence_boundaries({stretches({{44100, quiet}, {44100, peak}})}, kRate)
            .silent;
    EXPECT_EQ(std::vector<bool>(flags.begin(), flags.begin() + 19),
              std::vector<bool>(19, silent));
  }
  // Nothing but digital silence is silent throughout.
  EXPECT_EQ(trimmer.detect_silence_boundaries({std::vector<float>(44100, 0.0f)}, kRate).silent,
            std::vector<bool>(19, true));
}

TEST(FrameRms, EachFrameAboutItsOwnMean) {
  struct Row {
    const char* name;
    ChannelBuffers y;
    bool silent;  // the flags of the first second
  };
  const float dc = 0.004f;  // -48 dBFS: above an absolute -50 dB threshold
  std::vector<float> music = stretches({{44100, 0.0f}, {44100, 0.5f}});
  std::vector<float> on_dc = music;
  for (float& sample : on_dc) sample += dc;
  // 0.002 is 48 dB under the 0.5 peak: sound in its own channel, though its RMS over both
  // channels together would be 51 dB under it.
  const std::vector<float> low = stretches({{44100, 0.002f}, {44100, 0.5f}});
  // Digital silence before music whose mean is far from zero: an offset in the music only, or
  // the asymmetry of its waveform. The file's mean must not make the zeros sound.
  std::vector<float> music_on_dc = music;
  for (std::size_t i = 44100; i < music_on_dc.size(); ++i) music_on_dc[i] -= 0.1f;
  std::vector<float> lopsided = music;
  for (std::size_t i = 44100; i < lopsided.size(); ++i) lopsided[i] = lopsided[i] > 0 ? 0.5f : -0.1f;
  const Row rows[] = {
      {"silence on a DC offset", {on_dc}, true},
      {"DC offset in one channel only", {on_dc, music}, true},
      {"a low stretch beside a silent channel", {std::vector<float>(88200, 0.0f), low}, false},
      {"digital silence before music on an offset", {music, music_on_dc}, true},
      {"digital silence before an asymmetric waveform", {lopsided}, true},
  };
  const SilenceTrimmer trimmer;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<bool> flags = trimmer.detect_silence_boundaries(row.y, kRate).silent;
    ASSERT_EQ(flags.size(), 39u);
    EXPECT_EQ(std::vector<bool>(flags.begin(), flags.begin() + 19),
              std::vector<bool>(19, row.silent));
    EXPECT_EQ(std::vector<bool>(flags.begin() + 20, flags.end()), std::vector<bool>(19, false));
  }
  EXPECT_THROW(trimmer.find_trim_points(
                   ChannelBuffers{std::vector<float>(10), std::vector<float>(9)}, kRate),
               std::invalid_argument);
}

TEST(MinimumRun, LongMinimumKeepsAShortHeadSilence) {
  // 0.3 s of silence is 5 silent frames: a run shorter than 0.5 s (10 frames) is not silence.
  const ChannelBuffers y{stretches({{13230, 0}, {441000, 0.5f}})};
  EXPECT_EQ(SilenceTrimmer(-50.0, 0.5, 0.2, 1.0).find_trim_points(y, kRate).head_trim_sample, 0);
  EXPECT_EQ(SilenceTrimmer(-50.0, 0.1, 0.2, 1.0).find_trim_points(y, kRate).head_trim_sample, 2205);
}

TEST(MinimumRun, RunsAreFoundOnTheUnfilteredFlags) {
  const std::vector<bool> flags{true, false, true, true, false, true, true, true, false, true};
  EXPECT_EQ(drop_short_silences(flags, 3),
            (std::vector<bool>{false, false, false, false, false, true, true, true, false, false}));
  EXPECT_EQ(drop_short_silences(flags, 2),
            (std::vector<bool>{false, false, true, true, false, true, true, true, false, false}));
  EXPECT_EQ(drop_short_silences(flags, 1), flags);
  EXPECT_EQ(drop_short_silences(flags, 0), flags);
}

// The flags straight from their definition, every sum over the whole frame at once: per channel,
// the RMS about the channel's mean over the buffer, against the threshold under the largest
// distance of any sample from its channel's mean.
std::vector<bool> whole_buffer_flags(const std::vector<float>& interleaved, int channels, int rate,
                                     double threshold_db) {
  const FrameGrid grid = FrameGrid::for_rate(rate);
  const auto frames = static_cast<std::int64_t>(interleaved.size()) / channels;
  std::vector<long double> means(static_cast<std::size_t>(channels), 0);
  for (std::int64_t i = 0; i < frames * channels; ++i) means[i % channels] += interleaved[i];
  for (long double& mean : means) mean /= frames;
  long double peak = 0;
  for (std::int64_t i = 0; i < frames * channels; ++i)
    peak = std::max(peak, std::fabs(interleaved[i] - means[i % channels]));
  const long double threshold = std::pow(10.0L, threshold_db / 20.0L) * peak;
  std::vector<bool> silent;
  for (std::int64_t start = 0; start + grid.frame_length <= frames; start += grid.hop_length) {
    bool frame_silent = true;
    for (int c = 0; c < channels; ++c) {
      long double sum = 0;
      for (std::int64_t i = start; i < start + grid.frame_length; ++i) {
        const long double offset = interleaved[i * channels + c] - means[c];
        sum += offset * offset;
      }
      if (std::sqrt(sum / grid.frame_length) >= threshold) frame_silent = false;
    }
    silent.push_back(frame_silent);
  }
  return silent;
}

// Stretches of noise at random levels, by turns well under the loudest and near it, optionally on
// a 24-bit grid.
std::vector<float> random_levels(std::mt19937& random, std::int64_t frames, int channels,
                                 bool pcm24, std::int64_t hop_length) {
  std::uniform_int_distribution<std::int64_t> stretch(1, 6 * hop_length);
  std::uniform_real_distribution<double> quiet_db(-110.0, -70.0), loud_db(-70.0, -25.0);
  std::uniform_real_distribution<double> noise(-1.0, 1.0);
  std::vector<float> samples;
  for (bool loud = false; static_cast<std::int64_t>(samples.size()) < frames * channels;
       loud = !loud) {
    const double level_db = loud ? loud_db(random) : quiet_db(random);
    const double amplitude = std::pow(10.0, level_db / 20.0) * std::sqrt(3.0);
    for (std::int64_t i = stretch(random) * channels; i > 0; --i) {
      double value = amplitude * noise(random);
      if (pcm24) value = std::round(value * 8388608.0) / 8388608.0;
      samples.push_back(static_cast<float>(value));
    }
  }
  samples.resize(static_cast<std::size_t>(frames * channels));
  return samples;
}

TEST(SilenceScan, BlocksOfAnySizeGiveTheWholeBufferFlags) {
  struct Row {
    int rate;
    int channels;
    bool pcm24;
  };
  std::mt19937 random(20240607);
  for (const Row row : {Row{44100, 1, false}, Row{22050, 2, true}, Row{11025, 3, false},
                        Row{48000, 2, false}, Row{96000, 1, true}}) {
    const FrameGrid grid = FrameGrid::for_rate(row.rate);
    const std::int64_t frames = 40 * grid.hop_length + 7;
    const std::vector<float> samples =
        random_levels(random, frames, row.channels, row.pcm24, grid.hop_length);
    const std::vector<bool> expected = whole_buffer_flags(samples, row.channels, row.rate, -50.0);
    ASSERT_EQ(static_cast<std::int64_t>(expected.size()), grid.frame_count(frames));
    // Both kinds of frame must be present, or the comparison proves little.
    ASSERT_NE(std::count(expected.begin(), expected.end(), true), 0);
    ASSERT_NE(std::count(expected.begin(), expected.end(), false), 0);
    for (const std::int64_t block : {std::int64_t{1}, std::int64_t{997}, grid.hop_length - 1,
                                     grid.hop_length, grid.frame_length + 1, frames}) {
      SCOPED_TRACE(::testing::Message()
                   << row.rate << " Hz, " << row.channels << " ch, block " << block);
      SilenceScan scan(-50.0, row.rate, row.channels);
      for (std::int64_t start = 0; start < frames; start += block)
        scan.feed(samples.data() + start * row.channels, std::min(block, frames - start));
      EXPECT_EQ(scan.frames_seen(), frames);
      EXPECT_EQ(scan.silent(), expected);
    }
  }
}

TEST(SilenceScan, OneLoudSampleIsSoundInEveryFrameThatCoversIt) {
  // At 22050 Hz a frame is 2205 samples, two hops of 1102 and one sample more: that last sample
  // lies in the chunk after the frame's own two and must still count.
  const SilenceTrimmer trimmer(-50.0, 0.0, 0.2, 1.0);
  for (const int rate : {22050, 44100, 11025}) {
    const FrameGrid grid = FrameGrid::for_rate(rate);
    const std::int64_t hop = grid.hop_length;
    for (const std::int64_t at : {std::int64_t{0}, hop - 1, hop, 2 * hop - 1, 2 * hop,
                                  grid.frame_length - 1, 5 * hop + 3}) {
      SCOPED_TRACE(::testing::Message() << rate << " Hz, sample " << at);
      std::vector<float> samples(static_cast<std::size_t>(10 * hop), 0.0f);
      samples[static_cast<std::size_t>(at)] = 0.5f;
      std::vector<bool> covered;
      for (std::int64_t k = 0; k < grid.frame_count(10 * hop); ++k)
        covered.push_back(!(k * hop <= at && at < k * hop + grid.frame_length));
      EXPECT_EQ(trimmer.detect_silence_boundaries({samples}, rate).silent, covered);
    }
  }
}

TEST(SilenceScan, FileStreamGivesTheBufferTrimPoints) {
  // Longer than one read block, so the file pass really crosses block boundaries.
  testing::ScratchFolder folder;
  std::mt19937 random(7);
  const std::int64_t frames = 3 * kBlockFrames + 123;
  std::vector<float> samples(static_cast<std::size_t>(frames * 2), 0.0f);
  const std::vector<float> middle = random_levels(random, frames / 2, 2, false, 2400);
  std::copy(middle.begin(), middle.end(), samples.begin() + frames / 4 * 2);
  const std::string path = folder.file("noise.wav");
  testing::write_samples(path, 48000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, samples);

  ChannelBuffers y(2);
  for (std::int64_t i = 0; i < frames; ++i)
    for (int c = 0; c < 2; ++c) y[c].push_back(samples[i * 2 + c]);
  const SilenceTrimmer trimmer(-50.0, 0.05, 0.2, 1.0);
  const TrimPoints in_memory = trimmer.find_trim_points(y, 48000);
  SoundReader reader(path);
  const TrimPoints streamed = trimmer.find_trim_points(reader);
  EXPECT_EQ(streamed.head_trim_sample, in_memory.head_trim_sample);
  EXPECT_EQ(streamed.tail_trim_sample, in_memory.tail_trim_sample);
  EXPECT_EQ(streamed.total_frames, frames);
  EXPECT_GT(in_memory.head_trim_sample, 0);
}

// A long file scanned in stretches on several threads gives what one pass gives, fades and rest
// levels included: a noise floor on a DC offset at both cuts, loud noise between.
TEST(SilenceScan, StretchesOnSeveralThreadsGiveTheOnePassTrimPoints) {
  testing::ScratchFolder folder;
  std::mt19937 random(11);
  const int rate = 2000;  // a long file kept small
  const std::int64_t frames = 95LL * rate + 77;
  std::normal_distribution<float> floor(0.0f, 1e-4f);
  std::vector<float> samples(static_cast<std::size_t>(frames * 2));
  for (float& sample : samples) sample = 0.01f + floor(random);
  const std::vector<float> middle = random_levels(random, frames / 2, 2, false, rate);
  for (std::size_t i = 0; i < middle.size(); ++i) samples[frames / 4 * 2 + i] += middle[i];
  const std::string path = folder.file("long.wav");
  testing::write_samples(path, rate, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, samples);

  const SilenceTrimmer trimmer(-50.0, 0.05, 0.2, 1.0);
  SoundReader one_pass(path);
  const TrimPoints expected = trimmer.find_trim_points(one_pass);
  EXPECT_GT(expected.fade_in_frames, 0);
  for (const int threads : {2, 3}) {
    SCOPED_TRACE(threads);
    SoundReader reader(path);
    const TrimPoints points = trimmer.find_trim_points(reader, path, threads);
    EXPECT_EQ(points.head_trim_sample, expected.head_trim_sample);
    EXPECT_EQ(points.tail_trim_sample, expected.tail_trim_sample);
    EXPECT_EQ(points.total_frames, expected.total_frames);
    EXPECT_EQ(points.fade_in_frames, expected.fade_in_frames);
    EXPECT_EQ(points.fade_out_frames, expected.fade_out_frames);
    EXPECT_EQ(points.rest_levels, expected.rest_levels);
  }
}


// The offset the gain stage removes is the one the silences carry; music between digital
// silences keeps its mean, and the zeros themselves are kept apart as digital silence.
TEST(SilenceScan, OffsetsComeFromTheSilencesAlone) {
  std::mt19937 random(5);
  std::normal_distribution<float> hiss(0.0f, 3e-4f);
  const auto music = [](std::int64_t i) {
    return static_cast<float>(0.3 * std::sin(i * 0.05) + 0.2 * std::fabs(std::sin(i * 0.011)));
  };
  struct Row {
    const char* name;
    std::vector<double> offsets;     // expected, per channel
    std::vector<std::int64_t> gaps;  // digital silence in the left channel, in whole seconds
    std::function<float(std::int64_t frame, int channel)> sample;
  };
  const Row rows[] = {
      {"an offset through silence and sound, in one channel", {0.004, 0.0}, {},
       [&](std::int64_t i, int c) {
         const bool sound = i >= kRate && i < 3 * kRate;
         return (c == 0 ? 0.004f : 0.0f) + hiss(random) + (sound ? music(i) : 0.0f);
       }},
      {"music with a mean of its own between digital silences", {0.0, 0.0}, {0, 1, 3, 4},
       [&](std::int64_t i, int) {
         const bool sound = i >= kRate && i < 3 * kRate;
         return sound ? music(i) + 0.01f : 0.0f;
       }},
      {"no silence at all: nothing to tell an offset by", {0.0, 0.0}, {},
       [&](std::int64_t i, int) { return music(i) + 0.02f; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SilenceScan scan(-50.0, kRate, 2);
    std::vector<float> block;
    for (std::int64_t i = 0; i < 4 * kRate; ++i)
      for (int c = 0; c < 2; ++c) block.push_back(row.sample(i, c));
    scan.feed(block.data(), 4 * kRate);
    const std::vector<double> offsets = scan.silence_offsets(scan.silent());
    ASSERT_EQ(offsets.size(), 2u);
    for (std::size_t c = 0; c < 2; ++c) EXPECT_NEAR(offsets[c], row.offsets[c], 2e-5) << c;
    std::vector<FrameRange> gaps;
    for (std::size_t k = 0; k + 1 < row.gaps.size(); k += 2)
      gaps.push_back({row.gaps[k] * kRate, row.gaps[k + 1] * kRate});
    EXPECT_EQ(scan.digital_silence_between(0, 4 * kRate).front(), gaps);
  }
}

// Stretches of zeros shorter than the waveform's own are no digital silence, unless they begin
// or end the stream; a stream scanned in stretches finds the same runs, across its seams.
TEST(SilenceScan, DigitalSilenceIsFoundAcrossTheSeamsOfAStretchedScan) {
  const std::int64_t hop = FrameGrid::for_rate(kRate).hop_length;
  const std::int64_t frames = 40 * hop;
  std::vector<float> samples(static_cast<std::size_t>(frames), 0.25f);
  const auto zero = [&](std::int64_t first, std::int64_t last) {
    std::fill(samples.begin() + first, samples.begin() + last, 0.0f);
  };
  zero(0, 3);                     // begins the stream: kept however short
  zero(100, 120);                 // 20 samples inside the sound: part of the waveform
  zero(9 * hop, 11 * hop + 7);    // across a seam at 10 hops
  zero(20 * hop - 5, 30 * hop);   // ends just after a seam at 20 hops, past another at 25
  zero(frames - 2, frames);       // ends the stream
  const std::vector<FrameRange> expected{
      {0, 3}, {9 * hop, 11 * hop + 7}, {20 * hop - 5, 30 * hop}, {frames - 2, frames}};

  SilenceScan whole(-50.0, kRate, 1);
  whole.feed(samples.data(), frames);
  EXPECT_EQ(whole.digital_silence_between(0, frames).front(), expected);
  for (const std::vector<std::int64_t>& seams :
       {std::vector<std::int64_t>{10 * hop}, {20 * hop, 25 * hop}, {9 * hop, 20 * hop, 39 * hop}}) {
    SilenceScan joined(-50.0, kRate, 1);
    std::int64_t first = 0;
    for (std::size_t k = 0; k <= seams.size(); ++k) {
      const std::int64_t last = k < seams.size() ? seams[k] : frames;
      SilenceScan part(-50.0, kRate, 1);
      part.feed(samples.data() + first, last - first);
      joined.append(part);
      first = last;
    }
    EXPECT_EQ(joined.digital_silence_between(0, frames).front(), expected) << seams.size();
  }
  // Counted from the kept part's first frame, and cut at its ends.
  EXPECT_EQ(whole.digital_silence_between(10 * hop, 25 * hop).front(),
            (std::vector<FrameRange>{{0, hop + 7}, {10 * hop - 5, 15 * hop}}));
}

// A fade goes on under the threshold: the tail is cut only once it has reached the floor it fades
// into, digital silence or a noise floor, so nothing of it above -60 dB under the peak is lost.
TEST(TrimPoints, ALongFadeIsKeptToItsEnd) {
  std::mt19937 random(3);
  std::normal_distribution<float> hiss(0.0f, 1e-5f);  // -100 dB
  for (const bool into_hiss : {false, true}) {
    SCOPED_TRACE(into_hiss ? "into a noise floor" : "into digital silence");
    std::vector<float> y;
    const std::int64_t sound = 2 * kRate, fade = 6 * kRate, after = 2 * kRate;
    for (std::int64_t i = 0; i < sound + fade + after; ++i) {
      double level = i < sound ? 1.0 : i < sound + fade ? std::pow(10.0, -72.0 * (i - sound) / fade / 20.0) : 0.0;
      const float floor = into_hiss ? hiss(random) : 0.0f;
      y.push_back(static_cast<float>(0.5 * level * std::sin(i * 0.1)) + floor);
    }
    const TrimPoints points = SilenceTrimmer().find_trim_points(ChannelBuffers{y}, kRate);
    // The last sample 60 dB under the peak lies in the fade at 60/72 of its length.
    const std::int64_t above_minus_60 = sound + fade * 60 / 72;
    EXPECT_GT(points.tail_trim_sample, above_minus_60);
    EXPECT_LT(points.tail_trim_sample, static_cast<std::int64_t>(y.size()));
    if (!into_hiss) {
      EXPECT_GE(points.tail_trim_sample, sound + fade);  // the cut falls in the digital silence
      EXPECT_EQ(points.fade_out_frames, 0);
    }
  }
}

}  // namespace
}  // namespace corvala
