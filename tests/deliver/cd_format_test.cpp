// OPTION: the question, the copies and the conversions, on generated unified files.
#include "deliver/cd_format.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <sstream>

#include "deliver/resampler.h"
#include "deliver_fixtures.h"
#include "disc_readers.h"
#include "platform/sound_file.h"

namespace corvala {
namespace {

using testing::CapturedConsole;
using testing::FedInput;
using testing::ScratchFolder;
using testing::UnifiedTag;

const std::string kRule(73, '=');
const std::string kWholeSecond = "    Length: 00:01:00 (75 CD frames), 0 samples of silence added";

std::vector<std::string> question(std::size_t count) {
  return {"",
          kRule,
          "================================ OPTION =================================",
          kRule,
          "",
          "You can optionally convert the processed WAV files to CD format (44.1kHz/16bit).",
          std::to_string(count) + " file(s) would be converted."};
}

std::vector<std::int16_t> pcm16_samples(const std::string& path) {
  SoundReader reader(path);
  std::vector<std::int16_t> all;
  std::vector<std::int16_t> block;
  while (reader.read(block) > 0) all.insert(all.end(), block.begin(), block.end());
  return all;
}

double rms_of(const std::vector<float>& samples, std::size_t from, std::size_t to) {
  double sum = 0.0;
  for (std::size_t i = from; i < to; ++i) sum += double{samples[i]} * samples[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

// A bright master as the unified file holds it: a low tone and an 8 kHz tone whose crests a
// 24 kHz overtone, in phase against them, holds down. The resampler removes the overtone, so the
// CD copy's peaks rise by about 0.2 dB over the unified file's -0.51 dBTP.
void write_bright_unified(const std::string& path, double seconds) {
  constexpr int kRateHz = 96000;
  const auto frames = static_cast<std::size_t>(seconds * kRateHz);
  std::vector<float> samples(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRateHz;
    const double fade = std::min({1.0, t / 0.05, (seconds - t) / 0.05});
    const double turn = 2 * std::numbers::pi * t;
    const double x = std::cos(turn * 100) + std::cos(turn * 8000) - 0.05 * std::cos(turn * 24000);
    samples[2 * i] = samples[2 * i + 1] = static_cast<float>(0.25 * fade * x);
  }
  testing::write_samples(path, kRateHz, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, samples);
  // Float samples scale exactly: one measurement puts the peak where STEP2 would.
  const double gain =
      std::pow(10.0, (-0.51 - testing::measure_with_ffmpeg(path).true_peak_db) / 20);
  for (float& sample : samples) sample = static_cast<float>(sample * gain);
  testing::write_samples(path, kRateHz, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, samples);
}

double level_db(const std::vector<float>& samples) {
  return 20 * std::log10(rms_of(samples, 0, samples.size()));
}

class CdStep : public ::testing::Test {
 protected:
  std::string unified(const std::string& name, int rate_hz, int subtype, double seconds = 1.0) {
    const std::string path = utf8_of(output_ / name);
    testing::make_unified(path, rate_hz, SF_FORMAT_WAV | subtype, seconds,
                          UnifiedTag{"Night Songs", name, "Artist", true});
    records_.push_back(testing::saved_record(path));
    return path;
  }
  std::string cd_path(const std::string& name) { return utf8_of(output_ / "output_cd44" / name); }
  std::string output() const { return utf8_of(output_); }

  ScratchFolder scratch_;
  fs::path output_ = scratch_.path() / "output_unified";
  std::vector<SaveResult> records_;
  void SetUp() override { fs::create_directory(output_); }
};

TEST_F(CdStep, NothingToConvertMeansNoQuestion) {
  unified("a_unified.wav", 44100, SF_FORMAT_PCM_16);
  unified("b_unified.wav", 44100, SF_FORMAT_PCM_16);
  const FedInput input("y\n");
  CapturedConsole console;
  run_cd_step(records_, output(), 4, -0.5);
  EXPECT_EQ(console.text(), "");
  EXPECT_FALSE(fs::exists(output_ / "output_cd44"));
}

TEST_F(CdStep, ConvertsWhatNeedsItAndCopiesTheRest) {
  const std::string converted = unified("a_unified.wav", 96000, SF_FORMAT_FLOAT);
  const std::string copied_b = unified("b_unified.wav", 44100, SF_FORMAT_PCM_16);
  unified("c_unified.wav", 44100, SF_FORMAT_PCM_16);
  fs::last_write_time(path_from_utf8(copied_b),
                      fs::file_time_type::clock::now() - std::chrono::hours(50));

  const FedInput input(" Y \n");
  CapturedConsole console;
  run_cd_step(records_, output(), 1, -0.5);

  const std::string cd_dir = utf8_of(output_ / "output_cd44");
  std::vector<std::string> expected = question(1);
  expected.insert(
      expected.end(),
      {"Convert to CD format? (y/n): ",  // the user's Enter ends this line on screen
       "Converting to CD format... (Parallel: 1 threads)",
       "Resampling method: libsoxr VHQ Kaiser (highest quality)",
       "Dithering: TPDF triangular (16-bit conversion)",
       "Output directory: " + cd_dir,
       "",
       "  [CONVERT] a_unified_cd.wav (96000Hz/FLOAT -> 44.1kHz/16bit)",
       kWholeSecond,
       "  [COPY] b_unified_cd.wav",
       kWholeSecond,
       "  [COPY] c_unified_cd.wav",
       kWholeSecond,
       "",
       "CD format conversion completed",
       "  Converted: 1 file(s)",
       "  Copied: 2 file(s)",
       "  Output: " + cd_dir,
       "  Cue sheet: Night Songs.cue (3 track(s), 00:03:00)",
       "  [WARNING] Red Book: track 1 (a_unified_cd.wav) lasts 00:01:00, under the 4 s a track "
       "needs",
       "  [WARNING] Red Book: track 2 (b_unified_cd.wav) lasts 00:01:00, under the 4 s a track "
       "needs",
       "  [WARNING] Red Book: track 3 (c_unified_cd.wav) lasts 00:01:00, under the 4 s a track "
       "needs",
       "  CD copies Max True Peak: -10.46 dB (Limit: -0.5 dB) -> Within limit: OK",
       ""});
  EXPECT_EQ(console.lines(), expected);

  // The copy is the same file, time stamp included.
  EXPECT_EQ(testing::read_file_bytes(cd_path("b_unified_cd.wav")),
            testing::read_file_bytes(copied_b));
  EXPECT_EQ(fs::last_write_time(path_from_utf8(cd_path("b_unified_cd.wav"))),
            fs::last_write_time(path_from_utf8(copied_b)));

  // The conversion: CD format, the same length in time, the same level, the same tag.
  const SoundInfo info = read_sound_info(cd_path("a_unified_cd.wav"));
  EXPECT_EQ(info.sample_rate_hz, 44100);
  EXPECT_EQ(info.major_name(), "WAV");
  EXPECT_EQ(info.subtype_name(), "PCM_16");
  EXPECT_EQ(info.channels, 2);
  EXPECT_NEAR(static_cast<double>(info.frames), 44100.0, 1.0);
  const auto samples = testing::read_samples(cd_path("a_unified_cd.wav"));
  EXPECT_NEAR(20 * std::log10(rms_of(samples, 20000, 60000) / (0.3 / std::sqrt(2.0))), 0.0, 0.01);
  EXPECT_EQ(testing::id3_frames(cd_path("a_unified_cd.wav")), testing::id3_frames(converted));
  EXPECT_FALSE(testing::id3_frames(converted).empty());
}

TEST_F(CdStep, RequantisesOrResamplesEveryOtherFormat) {
  const std::string pcm24 = unified("p24_unified.wav", 44100, SF_FORMAT_PCM_24);
  unified("r48_unified.wav", 48000, SF_FORMAT_PCM_16, 0.5);
  unified("r22_unified.wav", 22050, SF_FORMAT_PCM_24, 0.5);
  const FedInput input("y\n");
  CapturedConsole console;
  run_cd_step(records_, output(), 1, -0.5);
  const auto lines = console.lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7), question(3));
  const std::vector<std::string> conversions(lines.begin() + 13, lines.begin() + 19);
  // Half a second is 37.5 CD frames: 294 samples of silence complete the 38th.
  const std::string half_second =
      "    Length: 00:00:38 (38 CD frames), 294 samples of silence added";
  EXPECT_EQ(conversions,
            (std::vector<std::string>{
                "  [CONVERT] p24_unified_cd.wav (44100Hz/PCM_24 -> 44.1kHz/16bit)", kWholeSecond,
                "  [CONVERT] r48_unified_cd.wav (48000Hz/PCM_16 -> 44.1kHz/16bit)", half_second,
                "  [CONVERT] r22_unified_cd.wav (22050Hz/PCM_24 -> 44.1kHz/16bit)", half_second}));

  // Same rate: the samples only move by the dither and the truncation, a step each, and by the
  // 32767 scale of the 16-bit encoding (a third of a step at this level).
  const auto before = testing::read_samples(pcm24);
  const auto after = testing::read_samples(cd_path("p24_unified_cd.wav"));
  ASSERT_EQ(before.size(), after.size());
  float worst = 0.0F;
  for (std::size_t i = 0; i < before.size(); ++i)
    worst = std::max(worst, std::fabs(before[i] - after[i]));
  EXPECT_LE(worst, 2.5F / 32768.0F);
  EXPECT_GT(worst, 0.0F);

  // The resampled half second, then exact zeros up to the end of the frame.
  for (const std::string name : {"r48_unified_cd.wav", "r22_unified_cd.wav"}) {
    const SoundInfo info = read_sound_info(cd_path(name));
    EXPECT_EQ(info.sample_rate_hz, 44100) << name;
    EXPECT_EQ(info.subtype_name(), "PCM_16") << name;
    EXPECT_EQ(info.frames, 38 * 588) << name;
    const std::vector<std::int16_t> samples = pcm16_samples(cd_path(name));
    EXPECT_TRUE(std::all_of(samples.end() - 2 * 294, samples.end(), [](std::int16_t s) {
      return s == 0;
    })) << name;
    EXPECT_NE(samples[2 * 22049], 0) << name;  // the sine's last sample, not silence
  }
}

// The fault a mastering engineer found: a bright track's copy read -0.37 dBTP for a -0.5 ceiling.
// Every copy of the album is made again with one trim, the one copied unchanged too, so that the
// copies keep one loudness and their highest true peak lands where the unified files' does.
TEST_F(CdStep, CopiesOverTheCeilingAreTrimmedTogether) {
  const std::string bright = utf8_of(output_ / "bright_unified.wav");
  write_bright_unified(bright, 2.0);
  records_.push_back(testing::saved_record(bright));
  const std::string plain = unified("plain_unified.wav", 44100, SF_FORMAT_PCM_16);
  {
    // The premise: without a trim the copy crosses the ceiling.
    const ScratchFolder elsewhere;
    const CdFileResult untrimmed =
        convert_file_to_cd(bright, "bright_unified_cd.wav", elsewhere.file("untrimmed.wav"));
    ASSERT_TRUE(untrimmed.true_peak_db.has_value()) << untrimmed.peak_error;
    ASSERT_GT(*untrimmed.true_peak_db, -0.5 + 0.1);
  }

  const FedInput input("y\n");
  CapturedConsole console;
  const CdStepTally tally = run_cd_step(records_, output(), 2, -0.5);
  const auto lines = console.lines();
  // The first copies' lines stand as they came; the trim follows them.
  for (const std::string line :
       {"  [CONVERT] bright_unified_cd.wav (96000Hz/FLOAT -> 44.1kHz/16bit)",
        "  [COPY] plain_unified_cd.wav"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << console.text();
  const auto trimmed = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("  CD copies trimmed by ");
  });
  ASSERT_GE(lines.end() - trimmed, 5) << console.text();
  const double trim_db = std::stod(trimmed->substr(std::string("  CD copies trimmed by ").size()));
  EXPECT_EQ(*trimmed, fmt::format("  CD copies trimmed by {:.2f} dB so that their true peak stays "
                                  "under the ceiling",
                                  trim_db));
  EXPECT_EQ(std::vector<std::string>(trimmed + 1, trimmed + 5),
            (std::vector<std::string>{"", "CD format conversion completed",
                                      "  Converted: 2 file(s)", "  Copied: 0 file(s)"}));
  EXPECT_LT(trim_db, -0.05);
  EXPECT_EQ(console.text().find("exceeds the limit"), std::string::npos) << console.text();
  EXPECT_EQ(tally.failed, 0);

  // FFmpeg's own reading of the delivered copies: the highest in the unified files' window.
  double highest = -HUGE_VAL;
  ASSERT_EQ(tally.copies.size(), 2U);
  for (const auto& [source, copy] : tally.copies) {
    const double peak = testing::measure_with_ffmpeg(cd_path(copy.file_name)).true_peak_db;
    ASSERT_TRUE(copy.true_peak_db.has_value()) << source;
    EXPECT_NEAR(*copy.true_peak_db, peak, 0.001) << source;
    highest = std::max(highest, *copy.true_peak_db);
    EXPECT_NEAR(copy.trim_db, trim_db, 0.005) << source;  // one trim for the album
    EXPECT_EQ(copy.trim_db, tally.copies.front().second.trim_db) << source;
  }
  EXPECT_LE(highest, -0.5 - 0.01 + 0.0005);
  EXPECT_GE(highest, -0.5 - 0.05 - 0.0005);
  EXPECT_TRUE(testing::ends_with_lines(
      lines,
      {fmt::format("  CD copies Max True Peak: {:.2f} dB (Limit: -0.5 dB) -> Within limit: OK",
                   highest),
       ""}));

  // The copy that needed no conversion is the same sound, lower by the trim, with its tag.
  EXPECT_NEAR(level_db(testing::read_samples(cd_path("plain_unified_cd.wav"))) -
                  level_db(testing::read_samples(plain)),
              trim_db, 0.01);
  EXPECT_EQ(read_sound_info(cd_path("plain_unified_cd.wav")).frames, 44100);
  EXPECT_EQ(testing::id3_frames(cd_path("plain_unified_cd.wav")), testing::id3_frames(plain));
}

// A meter that always reads the copy over the ceiling: the trim stops after a few passes, and the
// verdict still says what the copy is.
TEST_F(CdStep, ATrimThatCannotLandStopsAndTheVerdictSaysSo) {
  unified("a_unified.wav", 48000, SF_FORMAT_PCM_24, 0.5);
  const testing::FakeFfmpeg fake(
      "copy-input copy.wav\n"
      "stderr   Integrated loudness:\\n    I:         -10.0 LUFS\\n"
      "  True peak:\\n    Peak:       -0.1 dBFS\\n\n");
  const FedInput input("y\n");
  CapturedConsole console;
  const CdStepTally tally = run_cd_step(records_, output(), 1, -0.5);
  EXPECT_EQ(fake.calls(), 4);  // the copy, then three trimmed ones
  EXPECT_TRUE(testing::ends_with_lines(
      console.lines(),
      {"  CD copies trimmed by -1.29 dB so that their true peak stays under the ceiling", "",
       "CD format conversion completed", "  Converted: 1 file(s)", "  Copied: 0 file(s)",
       "  Output: " + utf8_of(output_ / "output_cd44"),
       "  Cue sheet: Night Songs.cue (1 track(s), 00:00:38)",
       "  [WARNING] Red Book: track 1 (a_unified_cd.wav) lasts 00:00:38, under the 4 s a track "
       "needs",
       "  [WARNING] a_unified_cd.wav: True Peak -0.10 dB exceeds the limit (-0.5 dB)",
       "  CD copies Max True Peak: -0.10 dB (Limit: -0.5 dB) -> Exceeds limit: NG", ""}))
      << console.text();
  ASSERT_EQ(tally.copies.size(), 1U);
  EXPECT_NEAR(tally.copies[0].second.trim_db, 3 * (-0.53 + 0.1), 1e-9);
}

// A disc has no mono track (cdrdao: "require 2 channels"): the channel goes to both sides, exactly
// as it is where the samples already are CD samples.
TEST_F(CdStep, AMonoTrackBecomesAStereoCopy) {
  unified("stereo_unified.wav", 44100, SF_FORMAT_PCM_16, 4.0);
  const std::string mono44 = utf8_of(output_ / "m44_unified.wav");
  testing::write_wav(mono44, 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {{4.0, 0.3, 440.0}});
  records_.push_back(testing::saved_record(mono44));
  const std::string mono48 = utf8_of(output_ / "m48_unified.wav");
  testing::write_wav(mono48, 48000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_24, {{4.0, 0.3, 440.0}});
  records_.push_back(testing::saved_record(mono48));

  const FedInput input("y\n");
  CapturedConsole console;
  const CdStepTally tally = run_cd_step(records_, output(), 1, -0.5);
  const auto lines = console.lines();
  // The mono file of CD samples is no copy as it stands: it counts among the conversions.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7), question(2));
  for (const std::string line : {"  [CONVERT] m44_unified_cd.wav (44100Hz/PCM_16 -> 44.1kHz/16bit)",
                                 "  [CONVERT] m48_unified_cd.wav (48000Hz/PCM_24 -> 44.1kHz/16bit)",
                                 "  [COPY] stereo_unified_cd.wav"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << console.text();
  EXPECT_EQ(console.text().find("channel(s)"), std::string::npos) << console.text();
  EXPECT_EQ(tally.failed, 0);

  for (const std::string name : {"m44_unified_cd.wav", "m48_unified_cd.wav"}) {
    const testing::AudioStream stream = testing::probe_audio(cd_path(name));
    EXPECT_EQ(stream.channels, 2) << name;
    EXPECT_EQ(stream.sample_rate, 44100) << name;
    const std::vector<std::int16_t> copy = pcm16_samples(cd_path(name));
    bool same_sides = true;
    for (std::size_t i = 0; i + 1 < copy.size(); i += 2)
      same_sides = same_sides && copy[i] == copy[i + 1];
    EXPECT_TRUE(same_sides) << name;
    EXPECT_NEAR(level_db(testing::read_samples(cd_path(name))),
                level_db(testing::read_samples(mono44)), 0.01)
        << name;
  }
  // The CD samples themselves are left as they were: no dither where nothing is requantised.
  std::vector<std::int16_t> both;
  for (const std::int16_t sample : pcm16_samples(mono44)) both.insert(both.end(), {sample, sample});
  EXPECT_EQ(pcm16_samples(cd_path("m44_unified_cd.wav")), both);

  if (!testing::disc_readers_available()) GTEST_SKIP() << "cuetools, cdrdao or shntool missing";
  const testing::ReaderRun toc =
      testing::run_reader({"cdrdao", "show-toc", "album.cue"}, output_ / "output_cd44");
  EXPECT_EQ(toc.exit_code, 0) << toc.output;
  EXPECT_EQ(testing::last_track_end(toc.output), "00:14:00") << toc.output;
}

// A copy of a file already in CD format takes the peak FFmpeg measured of that file; a conversion
// is measured where it is written, before it takes its name.
TEST_F(CdStep, EachCopysPeakIsMeasuredOnceOnTheCopyItself) {
  unified("a_unified.wav", 96000, SF_FORMAT_FLOAT);
  unified("b_unified.wav", 44100, SF_FORMAT_PCM_16);
  records_.back().true_peak_db = -0.52;  // as the last iteration measured it
  const testing::FakeFfmpeg fake("log-args scan{call}.txt\ncopy-input copy{call}.wav\nrun-real");
  const FedInput input("y\n");
  CapturedConsole console;
  run_cd_step(records_, output(), 1, -0.5);

  ASSERT_EQ(fake.calls(), 1);
  const auto args = testing::split_lines(testing::read_file_bytes(fake.file("scan1.txt")));
  const auto input_arg = std::find(args.begin(), args.end(), "-i");
  ASSERT_LT(input_arg + 1, args.end());
  // FFmpeg read the copy's bytes as they were written: its format and every sample it holds.
  EXPECT_EQ(*(input_arg + 1), "pipe:0");
  const testing::WavSound streamed = testing::wav_sound_of(testing::read_file_bytes(fake.file("copy1.wav")));
  const testing::WavSound delivered =
      testing::wav_sound_of(testing::read_file_bytes(cd_path("a_unified_cd.wav")));
  EXPECT_EQ(streamed.format, delivered.format);
  EXPECT_FALSE(delivered.samples.empty());
  EXPECT_TRUE(streamed.samples == delivered.samples);
  // Under the ceiling by its guard: no copy is made again.
  EXPECT_TRUE(testing::ends_with_lines(
      console.lines(),
      {"  CD copies Max True Peak: -0.52 dB (Limit: -0.5 dB) -> Within limit: OK", ""}))
      << console.text();
}

// A copy that would end inside a CD frame gets silence up to the frame's end, never a cut: one
// already in CD format keeps its samples exactly. The cue sheet beside the copies lists them in
// track-number order, and the readers of Debian take both.
TEST_F(CdStep, EveryCopyEndsOnAWholeCdFrameAndTheCueSheetPointsAtThem) {
  const std::string cd16 = utf8_of(output_ / "x_unified.wav");
  testing::make_unified(
      cd16, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.5,
      UnifiedTag{
          std::nullopt, "Second", "Ann", false, {{"TRCK", "2/2"}, {"TSRC", "US-S1Z-24-00002"}}});
  records_.push_back(testing::saved_record(cd16));
  const std::string hi_res = utf8_of(output_ / "y_unified.wav");
  testing::make_unified(hi_res, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 0.5,
                        UnifiedTag{std::nullopt,
                                   "First \"One\"",
                                   "Bob",
                                   false,
                                   {{"TRCK", "1/2"}, {"TXXX:ISRC", "US-S1Z-24-00001"}}});
  records_.push_back(testing::saved_record(hi_res));

  const FedInput input("y\n");
  CapturedConsole console;
  run_cd_step(records_, output(), 1, -0.5);
  const auto lines = console.lines();
  const auto copy_line = std::find(lines.begin(), lines.end(), "  [COPY] x_unified_cd.wav");
  ASSERT_NE(copy_line, lines.end());
  EXPECT_EQ(copy_line[1], "    Length: 00:00:38 (38 CD frames), 294 samples of silence added");
  EXPECT_TRUE(testing::ends_with_lines(
      lines, {"  Cue sheet: album.cue (2 track(s), 00:01:01)",
              "  [WARNING] Red Book: track 1 (y_unified_cd.wav) lasts 00:00:38, under the 4 s a "
              "track needs",
              "  [WARNING] Red Book: track 2 (x_unified_cd.wav) lasts 00:00:38, under the 4 s a "
              "track needs",
              "  CD copies Max True Peak: -10.46 dB (Limit: -0.5 dB) -> Within limit: OK", ""}))
      << console.text();

  // The 16-bit file's samples, exactly, then silence; its tag came along.
  const std::vector<std::int16_t> source = pcm16_samples(cd16);
  std::vector<std::int16_t> expected = source;
  expected.resize(38 * 588 * 2, 0);
  EXPECT_EQ(pcm16_samples(cd_path("x_unified_cd.wav")), expected);
  EXPECT_EQ(testing::id3_frames(cd_path("x_unified_cd.wav")), testing::id3_frames(cd16));
  EXPECT_EQ(read_sound_info(cd_path("y_unified_cd.wav")).frames, 38 * 588);

  const std::string cue = testing::read_file_bytes(cd_path("album.cue"));
  EXPECT_EQ(cue,
            "FILE \"y_unified_cd.wav\" WAVE\r\n"
            "  TRACK 01 AUDIO\r\n"
            "    TITLE \"First 'One'\"\r\n"
            "    PERFORMER \"Bob\"\r\n"
            "    ISRC USS1Z2400001\r\n"
            "    PREGAP 00:02:00\r\n"
            "    INDEX 01 00:00:00\r\n"
            "FILE \"x_unified_cd.wav\" WAVE\r\n"
            "  TRACK 02 AUDIO\r\n"
            "    TITLE \"Second\"\r\n"
            "    PERFORMER \"Ann\"\r\n"
            "    ISRC USS1Z2400002\r\n"
            "    INDEX 01 00:00:00\r\n");
  EXPECT_EQ(testing::folder_entries(output_ / "output_cd44"),
            (std::vector<std::string>{"album.cue", "x_unified_cd.wav", "y_unified_cd.wav"}));

  if (!testing::disc_readers_available()) GTEST_SKIP() << "cuetools, cdrdao or shntool missing";
  const fs::path cd_dir = output_ / "output_cd44";
  const testing::ReaderRun lengths =
      testing::run_reader({"shntool", "len", "x_unified_cd.wav", "y_unified_cd.wav"}, cd_dir);
  ASSERT_EQ(lengths.exit_code, 0) << lengths.output;
  int rows = 0;
  for (const std::string& row : testing::split_lines(lengths.output)) {
    std::istringstream columns(row);
    std::string length, size, unit, cdr;
    columns >> length >> size >> unit >> cdr;
    if (row.find("_unified_cd.wav") == std::string::npos) continue;
    ++rows;
    // c: not CD quality, b: not cut on a frame ("sector") boundary; s: under 4 s, as it is.
    EXPECT_EQ(cdr, "--s") << row;
  }
  EXPECT_EQ(rows, 2) << lengths.output;
  const testing::ReaderRun print =
      testing::run_reader({"cueprint", "-d", "", "-t", "%n|%t|%p|%i\\n", "album.cue"}, cd_dir);
  EXPECT_EQ(print.output, "1|First 'One'|Bob|USS1Z2400001\n2|Second|Ann|USS1Z2400002\n");
  const testing::ReaderRun toc = testing::run_reader({"cdrdao", "show-toc", "album.cue"}, cd_dir);
  ASSERT_EQ(toc.exit_code, 0) << toc.output;
  EXPECT_EQ(testing::last_track_end(toc.output), "00:03:01") << toc.output;
}

TEST_F(CdStep, AnythingButYesSkips) {
  unified("a_unified.wav", 96000, SF_FORMAT_PCM_24, 0.2);
  for (const std::string answer : {"NO\n", "n\n", "\n", "no", "yeah\n"}) {
    const FedInput input(answer);
    CapturedConsole console;
    run_cd_step(records_, output(), 4, -0.5);
    std::vector<std::string> expected = question(1);
    expected.push_back("Convert to CD format? (y/n): CD format conversion skipped");
    EXPECT_EQ(console.lines(), expected) << answer;
    EXPECT_FALSE(fs::exists(output_ / "output_cd44")) << answer;
  }
}

TEST_F(CdStep, ClosedInputLeavesTheStep) {
  unified("a_unified.wav", 96000, SF_FORMAT_PCM_24, 0.2);
  const FedInput input("");
  CapturedConsole console;
  EXPECT_THROW(run_cd_step(records_, output(), 4, -0.5), std::runtime_error);
  EXPECT_FALSE(fs::exists(output_ / "output_cd44"));
}

TEST_F(CdStep, FilesThatVanishOrBreakFailAlone) {
  unified("good_unified.wav", 48000, SF_FORMAT_PCM_24, 0.3);
  const std::string gone = unified("gone_unified.wav", 48000, SF_FORMAT_PCM_24, 0.3);
  const std::string broken = unified("broken_unified.wav", 48000, SF_FORMAT_PCM_24, 0.3);
  fs::remove(path_from_utf8(gone));
  testing::write_file_bytes(broken, std::string(3000, 'x'));
  SaveResult failed;
  failed.file_name = "failed_trimmed.wav";
  failed.output_path = utf8_of(output_ / "failed_unified.wav");  // never examined
  records_.insert(records_.begin(), failed);

  const FedInput input("y\n");
  CapturedConsole console;
  run_cd_step(records_, output(), 8, -0.5);
  auto lines = console.lines();
  ASSERT_GE(lines.size(), 2U);
  EXPECT_EQ(lines[0].rfind("  Warning: Cannot check format for gone_unified.wav: ", 0), 0U)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("  Warning: Cannot check format for broken_unified.wav: ", 0), 0U)
      << lines[1];
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.begin() + 9), question(1));
  EXPECT_EQ(lines.at(10), "Converting to CD format... (Parallel: 4 threads)");  // all four records
  std::vector<std::string> per_file(lines.begin() + 15, lines.begin() + 19);
  const auto good = std::find_if(per_file.begin(), per_file.end(), [](const std::string& line) {
    return line.rfind("  [CONVERT] good_unified_cd.wav (48000Hz/PCM_24", 0) == 0;
  });
  ASSERT_NE(good, per_file.end());
  ASSERT_NE(good + 1, per_file.end());
  EXPECT_EQ(good[1].rfind("    Length: ", 0), 0U);  // only a copy has a length
  per_file.erase(good, good + 2);
  std::sort(per_file.begin(), per_file.end());
  ASSERT_EQ(per_file.size(), 2U);
  EXPECT_EQ(per_file[0].rfind("  [ERROR] broken_unified_cd.wav: ", 0), 0U) << per_file[0];
  EXPECT_EQ(per_file[1].rfind("  [ERROR] gone_unified_cd.wav: ", 0), 0U) << per_file[1];
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 21, lines.begin() + 25),
            (std::vector<std::string>{"  Converted: 1 file(s)", "  Copied: 0 file(s)",
                                      "  Output: " + utf8_of(output_ / "output_cd44"),
                                      "  Cue sheet: Night Songs.cue (1 track(s), 00:00:23)"}));
  EXPECT_EQ(testing::folder_entries(scratch_.path()), std::vector<std::string>{"output_unified"});
}

}  // namespace
}  // namespace corvala
