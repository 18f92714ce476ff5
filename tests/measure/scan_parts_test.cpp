#include "measure/scan_parts.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "measure/meter.h"
#include "platform/process.h"
#include "platform/sound_file.h"
#include "support/fixtures.h"

namespace corvala {
namespace {

using testing::ScratchFolder;

constexpr double kScanTimeoutSeconds = 300.0;

TEST(ScanPartsPlan, CutsTileTheSoundOnTheMeterGridWithExactPreRoll) {
  struct Case {
    double seconds;
    int sample_rate_hz;
    int parts_asked;
    std::size_t parts_planned;
  };
  for (const Case& c : std::vector<Case>{{59.9, 48000, 2, 1},
                                         {600.0, 96000, 1, 1},
                                         {60.0, 44100, 2, 2},
                                         {61.37, 44100, 4, 2},
                                         {3600.0, 96000, 2, 2},
                                         {600.0, 11025, 3, 3}}) {
    SCOPED_TRACE(::testing::Message() << c.seconds << " s at " << c.sample_rate_hz << " Hz, "
                                      << c.parts_asked << " parts");
    const auto frames = static_cast<std::int64_t>(c.seconds * c.sample_rate_hz);
    const std::vector<ScanPart> plan = plan_scan_parts(frames, c.sample_rate_hz, c.parts_asked);
    ASSERT_EQ(plan.size(), c.parts_planned);
    const std::int64_t reading = c.sample_rate_hz / 10;
    EXPECT_EQ(plan.front().first_frame, 0);
    EXPECT_EQ(plan.front().kept_begin, 0);
    EXPECT_EQ(plan.back().kept_end, frames);
    EXPECT_EQ(plan.back().last_frame, frames);
    EXPECT_EQ(plan.front().fade_in_frames, 0);
    EXPECT_EQ(plan.back().fade_out_frames, 0);
    std::int64_t shortest = frames, longest = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      const ScanPart& part = plan[i];
      EXPECT_EQ(part.reading_frames, reading);
      EXPECT_EQ(part.first_frame % reading, 0);
      EXPECT_EQ(part.kept_begin % reading, 0);
      if (i + 1 < plan.size()) {
        EXPECT_EQ(part.kept_end, plan[i + 1].kept_begin);
      }
      if (i > 0) {
        // The short-term window of the first kept reading, and time for the filters to forget
        // the fade before it, lie in exact samples.
        const std::int64_t exact_before_cut =
            part.kept_begin - part.first_frame - part.fade_in_frames;
        EXPECT_GE(exact_before_cut, 3 * c.sample_rate_hz - reading + c.sample_rate_hz / 4);
        EXPECT_GT(part.fade_in_frames, c.sample_rate_hz / 4);
      }
      if (i + 1 < plan.size()) {
        EXPECT_GT(part.last_frame - part.fade_out_frames, part.kept_end);
        EXPECT_GT(part.fade_out_frames, c.sample_rate_hz / 4);
      }
      shortest = std::min(shortest, part.frames());
      longest = std::max(longest, part.frames());
    }
    if (plan.size() > 1) {
      EXPECT_LE(longest - shortest, static_cast<std::int64_t>(plan.size()) * reading);
    }
  }
}

TEST(ScanPartsShape, FadesAreSmoothAndBlocksGiveWhatOneBufferGives) {
  const std::vector<ScanPart> plan = plan_scan_parts(90 * 8000, 8000, 2);
  ASSERT_EQ(plan.size(), 2u);
  for (const ScanPart& part : plan) {
    const int channels = 2;
    const std::vector<float> ones(static_cast<std::size_t>(part.frames() * channels), 1.0f);
    std::vector<float> whole = ones;
    shape_part_block(part, channels, part.first_frame, whole.data(), part.frames());
    std::vector<float> blocks = ones;
    for (std::int64_t at = 0; at < part.frames(); at += 777)
      shape_part_block(part, channels, part.first_frame + at, blocks.data() + at * channels,
                       std::min<std::int64_t>(777, part.frames() - at));
    EXPECT_EQ(blocks, whole);

    const auto gain = [&](std::int64_t frame) { return whole[(frame - part.first_frame) * 2]; };
    for (std::int64_t frame = part.first_frame; frame < part.last_frame; ++frame) {
      ASSERT_EQ(gain(frame), whole[(frame - part.first_frame) * 2 + 1]);
      const bool fading_in = frame < part.first_frame + part.fade_in_frames;
      const bool fading_out = frame >= part.last_frame - part.fade_out_frames;
      if (!fading_in && !fading_out) {
        ASSERT_EQ(gain(frame), 1.0f) << frame;
        continue;
      }
      ASSERT_GT(gain(frame), 0.0f);
      ASSERT_LT(gain(frame), 1.0f);
      // No step anywhere: neighbouring gains differ by at most pi / 2 / fade length.
      if (frame > part.first_frame) {
        ASSERT_LE(std::abs(gain(frame) - gain(frame - 1)), 1.6 / part.fade_in_frames + 1e-6);
      }
    }
    if (part.fade_in_frames > 0) {
      EXPECT_LT(gain(part.first_frame), 1e-4);
    }
    if (part.fade_out_frames > 0) {
      EXPECT_LT(gain(part.last_frame - 1), 1e-4);
    }
  }
}

TEST(ScanPartsReadings, TakesEachKeyInFrameOrderAndTheLastPeak) {
  const std::string text =
      "[Parsed_ametadata_1 @ 0x1] frame:0    pts:0       pts_time:0\n"
      "[Parsed_ametadata_1 @ 0x1] lavfi.r128.M=-120.691\n"
      "[Parsed_ametadata_2 @ 0x2] lavfi.r128.S=-120.691\r\n"
      "[Parsed_ametadata_3 @ 0x3] lavfi.r128.true_peaks_ch0=0.900\n"
      "[Parsed_ametadata_3 @ 0x3] lavfi.r128.true_peak=0.400\n"
      "[Parsed_ametadata_1 @ 0x1] frame:1    pts:9600    pts_time:0.1\n"
      "[Parsed_ametadata_1 @ 0x1] lavfi.r128.M=-23.456\n"
      "[Parsed_ametadata_2 @ 0x2] lavfi.r128.S=-30.000\n"
      "[Parsed_ametadata_3 @ 0x3] lavfi.r128.true_peak=1.250\n"
      "    I:         -16.7 LUFS\n";
  const FrameReadings readings = read_frame_readings(text);
  EXPECT_EQ(readings.momentary_lufs, (std::vector<double>{-120.691, -23.456}));
  EXPECT_EQ(readings.short_term_lufs, (std::vector<double>{-120.691, -30.0}));
  EXPECT_EQ(readings.true_peak_linear, 1.25);
}

TEST(ScanPartsCombine, RefusesReadingsThatDoNotCoverTheParts) {
  const std::vector<ScanPart> plan = plan_scan_parts(70 * 48000, 48000, 2);
  ASSERT_EQ(plan.size(), 2u);
  FrameReadings full;
  full.momentary_lufs.assign(1000, -20.0);
  full.short_term_lufs.assign(1000, -20.0);
  EXPECT_THROW(combine_part_readings(plan, {full}), std::invalid_argument);
  FrameReadings short_scan;
  short_scan.momentary_lufs.assign(10, -20.0);
  short_scan.short_term_lufs.assign(10, -20.0);
  EXPECT_THROW(combine_part_readings(plan, {full, short_scan}), std::runtime_error);
}

// ---- Against FFmpeg itself -------------------------------------------------------------------

// A scan by the filters the parts are scanned with: every frame's readings, FFmpeg's own running
// integrated loudness and loudness range among them, on standard output; the summary on standard
// error.
std::string frame_reading_scan(const std::string& path) {
  const ProcessOutput output = run_process(
      {"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-i", path, "-af",
       "ebur128=peak=true:metadata=1,ametadata=mode=print:file=-", "-f", "null", "-"},
      kScanTimeoutSeconds);
  if (output.exit_code != 0)
    throw std::runtime_error("ffmpeg failed on " + path + "\n" + output.err);
  return output.out + output.err;
}

double last_value(const std::string& text, const std::string& key) {
  const std::size_t at = text.rfind(key + "=");
  if (at == std::string::npos) throw std::runtime_error("no " + key + " in the scan");
  return std::stod(text.substr(at + key.size() + 1));
}

// The summary's "LRA:   4.9 LU", a tenth of an LU.
double summary_loudness_range(const std::string& text) {
  const std::size_t at = text.rfind("LRA:");
  if (at == std::string::npos) throw std::runtime_error("no LRA in the summary");
  return std::stod(text.substr(at + 4));
}

// A part's stream, cut out of the whole file and shaped block by block as a pipe would get it.
void write_part(const std::string& whole_path, const ScanPart& part, const std::string& path) {
  SoundReader reader(whole_path);
  const SoundInfo& info = reader.info();
  SoundWriter writer(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, info.sample_rate_hz, info.channels);
  std::vector<float> block;
  std::int64_t position = 0;
  while (const std::int64_t frames = reader.read(block)) {
    const std::int64_t begin = std::max(position, part.first_frame);
    const std::int64_t end = std::min(position + frames, part.last_frame);
    if (begin < end) {
      float* samples = block.data() + (begin - position) * info.channels;
      shape_part_block(part, info.channels, begin, samples, end - begin);
      writer.write(samples, end - begin);
    }
    position += frames;
  }
  writer.close();
}

// A stateless noise source, so any frame's sample can be made on its own: uniform in [-1, 1).
double noise(std::uint64_t frame, int channel) {
  std::uint64_t z = frame * 2 + static_cast<std::uint64_t>(channel) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) / static_cast<double>(1ull << 52) - 1.0;
}

