#include "measure/meter.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "platform/sound_file.h"
#include "support/fixtures.h"

namespace corvala {
namespace {

using testing::FakeFfmpeg;
using testing::ScopedVariable;
using testing::ScratchFolder;

struct Sine {
  int sample_rate_hz = 48000;
  int channels = 1;
  double amplitude = 0.5;  // of full scale
  double seconds = 2.0;
  double frequency_hz = 1000.0;
  MeterEncoding encoding = MeterEncoding::float32;
};

double sine_sample(const Sine& sine, std::int64_t frame) {
  return sine.amplitude * std::sin(2.0 * std::numbers::pi * sine.frequency_hz *
                                   static_cast<double>(frame) / sine.sample_rate_hz);
}

std::int16_t as_pcm16(double value) {
  return static_cast<std::int16_t>(std::lround(value * 32767.0));
}

// The sound handed to the meter in blocks, as the analysis and iteration stages do.
MeterInput input_of(const Sine& sine) {
  MeterInput input{sine.sample_rate_hz, sine.channels, sine.encoding, {}};
  input.write_sound = [sine](SoundWriter& writer) {
    const auto frames = static_cast<std::int64_t>(sine.seconds * sine.sample_rate_hz);
    std::vector<float> floats;
    std::vector<std::int16_t> shorts;
    for (std::int64_t first = 0; first < frames; first += kBlockFrames) {
      floats.clear();
      shorts.clear();
      for (std::int64_t frame = first; frame < std::min(frames, first + kBlockFrames); ++frame)
        for (int c = 0; c < sine.channels; ++c) {
          const double value = sine_sample(sine, frame);
          floats.push_back(static_cast<float>(value));
          shorts.push_back(as_pcm16(value));
        }
      if (sine.encoding == MeterEncoding::pcm16) {
        writer.write(shorts);
      } else {
        writer.write(floats);
      }
    }
  };
  return input;
}

constexpr const char* kPrefix = "LUFS and True Peak calculation failed: ";

// Every test gets its own temporary folder, so that what the meter leaves behind can be seen.
class Meter : public ::testing::Test {
 protected:
  ScratchFolder temp_;
  testing::TemporaryFolderOverride temp_override_{temp_.path()};

  std::vector<std::string> leftover_wav_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp_.path()))
      if (entry.path().extension() == ".wav") names.push_back(utf8_of(entry.path().filename()));
    return names;
  }

  std::string failure_of(const MeterInput& input, double timeout_seconds = 30.0) {
    try {
      calculate_lufs_and_true_peak_ffmpeg(input, timeout_seconds);
    } catch (const MeterError& error) {
      return error.what();
    }
    return "no failure";
  }
};

TEST_F(Meter, MeasuresSinesAsTheLoudnessFormulaPredicts) {
  // A 1 kHz sine of peak amplitude a: -3.01 + 20 log10(a) LUFS per channel (K-weighting and the
  // formula's -0.691 cancel at 1 kHz), +3.01 for two channels; true peak 20 log10(a).
  struct Case {
    const char* name;
    Sine sine;
    double lufs;
    double true_peak_db;
  };
  const Case cases[] = {
      {"mono float", {48000, 1, 0.5}, -9.03, -6.02},
      {"stereo float", {48000, 2, 0.5}, -6.02, -6.02},
      {"stereo 44.1 kHz", {44100, 2, 0.25}, -12.04, -12.04},
      {"16-bit integers", {48000, 1, 0.5, 2.0, 1000.0, MeterEncoding::pcm16}, -9.03, -6.02},
      // Float keeps what lies beyond full scale: an over-ceiling peak must show, not be clipped.
      {"float beyond full scale", {48000, 1, 2.0}, 3.01, 6.02},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoudnessMeasurement m = calculate_lufs_and_true_peak_ffmpeg(input_of(c.sine));
    EXPECT_NEAR(m.lufs_value, c.lufs, 0.15);
    EXPECT_NEAR(m.true_peak_db, c.true_peak_db, 0.15);
    EXPECT_TRUE(leftover_wav_files().empty());
  }
}

TEST_F(Meter, SeveralThreadsMeasureAtOnce) {
  std::vector<std::future<LoudnessMeasurement>> running;
  for (double amplitude : {0.5, 0.25, 0.125, 0.0625})
    running.push_back(std::async(std::launch::async, [amplitude] {
      return calculate_lufs_and_true_peak_ffmpeg(input_of({48000, 1, amplitude}));
    }));
  double expected_db = -6.02;
  for (auto& measurement : running) {
    EXPECT_NEAR(measurement.get().true_peak_db, expected_db, 0.15);
    expected_db -= 6.02;
  }
  EXPECT_TRUE(leftover_wav_files().empty());
}

