#include "measure/meter.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "measure/ffmpeg.h"
#include "platform/process.h"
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
      {"float beyond full scale", {48000, 1, 1.2}, -1.43, 1.58},
      // Not a whole number of 100 ms frames.
      {"1.23 s", {48000, 2, 0.5, 1.23}, -6.02, -6.02},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoudnessMeasurement m = calculate_lufs_and_true_peak_ffmpeg(input_of(c.sine));
    // The thousandths FFmpeg knows are read: what is left is the K-weighting's own 0.02 dB at
    // 1 kHz and the dither of the 16-bit case.
    EXPECT_NEAR(m.lufs_value, c.lufs, 0.03);
    EXPECT_NEAR(m.true_peak_db, c.true_peak_db, 0.01);
    EXPECT_TRUE(leftover_wav_files().empty());
  }
}

// The meter reads FFmpeg's last frame report, not its summary: on reference signals the two must
// agree to the summary's decimal, and where the sound fills whole frames, the meter's loudness is
// the last report's exactly.
TEST_F(Meter, LastFrameReportHoldsTheWholeFile) {
  struct Case {
    const char* name;
    int rate;
    int channels;
    double seconds;
    double amplitude;
    double expected_lufs;
  };
  // 1 kHz sines: -23 dBFS in both channels of a stereo file is -23 LUFS, as in EBU Tech 3341.
  const double a23 = std::pow(10.0, -23.0 / 20.0);
  const double a33 = std::pow(10.0, -33.0 / 20.0);
  const Case cases[] = {
      {"stereo -23 dBFS, 48 kHz", 48000, 2, 20.0, a23, -23.0},
      {"stereo -33 dBFS, 48 kHz", 48000, 2, 20.0, a33, -33.0},
      {"stereo -23 dBFS, 44.1 kHz", 44100, 2, 10.0, a23, -23.0},
      {"stereo -23 dBFS, 96 kHz", 96000, 2, 10.0, a23, -23.0},
      {"mono -20 dBFS", 48000, 1, 10.0, 0.1, -23.01},
      {"short: 0.5 s", 48000, 2, 0.5, a23, -23.0},
  };
  ScratchFolder files;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wav = files.file("signal.wav");
    testing::write_wav(wav, c.rate, c.channels, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                       {{c.seconds, c.amplitude, 1000.0}});
    const ProcessOutput scan = run_loudness_scan(wav, 60);
    ASSERT_EQ(scan.exit_code, 0);
    const LoudnessMeasurement summary = parse_ebur128_output(scan.err);
    const R128Metadata last = read_r128_metadata(scan.err);
    ASSERT_TRUE(last.lufs && last.true_peak_linear);
    EXPECT_NEAR(*last.lufs, summary.lufs_value, 0.05 + 1e-9);
    // Half a unit of each printed last digit: 0.05 dB, and 0.0005 of full scale.
    EXPECT_NEAR(*last.true_peak_linear, std::pow(10.0, summary.true_peak_db / 20.0),
                0.0005 + *last.true_peak_linear * (std::pow(10.0, 0.05 / 20.0) - 1.0));
    EXPECT_NEAR(*last.lufs, c.expected_lufs, 0.03);

    const Sine sine{c.rate, c.channels, c.amplitude, c.seconds};
    const LoudnessMeasurement m = calculate_lufs_and_true_peak_ffmpeg(input_of(sine));
    EXPECT_EQ(m.lufs_value, *last.lufs);
    EXPECT_NEAR(m.true_peak_db, 20.0 * std::log10(c.amplitude), 0.01);
  }
}

// FFmpeg reports at the end of whole 100 ms frames only. A loud hit in the last 50 ms of a file
// lies in no report of its own; the meter completes that frame with silence so that it does,
// while the loudness stays that of the sound alone.
TEST_F(Meter, TruePeakInTheLastShortFrameCounts) {
  ScratchFolder files;
  const std::string wav = files.file("hard ending.wav");
  testing::write_wav(wav, 44100, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                     {{3.0, 0.1, 1000.0}, {0.05, 0.9, 1000.0}});
  const ProcessOutput scan = run_loudness_scan(wav, 60);
  const R128Metadata unpadded = read_r128_metadata(scan.err);
  ASSERT_TRUE(unpadded.lufs && unpadded.true_peak_linear);
  EXPECT_NEAR(*unpadded.true_peak_linear, 0.1, 0.002);  // the hit is missing

  MeterInput input{44100, 2, MeterEncoding::float32, {}};
  input.write_sound = [&](SoundWriter& writer) { writer.write(testing::read_samples(wav)); };
  const LoudnessMeasurement m = calculate_lufs_and_true_peak_ffmpeg(input);
  EXPECT_NEAR(m.true_peak_db, 20.0 * std::log10(0.9), 0.01);
  EXPECT_EQ(m.lufs_value, *unpadded.lufs);
}