// Where a generated signal has its loudest sound, around the seam of a two-part scan.
enum class Loudest {
  // A burst at a quarter of the sample rate (whose peaks fall between samples) that starts and
  // stops abruptly across the cut, and clicks a sample before and a frame after it; quieter
  // clicks inside both parts' fades, where the other part has them exact.
  transients_at_cut,
  // A steady high tone near full scale through both parts' fades, over the rest a tenth as loud,
  // so a fade that raised a true peak would show above the sound's own (steps in place of the
  // fades do: they ring some 0.06 above it).
  tone_through_fades,
};

// 70 s at 96 kHz of noise and a tone whose level wanders over 30 dB, and the loudest sound.
std::string write_seam_signal(const ScratchFolder& folder, Loudest loudest) {
  const int rate = 96000, channels = 2;
  const std::int64_t frames = 70LL * rate;
  const std::vector<ScanPart> plan = plan_scan_parts(frames, rate, 2);
  if (plan.size() != 2) throw std::logic_error("the signal is meant for two parts");
  const std::int64_t cut = plan[1].kept_begin;
  const std::int64_t in_fade_in = plan[1].first_frame + plan[1].fade_in_frames / 2;
  const std::int64_t in_fade_out = plan[0].last_frame - plan[0].fade_out_frames / 2;
  const auto sample = [&](std::int64_t frame, int channel) {
    const double t = static_cast<double>(frame) / rate;
    const double level_db = -30.0 + 15.0 * std::sin(2 * std::numbers::pi * t / 17.0);
    const double level = std::pow(10.0, level_db / 20.0);
    double value = level * (0.8 * noise(static_cast<std::uint64_t>(frame), channel) +
                            0.5 * std::sin(2 * std::numbers::pi * 997.0 * t));
    if (loudest == Loudest::tone_through_fades) {
      // The tone itself swells in and out over 0.1 s, so only its steady peaks count.
      const std::int64_t begin = plan[1].first_frame - rate, end = plan[0].last_frame + rate;
      const double swell = std::clamp(
          static_cast<double>(std::min(frame - begin, end - frame)) / (rate / 10), 0.0, 1.0);
      const double envelope = 0.5 - 0.5 * std::cos(std::numbers::pi * swell);
      return 0.1 * value + 0.9 * envelope * std::sin(2 * std::numbers::pi * 17000.0 * t + channel);
    }
    if (std::abs(frame - cut) < 96)
      value += 0.9 * std::sin(std::numbers::pi / 2 * static_cast<double>(frame) +
                              std::numbers::pi / 4 + channel);
    if (frame == cut - 1) value += channel == 0 ? 0.85 : -0.85;
    if (frame == cut + rate / 10) value -= 0.8;
    if (frame == in_fade_in || frame == in_fade_out) value += 0.6;
    return value;
  };
  const std::string path = folder.file("seam.wav");
  SoundWriter writer(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate, channels);
  std::vector<float> block;
  for (std::int64_t first = 0; first < frames; first += kBlockFrames) {
    block.clear();
    for (std::int64_t frame = first; frame < std::min(frames, first + kBlockFrames); ++frame)
      for (int c = 0; c < channels; ++c) block.push_back(static_cast<float>(sample(frame, c)));
    writer.write(block);
  }
  writer.close();
  return path;
}

