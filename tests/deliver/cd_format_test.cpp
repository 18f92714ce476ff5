// OPTION: the question, the copies and the conversions, on generated unified files.
#include "deliver/cd_format.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>

#include "deliver/resampler.h"
#include "deliver_fixtures.h"
#include "platform/sound_file.h"

namespace corvala {
namespace {

using testing::CapturedConsole;
using testing::FedInput;
using testing::ScratchFolder;
using testing::UnifiedTag;

const std::string kRule(73, '=');

std::vector<std::string> question(std::size_t count) {
  return {"",
          kRule,
          "================================ OPTION =================================",
          kRule,
          "",
          "You can optionally convert the processed WAV files to CD format (44.1kHz/16bit).",
          std::to_string(count) + " file(s) would be converted."};
}

double rms_of(const std::vector<float>& samples, std::size_t from, std::size_t to) {
  double sum = 0.0;
  for (std::size_t i = from; i < to; ++i) sum += double{samples[i]} * samples[i];
  return std::sqrt(sum / static_cast<double>(to - from));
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
       "Dithering: TPDF triangular (16-bit conversion)", "Output directory: " + cd_dir, "",
       "  [CONVERT] a_unified_cd.wav (96000Hz/FLOAT -> 44.1kHz/16bit)", "  [COPY] b_unified_cd.wav",
       "  [COPY] c_unified_cd.wav", "", "CD format conversion completed", "  Converted: 1 file(s)",
       "  Copied: 2 file(s)", "  Output: " + cd_dir,
       "  CD copies Max True Peak: -10.46 dB (Limit: -0.5 dB) -> Within limit: OK", ""});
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
  const std::vector<std::string> conversions(lines.begin() + 13, lines.begin() + 16);
  EXPECT_EQ(conversions, (std::vector<std::string>{
                             "  [CONVERT] p24_unified_cd.wav (44100Hz/PCM_24 -> 44.1kHz/16bit)",
                             "  [CONVERT] r48_unified_cd.wav (48000Hz/PCM_16 -> 44.1kHz/16bit)",
                             "  [CONVERT] r22_unified_cd.wav (22050Hz/PCM_24 -> 44.1kHz/16bit)"}));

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

  for (const auto& [name, seconds] :
       {std::pair{"r48_unified_cd.wav", 0.5}, std::pair{"r22_unified_cd.wav", 0.5}}) {
    const SoundInfo info = read_sound_info(cd_path(name));
    EXPECT_EQ(info.sample_rate_hz, 44100) << name;
    EXPECT_EQ(info.subtype_name(), "PCM_16") << name;
    EXPECT_NEAR(static_cast<double>(info.frames), seconds * 44100, 1.0) << name;
  }
}

// Each copy is measured once written: a copy over the ceiling is named, and the closing verdict
// compares the highest peak of the copies with the ceiling as the report does (0.01 dB margin).
TEST_F(CdStep, CopiesOverTheCeilingAreNamed) {
  unified("quiet_unified.wav", 48000, SF_FORMAT_PCM_24);
  const std::string hot = utf8_of(output_ / "hot_unified.wav");
  testing::write_wav(hot, 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {{1.0, 0.99, 1000.0}});
  records_.push_back(testing::saved_record(hot));
  const FedInput input("y\n");
  CapturedConsole console;
  run_cd_step(records_, output(), 1, -0.5);
  const auto lines = console.lines();
  ASSERT_GE(lines.size(), 3U);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{
                "  [WARNING] hot_unified_cd.wav: True Peak -0.09 dB exceeds the limit (-0.5 dB)",
                "  CD copies Max True Peak: -0.09 dB (Limit: -0.5 dB) -> Exceeds limit: NG", ""}));
  // The copies themselves stay as they are.
  EXPECT_EQ(testing::read_file_bytes(cd_path("hot_unified_cd.wav")), testing::read_file_bytes(hot));
}

// A copy of a file already in CD format takes the peak FFmpeg measured of that file; a conversion
// is measured where it is written, before it takes its name.
TEST_F(CdStep, EachCopysPeakIsMeasuredOnceOnTheCopyItself) {
  unified("a_unified.wav", 96000, SF_FORMAT_FLOAT);
  unified("b_unified.wav", 44100, SF_FORMAT_PCM_16);
  records_.back().true_peak_db = -0.2;  // as the last iteration measured it
  const testing::FakeFfmpeg fake("log-args scan{call}.txt\ncopy-input copy{call}.wav\nrun-real");
  const FedInput input("y\n");
  CapturedConsole console;
  run_cd_step(records_, output(), 1, -0.5);

  ASSERT_EQ(fake.calls(), 1);
  const auto args = testing::split_lines(testing::read_file_bytes(fake.file("scan1.txt")));
  const auto input_arg = std::find(args.begin(), args.end(), "-i");
  ASSERT_LT(input_arg + 1, args.end());
  EXPECT_EQ(path_from_utf8(*(input_arg + 1)).parent_path(), output_ / "output_cd44");
  EXPECT_EQ(testing::read_file_bytes(fake.file("copy1.wav")),
            testing::read_file_bytes(cd_path("a_unified_cd.wav")));
  const auto lines = console.lines();
  ASSERT_GE(lines.size(), 3U);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{
                "  [WARNING] b_unified_cd.wav: True Peak -0.20 dB exceeds the limit (-0.5 dB)",
                "  CD copies Max True Peak: -0.20 dB (Limit: -0.5 dB) -> Exceeds limit: NG", ""}));
}

TEST_F(CdStep, AnythingButYesSkips) {
  unified("a_unified.wav", 96000, SF_FORMAT_PCM_24, 0.2);
  for (const std::string answer : {"yes\n", "n\n", "\n", "no"}) {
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
  std::vector<std::string> per_file(lines.begin() + 15, lines.begin() + 18);
  std::sort(per_file.begin(), per_file.end());
  ASSERT_EQ(per_file.size(), 3U);
  EXPECT_EQ(per_file[0].rfind("  [CONVERT] good_unified_cd.wav (48000Hz/PCM_24", 0), 0U)
      << per_file[0];
  EXPECT_EQ(per_file[1].rfind("  [ERROR] broken_unified_cd.wav: ", 0), 0U) << per_file[1];
  EXPECT_EQ(per_file[2].rfind("  [ERROR] gone_unified_cd.wav: ", 0), 0U) << per_file[2];
  EXPECT_EQ(std::vector<std::string>(lines.end() - 5, lines.end() - 3),
            (std::vector<std::string>{"  Converted: 1 file(s)", "  Copied: 0 file(s)"}));
  EXPECT_EQ(testing::folder_entries(scratch_.path()), std::vector<std::string>{"output_unified"});
}

}  // namespace
}  // namespace corvala