TEST_F(Meter, SoundsWithoutALoudnessFail) {
  const struct {
    const char* name;
    Sine sine;
    std::string error;
  } cases[] = {
      {"0.3 s", {44100, 2, 0.5, 0.3}, "Too short to measure (0.30 s; a loudness needs 0.4 s)"},
      {"no samples", {44100, 2, 0.5, 0.0}, "Too short to measure (0.00 s; a loudness needs 0.4 s)"},
      {"silence", {44100, 2, 0.0, 3.0}, "No sound above the gate (-70 LUFS)"},
      // K-weighting takes a constant offset away entirely.
      {"DC alone", {44100, 1, 0.5, 3.0, 0.0}, "No sound above the gate (-70 LUFS)"},
      {"16-bit silence", {44100, 1, 0.0, 3.0, 1000.0, MeterEncoding::pcm16},
       "No sound above the gate (-70 LUFS)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of(input_of(c.sine)), std::string(kPrefix) + c.error);
    EXPECT_TRUE(leftover_wav_files().empty());
  }
  // One gating block is enough.
  EXPECT_NEAR(calculate_lufs_and_true_peak_ffmpeg(input_of({44100, 2, 0.5, 0.4})).lufs_value,
              -6.02, 0.05);
  // A true peak alone needs neither length nor sound.
  EXPECT_NEAR(measure_true_peak_ffmpeg(input_of({44100, 2, 0.5, 0.3})), -6.02, 0.01);
  EXPECT_EQ(measure_true_peak_ffmpeg(input_of({44100, 2, 0.0, 3.0})), -HUGE_VAL);
  EXPECT_TRUE(leftover_wav_files().empty());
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
      // FFmpeg's last line that holds text is its reason.
      {"non-zero exit with a valid text", summary + "exit 1", 30,
       std::string(kPrefix) + "FFmpeg execution failed: Peak: -1.0 dBFS"},
      {"non-zero exit with FFmpeg's reason",
       "stderr [in#0] Error opening input\\n  x.wav: Invalid data found when processing input "
       "\\r\\n\\n\\n\nexit 1",
       30,
       std::string(kPrefix) +
           "FFmpeg execution failed: x.wav: Invalid data found when processing input"},
      {"killed by a signal", "kill-self", 30, std::string(kPrefix) + "FFmpeg execution failed"},
      {"hangs past the timeout", "sleep 30", 0.5, "FFmpeg execution timeout"},
      {"garbage text", "stderr nothing to see\\n", 30,
       std::string(kPrefix) + "Could not parse LUFS from FFmpeg output"},
      {"loudness but no peak", "stderr   I: -10.0 LUFS\\n  Peak: -inf dBFS\\n", 30,
       std::string(kPrefix) + "Could not parse True Peak from FFmpeg output"},
      {"peak on standard output only", "stderr   I: -10.0 LUFS\\n\nstdout   Peak: -1.0 dBFS\\n", 30,
       std::string(kPrefix) + "Could not parse True Peak from FFmpeg output"},
      // Figures that cannot be a measurement are a failed one, never a gain.
      {"loudness above +30 LUFS", "stderr   I: 33.5 LUFS\\n  Peak: 29.0 dBFS\\n", 30,
       std::string(kPrefix) + "Impossible loudness from FFmpeg: 33.5 LUFS"},
      {"a 400-digit loudness",
       "stderr   I: -1" + std::string(400, '0') + " LUFS\\n  Peak: -1.0 dBFS\\n", 30,
       std::string(kPrefix) + "Impossible loudness from FFmpeg: -inf LUFS"},
      {"not a number in the frame report",
       "stderr lavfi.r128.I=nan\\n  I: -10.0 LUFS\\n  Peak: -1.0 dBFS\\n", 30,
       std::string(kPrefix) + "Impossible loudness from FFmpeg: nan LUFS"},
      {"true peak above +30 dBTP", "stderr   I: -10.0 LUFS\\n  Peak: +39.5 dBFS\\n", 30,
       std::string(kPrefix) + "Impossible true peak from FFmpeg: 39.5 dBTP"},
      {"the gate's floor", "stderr   I: -70.0 LUFS\\n  Peak: -1.0 dBFS\\n", 30,
       std::string(kPrefix) + "No sound above the gate (-70 LUFS)"},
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

namespace corvala {
namespace {

// Every sample as FFmpeg decodes the file, kept exactly: the samples of the subtypes scanned in
// place all fit a 32-bit float.
std::vector<float> decoded_by_ffmpeg(const std::string& wav, const std::string& decoded) {
  const ProcessOutput decode =
      run_process({"ffmpeg", "-v", "error", "-y", "-i", utf8_of(fs::absolute(path_from_utf8(wav))),
                   "-c:a", "pcm_f32le", utf8_of(fs::absolute(path_from_utf8(decoded)))},
                  60);
  EXPECT_EQ(decode.exit_code, 0) << decode.err;
  return testing::read_samples(decoded);
}

// A file is scanned where it lies only when FFmpeg reads from it exactly what the meter's float
// copy of it would hold: the same samples, weighted by the same channel layout. Then the two
// scans agree to the last digit, also over a last meter frame that silence must complete.
TEST_F(Meter, ScansInPlaceOnlyWhereFfmpegReadsWhatACopyHolds) {
  enum Why { same, loses_bits, other_weights };
  const struct {
    const char* name;
    int format;
    int channels;
    Why why;
  } cases[] = {
      {"16-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, same},
      {"24-bit mono", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, same},
      {"float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, same},
      {"24-bit, 6 channels", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 6, same},
      {"extensible 24-bit stereo", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 2, same},
      {"extensible float mono", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 1, same},
      // FFmpeg reads bits that a float copy drops.
      {"32-bit integers", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 2, loses_bits},
      {"64-bit float", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 2, loses_bits},
      // A channel mask that weights the rear pair, where a plain copy has none.
      {"extensible quad", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 4, other_weights},
  };
  ScratchFolder files;
  const std::string wav = files.file("sound.wav");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 1.23 s of noise at 0.2 with full-scale samples among it, in values no float holds.
    const std::int64_t frames = 54243;
    std::vector<double> samples(static_cast<std::size_t>(frames * c.channels));
    std::uint64_t state = 12345;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      samples[i] = i % 997 == 0 ? (i % 2 ? 1.0 : -1.0)
                                : 0.2 * (static_cast<double>(state >> 11) * 0x1.0p-53 * 2.0 - 1.0);
    }
    {
      SF_INFO format{};
      format.samplerate = 44100;
      format.channels = c.channels;
      format.format = c.format;
      SNDFILE* file = sf_open(wav.c_str(), SFM_WRITE, &format);
      ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
      sf_writef_double(file, samples.data(), frames);
      sf_close(file);
    }

    const std::vector<float> as_read = testing::read_samples(wav);
    MeterInput copy{44100, c.channels, MeterEncoding::float32, {}};
    copy.write_sound = [&](SoundWriter& writer) { writer.write(as_read); };
    const LoudnessMeasurement from_copy = calculate_lufs_and_true_peak_ffmpeg(copy);
    const std::int64_t pad_frames = 4410 - frames % 4410;
    const LoudnessMeasurement from_file =
        parse_loudness_scan(run_loudness_scan(wav, 60, pad_frames).err, true);
    const bool same_loudness = from_file.lufs_value == from_copy.lufs_value &&
                               from_file.true_peak_db == from_copy.true_peak_db;
    if (c.why == same) {
      EXPECT_EQ(decoded_by_ffmpeg(wav, files.file("decoded.wav")), as_read);
      EXPECT_TRUE(same_loudness);
    }
    if (c.why == other_weights) {
      EXPECT_FALSE(same_loudness);
    }
    if (c.why == loses_bits) {
      SF_INFO format{};
      SNDFILE* file = sf_open(wav.c_str(), SFM_READ, &format);
      ASSERT_NE(file, nullptr);
      std::vector<double> exact(samples.size());
      sf_readf_double(file, exact.data(), frames);
      sf_close(file);
      EXPECT_FALSE(std::equal(exact.begin(), exact.end(), as_read.begin(),
                              [](double d, float f) { return d == f; }));
    }

    SoundReader reader(wav);
    EXPECT_EQ(scanned_in_place(reader.info()), c.why == same);
    const LoudnessMeasurement measured = measure_sound_file(wav, reader);
    EXPECT_EQ(measured.lufs_value, from_copy.lufs_value);
    EXPECT_EQ(measured.true_peak_db, from_copy.true_peak_db);
    EXPECT_TRUE(leftover_wav_files().empty());
  }
}

// Scanned in place, a file is the meter's sound as it is: the RMS sees every block, and a file
// FFmpeg cannot scan fails as any measurement does.
TEST_F(Meter, FileInPlaceFailsAsTheMeterDoes) {
  ScratchFolder files;
  const std::string wav = files.file("take.wav");
  testing::write_wav(wav, 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {{1.0, 0.5, 1000.0}});
  std::size_t observed = 0;
  {
    ScratchFolder kept;
    FakeFfmpeg fake("log-args " + kept.file("args.txt") + "\nexit 1");
    SoundReader reader(wav);
    try {
      measure_sound_file(wav, reader,
                         [&](const std::vector<float>& block) { observed += block.size(); });
      ADD_FAILURE() << "no failure";
    } catch (const MeterError& error) {
      EXPECT_EQ(error.what(), std::string(kPrefix) + "FFmpeg execution failed");
    }
    const auto args = testing::split_lines(testing::read_file_bytes(kept.file("args.txt")));
    const auto after_i = std::find(args.begin(), args.end(), "-i");
    ASSERT_LT(after_i + 1, args.end());
    EXPECT_EQ(path_from_utf8(*(after_i + 1)), fs::absolute(path_from_utf8(wav)));
  }
  EXPECT_EQ(observed, 2u * 44100u);
  testing::write_wav(wav, 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {{0.3, 0.5, 1000.0}});
  SoundReader short_reader(wav);
  try {
    measure_sound_file(wav, short_reader);
    ADD_FAILURE() << "no failure";
  } catch (const MeterError& error) {
    EXPECT_EQ(error.what(),
              std::string(kPrefix) + "Too short to measure (0.30 s; a loudness needs 0.4 s)");
  }
  EXPECT_TRUE(leftover_wav_files().empty());
}

}  // namespace
}  // namespace corvala
