// What FFmpeg measures is what is delivered: the scans read the unified files' bytes on their
// standard input while they are written, and the analysis reads each track without its DC offset,
// so that an album with offsets lands under the ceiling in its first iteration.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <set>

#include "platform/files.h"
#include "support/fake_ffmpeg.h"
#include "support/fixtures.h"

namespace corvala {
namespace {

using testing::RunOptions;
using testing::ScratchFolder;

// A sine on a DC offset, with a second of silence (on the offset) before and after.
std::vector<float> sine_on_offset(int rate, int channels, double amplitude, double offset) {
  std::vector<float> samples;
  const int frames = rate * 6;
  for (int i = 0; i < frames; ++i) {
    const bool sounding = i >= rate && i < frames - rate;
    const double tone =
        sounding ? amplitude * std::sin(2.0 * std::numbers::pi * 440.0 * i / rate) : 0.0;
    for (int c = 0; c < channels; ++c) samples.push_back(static_cast<float>(tone + offset));
  }
  return samples;
}

std::size_t digest(const std::string& bytes) { return std::hash<std::string>{}(bytes); }

TEST(MeasuredBytes, TheScansReadTheDeliveredSamplesAndOffsetsLandInOneIteration) {
  ScratchFolder work;
  fs::create_directories(work.path() / "album");
  testing::write_samples(work.file("album/a.wav"), 48000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24,
                         sine_on_offset(48000, 2, 0.4, 0.08));
  testing::write_samples(work.file("album/b.wav"), 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                         sine_on_offset(44100, 2, 0.2, -0.05));
  testing::write_samples(work.file("album/c.wav"), 96000, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                         sine_on_offset(96000, 1, 0.3, 0.0));
  // Every scan fed through a pipe is kept (scan{call}.wav) on its way to the real ffmpeg.
  const testing::FakeFfmpeg fake("on-arg pipe:0 copy-input scan{call}.wav\nrun-real");
  const auto run = testing::run_corvala(
      {"--no-cd", "--no-pause", work.file("album")},
      RunOptions().set(&RunOptions::input, "").set(&RunOptions::path_prefix, utf8_of(fake.folder())));
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_NE(run.out.find("-> Converged in iteration 1!"), std::string::npos) << run.out;

  std::set<std::size_t> streamed_samples, streamed_formats;
  std::vector<std::string> analysis_streams;  // their samples
  for (int call = 1; call <= fake.calls(); ++call) {
    const std::string copy = fake.file("scan" + std::to_string(call) + ".wav");
    if (!fs::exists(path_from_utf8(copy))) continue;
    const testing::WavSound sound = testing::wav_sound_of(testing::read_file_bytes(copy));
    streamed_samples.insert(digest(sound.samples));
    streamed_formats.insert(digest(sound.format));
    // The analysis runs before the iterations: its three streams come first.
    if (analysis_streams.size() < 3) analysis_streams.push_back(sound.samples);
  }
  for (const char* name : {"a_unified.wav", "b_unified.wav", "c_unified.wav"}) {
    SCOPED_TRACE(name);
    const testing::WavSound delivered = testing::wav_sound_of(
        testing::read_file_bytes(work.file(std::string("album/output_unified/") + name)));
    ASSERT_FALSE(delivered.samples.empty());
    EXPECT_TRUE(streamed_samples.count(digest(delivered.samples)));
    EXPECT_TRUE(streamed_formats.count(digest(delivered.format)));
  }
  // The analysis read float samples without the offsets: the silence that carried them is at
  // zero, and what is left of the mean is the tone's own, a few millionths.
  ASSERT_EQ(analysis_streams.size(), 3u);
  for (const std::string& stream : analysis_streams) {
    std::vector<float> samples(stream.size() / sizeof(float));
    ASSERT_FALSE(samples.empty());
    std::memcpy(samples.data(), stream.data(), samples.size() * sizeof(float));
    EXPECT_NEAR(samples.front(), 0.0f, 1e-6f);
    EXPECT_NEAR(samples.back(), 0.0f, 1e-6f);
    double sum = 0.0;
    for (const float sample : samples) sum += sample;
    EXPECT_NEAR(sum / static_cast<double>(samples.size()), 0.0, 1e-5);
  }
}

}  // namespace
}  // namespace corvala