// A fake ffmpeg that keeps a copy of the file it is given, then lets the real one scan it.
TEST_F(Meter, TemporaryFileIsAWavOfTheRequestedEncoding) {
  ASSERT_FALSE(testing::program_on_path("ffmpeg").empty());
  ScratchFolder kept;
  const std::string copy = kept.file("copy.wav");
  FakeFfmpeg fake("log-args " + kept.file("args.txt") + "\ncopy-input " + copy + "\nrun-real");

  for (const MeterEncoding encoding : {MeterEncoding::float32, MeterEncoding::pcm16}) {
    const Sine sine{44100, 2, 0.5, 0.5, 1000.0, encoding};
    calculate_lufs_and_true_peak_ffmpeg(input_of(sine));

    const auto args = testing::split_lines(testing::read_file_bytes(kept.file("args.txt")));
    const auto after_i = std::find(args.begin(), args.end(), "-i");
    ASSERT_LT(after_i + 1, args.end());
    const fs::path given = path_from_utf8(*(after_i + 1));
    EXPECT_TRUE(given.is_absolute());
    EXPECT_EQ(given.parent_path(), temp_.path());
    EXPECT_EQ(given.extension(), ".wav");

    const SoundInfo info = read_sound_info(copy);
    EXPECT_EQ(info.major_name(), "WAV");
    EXPECT_EQ(info.subtype_name(), encoding == MeterEncoding::pcm16 ? "PCM_16" : "FLOAT");
    EXPECT_EQ(info.sample_rate_hz, 44100);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.frames, 22050);
    if (encoding == MeterEncoding::pcm16) {
      // The integers go into the file unchanged.
      const std::vector<float> samples = testing::read_samples(copy);
      for (std::int64_t frame : {0, 7, 1000, 22049})
        EXPECT_EQ(std::lround(samples[static_cast<std::size_t>(frame) * 2] * 32768.0),
                  as_pcm16(sine_sample(sine, frame)));
    }
  }
  EXPECT_TRUE(leftover_wav_files().empty());
}

TEST_F(Meter, FailuresCarryTheirTextAndLeaveNoTemporaryFile) {
  const std::string summary = "stderr     I: -10.0 LUFS\\n    Peak: -1.0 dBFS\\n\n";
  struct Case {
    const char* name;
    std::string script;
    double timeout_seconds;
    std::string error;
  };
  const Case cases[] = {
      {"non-zero exit with a valid text", summary + "exit 1", 30,
       std::string(kPrefix) + "FFmpeg execution failed"},
      {"killed by a signal", summary + "kill-self", 30,
       std::string(kPrefix) + "FFmpeg execution failed"},
      {"hangs past the timeout", "sleep 30", 0.5, "FFmpeg execution timeout"},
      {"garbage text", "stderr nothing to see\\n", 30,
       std::string(kPrefix) + "Could not parse LUFS from FFmpeg output"},
      {"loudness but no peak", "stderr   I: -10.0 LUFS\\n  Peak: -inf dBFS\\n", 30,
       std::string(kPrefix) + "Could not parse True Peak from FFmpeg output"},
      {"peak on standard output only", "stderr   I: -10.0 LUFS\\n\nstdout   Peak: -1.0 dBFS\\n", 30,
       std::string(kPrefix) + "Could not parse True Peak from FFmpeg output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFfmpeg fake(c.script);
    EXPECT_EQ(failure_of(input_of({}), c.timeout_seconds), c.error);
    EXPECT_TRUE(leftover_wav_files().empty());
  }
}

TEST_F(Meter, FailuresBeforeTheScanAreReportedWithTheirDescription) {
  MeterInput broken = input_of({});
  broken.write_sound = [](SoundWriter& writer) {
    writer.write(std::vector<float>(1000, 0.1f));
    throw std::runtime_error("source file vanished");
  };
  EXPECT_EQ(failure_of(broken), std::string(kPrefix) + "source file vanished");
  EXPECT_TRUE(leftover_wav_files().empty());

  MeterInput no_channels = input_of({});
  no_channels.channels = 0;
  EXPECT_EQ(failure_of(no_channels).rfind(kPrefix, 0), 0u);
  EXPECT_TRUE(leftover_wav_files().empty());

  ScratchFolder empty;
  {
    ScopedVariable path("PATH", utf8_of(empty.path()));
    const std::string error = failure_of(input_of({}));
    EXPECT_EQ(error.rfind(kPrefix, 0), 0u) << error;
    EXPECT_NE(error.find("ffmpeg"), std::string::npos) << error;
  }
  EXPECT_TRUE(leftover_wav_files().empty());
}

}  // namespace
}  // namespace corvala

namespace corvala {
namespace {

TEST_F(Meter, LongSoundsGetMoreTimeThanTheRequestedLimit) {
  // 10 s of sound may take 2 s to scan: a scan of 1 s past a 0.5 s request still counts.
  FakeFfmpeg fake("sleep 1\nstderr     I: -10.0 LUFS\\n    Peak: -1.0 dBFS\\n");
  Sine ten_seconds;
  ten_seconds.seconds = 10.0;
  const LoudnessMeasurement m = calculate_lufs_and_true_peak_ffmpeg(input_of(ten_seconds), 0.5);
  EXPECT_EQ(m.lufs_value, -10.0);
  EXPECT_EQ(scan_time_limit(30.0, 3600.0), 720.0);
  EXPECT_EQ(scan_time_limit(30.0, 60.0), 30.0);
  EXPECT_TRUE(leftover_wav_files().empty());
}

}  // namespace
}  // namespace corvala