// A real recording, decoded to float at its own rate; empty when no such recording is installed or
// this ffmpeg cannot decode it.
std::string decode_recording(const ScratchFolder& folder) {
  for (const char* candidate : {"/usr/share/games/singularity/music/Awakening.ogg",
                                "/usr/share/hyperrogue/music/hr-domina-hunting.ogg"}) {
    if (!std::filesystem::exists(candidate)) continue;
    const std::string path = folder.file("recording.wav");
    const ProcessOutput output = run_process(
        {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", candidate, "-c:a", "pcm_f32le", path},
        kScanTimeoutSeconds);
    // The cross-built ffmpeg.exe has no Vorbis decoder: under wine the recording is left out.
    if (output.exit_code != 0) continue;
    return path;
  }
  return {};
}

struct SoundCase {
  const char* name;
  std::function<std::string(const ScratchFolder&)> write_whole_file;
};

class ScanPartsAgainstFfmpeg : public ::testing::TestWithParam<SoundCase> {};

TEST_P(ScanPartsAgainstFfmpeg, MergedPartsReportWhatTheWholeScanReports) {
  ScratchFolder folder;
  const std::string whole_path = GetParam().write_whole_file(folder);
  if (whole_path.empty())
    GTEST_SKIP() << "no recording installed (singularity-music or hyperrogue-music) that this "
                    "ffmpeg decodes";
  const SoundInfo info = read_sound_info(whole_path);

  const std::string whole_text = frame_reading_scan(whole_path);
  const FrameReadings whole = read_frame_readings(whole_text);
  ASSERT_EQ(whole.momentary_lufs.size(),
            static_cast<std::size_t>(info.frames / (info.sample_rate_hz / 10)));
  const double ffmpeg_lufs = last_value(whole_text, "lavfi.r128.I");
  const double ffmpeg_range = last_value(whole_text, "lavfi.r128.LRA");
  const double summary_range = summary_loudness_range(whole_text);

  // FFmpeg's own arithmetic, on its own readings.
  const double whole_lufs = integrated_from_momentary(whole.momentary_lufs);
  const double whole_range = loudness_range_from_short_term(whole.short_term_lufs);
  EXPECT_NEAR(whole_lufs, ffmpeg_lufs, 0.001 + 1e-9);
  EXPECT_NEAR(whole_range, ffmpeg_range, 0.001 + 1e-9);

  const std::vector<ScanPart> plan = plan_scan_parts(info.frames, info.sample_rate_hz, 2);
  ASSERT_EQ(plan.size(), 2u);
  std::vector<FrameReadings> part_readings;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const std::string part_path = folder.file("part" + std::to_string(i) + ".wav");
    write_part(whole_path, plan[i], part_path);
    part_readings.push_back(read_frame_readings(frame_reading_scan(part_path)));
    // A faded copy of the sound never peaks above the sound itself.
    EXPECT_LE(part_readings.back().true_peak_linear, whole.true_peak_linear) << "part " << i;
  }
  // Every kept reading is the whole scan's own reading, to the last printed digit.
  std::size_t differing = 0;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const std::int64_t offset = plan[i].first_frame / plan[i].reading_frames;
    const std::int64_t first = plan[i].kept_begin / plan[i].reading_frames;
    const std::int64_t end = plan[i].kept_end / plan[i].reading_frames;
    for (std::int64_t n = first; n < end; ++n) {
      const auto local = static_cast<std::size_t>(n - offset);
      const auto global = static_cast<std::size_t>(n);
      if (part_readings[i].momentary_lufs.at(local) != whole.momentary_lufs.at(global) ||
          part_readings[i].short_term_lufs.at(local) != whole.short_term_lufs.at(global))
        ++differing;
    }
  }
  EXPECT_EQ(differing, 0u);
  const CombinedScan merged = combine_part_readings(plan, part_readings);
  const double merged_peak_linear = std::pow(10.0, merged.true_peak_db / 20.0);
  EXPECT_NEAR(merged.integrated_lufs, ffmpeg_lufs, 0.002);
  EXPECT_NEAR(merged.loudness_range_lu, summary_range, 0.1);
  EXPECT_NEAR(merged_peak_linear, whole.true_peak_linear, 0.001 + 1e-9);

  std::printf(
      "[ %s ] I: FFmpeg %.3f, from its M %.3f, merged %.3f (%+.4f LU); LRA: FFmpeg %.3f (summary "
      "%.1f), from its S %.3f, merged %.3f; true peak: whole %.3f, merged %.3f, parts %.3f %.3f\n",
      GetParam().name, ffmpeg_lufs, whole_lufs, merged.integrated_lufs,
      merged.integrated_lufs - ffmpeg_lufs, ffmpeg_range, summary_range, whole_range,
      merged.loudness_range_lu, whole.true_peak_linear, merged_peak_linear,
      part_readings[0].true_peak_linear, part_readings[1].true_peak_linear);
}

INSTANTIATE_TEST_SUITE_P(Sounds, ScanPartsAgainstFfmpeg,
                         ::testing::Values(SoundCase{"transients_at_cut",
                                                     [](const ScratchFolder& folder) {
                                                       return write_seam_signal(
                                                           folder, Loudest::transients_at_cut);
                                                     }},
                                           SoundCase{"tone_through_fades",
                                                     [](const ScratchFolder& folder) {
                                                       return write_seam_signal(
                                                           folder, Loudest::tone_through_fades);
                                                     }},
                                           SoundCase{"recording", decode_recording}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvala
