#include "unify/analysis.h"
#include "unify/gain_stage.h"
#include "platform/sound_file.h"
#include "support/fixtures.h"
#include "unify/scripted_ffmpeg.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>

namespace corvala::testing {
namespace {

// Builds a record as it would look after measurement, with the target and gain still unset. The
// path is put together before the name is moved from, so those two lines must keep their order.
FileCharacteristics analysed(int index, std::string name, double lufs, double true_peak_db) {
  FileCharacteristics record;
  record.index = index;
  record.file_path = "/album/trimmed/" + name;
  record.file_name = std::move(name);
  record.current_lufs = lufs;
  record.current_true_peak_db = true_peak_db;
  return record;
}

TEST(Target, QuietestPossibleLoudnessSetsTheTargetForEveryFile) {
  CapturedConsole console;
  // A reaches -13.5 under the -0.5 ceiling, B -12.5: A sets the target, aimed 0.03 dB under.
  std::vector<FileCharacteristics> two{analysed(0, "A.wav", -14.0, -1.0),
                                       analysed(1, "B.wav", -20.0, -8.0)};
  // A may rise by 0.5 dB to the ceiling and B by 7.5 dB, giving -13.5 and -12.5. The lower one
  // less 0.03 is the target, -13.53. A then needs 0.47 dB and peaks at -0.53, and B needs 6.47 dB
  // and peaks at -1.53, so neither passes the ceiling.
  EXPECT_NEAR(set_common_target(two, -0.5, 1), -13.53, 1e-12);
  EXPECT_NEAR(two[0].required_gain, 0.47, 1e-12);
  EXPECT_NEAR(two[1].required_gain, 6.47, 1e-12);
  EXPECT_NEAR(two[1].target_lufs, -13.53, 1e-12);

  // Alone, a file gets the gain that lifts its true peak to just under the ceiling.
  std::vector<FileCharacteristics> one{analysed(0, "take 3.wav", -18.2, -3.1)};
  set_common_target(one, -0.5, 1);
  // From -3.1 up to -0.5 are 2.6 dB, less the margin of 0.03.
  EXPECT_NEAR(one[0].required_gain, 2.57, 1e-12);
}

TEST(Target, TablesAreSortedByNameAndAlignedByDisplayWidth) {
  std::vector<FileCharacteristics> records{
      analysed(0, "Track 01_trimmed.wav", -20.0, -8.0),
      analysed(1, "夜の歌_trimmed.wav", -16.3, -3.2),
      analysed(2, "Café – Live_trimmed.wav", -14.0, -1.0),
      analysed(3, "春夏秋冬の歌とその他の曲たちのメドレー_trimmed.wav", -18.2, -6.0),
  };
  CapturedConsole console;
  set_common_target(records, -0.5, 1);
  // Columns line up by display width: each Japanese character counts as two. The long name is cut
  // to 18 such characters and three dots, 39 columns, in the first table, and to 15 and three
  // dots, 33 columns, in the second with its narrower name column. The gains follow from the
  // unrounded target of -13.63, as in -13.63 + 14.0 = 0.37.
  const std::string rule(73, '-');
  const std::vector<std::string> expected{
      "File Name                                     LUFS    TP Margin  Max LUFS",
      rule,
      "Café – Live_trimmed.wav                       -14.0      +0.5    -13.5",
      "Track 01_trimmed.wav                          -20.0      +7.5    -12.5",
      "夜の歌_trimmed.wav                            -16.3      +2.7    -13.6",
      "春夏秋冬の歌とその他の曲たちのメドレ...       -18.2      +5.5    -12.7",
      rule,
      "",
      "Unified Target LUFS (T-LUFS): -13.6 dB",
      "",
      "File Name                              T-LUFS    LUFS    Applied Gain (AG)",
      rule,
      "Café – Live_trimmed.wav                 -13.6   -14.0         +0.37",
      "Track 01_trimmed.wav                    -13.6   -20.0         +6.37",
      "夜の歌_trimmed.wav                      -13.6   -16.3         +2.67",
      "春夏秋冬の歌とその他の曲たちの...       -13.6   -18.2         +4.57",
      rule,
  };
  EXPECT_EQ(console.lines(), expected);
  // The rows are sorted for printing only.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(records[static_cast<std::size_t>(i)].index, i);
}

TEST(Target, AmbiguousWidthTwoWidensAccentedNames) {
  std::vector<FileCharacteristics> records{analysed(0, "Café – Live_trimmed.wav", -14.0, -1.0)};
  CapturedConsole console;
  // The last argument is the width given to characters that Unicode calls ambiguous. With 2, both
  // the "é" and the "–" take two columns, so the name counts as 25 instead of 23 and gets two
  // spaces fewer behind it.
  set_common_target(records, -0.5, 2);
  const std::vector<std::string> lines = console.lines();
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[2], "Café – Live_trimmed.wav                     -14.0      +0.5    -13.5");
  EXPECT_EQ(lines[9], "Café – Live_trimmed.wav               -13.5   -14.0         +0.47");
}

class AnalyzeFiles : public ::testing::Test {
 protected:
  // Must stay the first member, because the paths below are initialised from it in order of
  // declaration. The paths alone create no files.
  ScratchFolder scratch;
  std::string a = scratch.file("a_trimmed.wav");
  std::string b = scratch.file("b_trimmed.wav");
  std::string c = scratch.file("c_trimmed.wav");
  std::string d = scratch.file("d_trimmed.wav");
};

TEST_F(AnalyzeFiles, KeepsWhatCouldBeMeasuredAndReportsTheRest) {
  // a: a constant 0.25 over more than one block: all DC, which the analysis measures without.
  write_wav(a, 48000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, {{2.0, 0.25, 0.0}});
  write_file_bytes(b, "this is not a sound file");
  write_wav(c, 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {{0.5, 0.0}});
  write_wav(d, 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {{0.5, 0.1}});
  // The largest files go first (a, then c and d in their order), b last; b never reaches FFmpeg.
  ScriptedFfmpeg ffmpeg({"-20.0 -3.0", "-30.0 -10.0", "fail"});

  CapturedConsole console;
  const double before = wall_clock_seconds();
  // One thread makes the order of the calls, and so of the scripted answers, predictable. The last
  // list holds one offset entry per input, in the order of the inputs, and only the first has an
  // offset.
  const std::optional<AnalysisResult> result = analyze_files(
      {a, b, c, d}, 1, -0.5, 1, {}, nullptr, {DcRemoval{{0.25, 0.25}, nullptr}, {}, {}, {}});
  ASSERT_TRUE(result.has_value());

  const std::vector<std::string> lines = console.lines();
  ASSERT_GE(lines.size(), 9u);
  EXPECT_EQ(lines[0], "Analyzing audio files with FFmpeg ebur128... (Parallel: 1 threads)");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "  Completed (1/4): a_trimmed.wav");
  // The number is the file's place among the inputs and not a running count: c finishes second but
  // is the third input.
  EXPECT_EQ(lines[3], "  Completed (3/4): c_trimmed.wav");
  EXPECT_EQ(lines[4], "  Error: " + d +
                          " - Analysis failed: LUFS and True Peak calculation failed: FFmpeg "
                          "execution failed");
  EXPECT_TRUE(lines[5].starts_with("  Error: " + b + " - Analysis failed: ")) << lines[5];
  // The reason for b is not compared word for word, but there has to be one after the prefix.
  EXPECT_GT(lines[5].size(), ("  Error: " + b + " - Analysis failed: ").size());
  EXPECT_EQ(lines[6], "");
  EXPECT_EQ(lines[7], "Calculating target LUFS...");
  EXPECT_EQ(lines[8], "");
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_EQ(lines[11], "a_trimmed.wav" + std::string(31, ' ') + "  -20.0      +2.5    -17.5");
  EXPECT_EQ(lines[12], "c_trimmed.wav" + std::string(31, ' ') + "  -30.0      +9.5    -20.5");

  ASSERT_EQ(result->records.size(), 2u);
  // Files that failed leave no gap in the records, so the second record is c. Its index still
  // gives its original place, which is how a record is matched to its input.
  const FileCharacteristics& first = result->records[0];
  const FileCharacteristics& third = result->records[1];
  EXPECT_EQ(first.index, 0);
  EXPECT_EQ(third.index, 2);
  EXPECT_EQ(first.file_path, a);
  EXPECT_EQ(first.file_name, "a_trimmed.wav");
  EXPECT_EQ(first.sample_rate, 48000);
  EXPECT_EQ(third.sample_rate, 44100);
  EXPECT_DOUBLE_EQ(first.current_lufs, -20.0);
  EXPECT_DOUBLE_EQ(first.current_true_peak_db, -3.0);
  // Without its offset, a holds nothing but zeros, and c is silent from the start. The level of
  // zero is minus infinity in dB, and the analysis must accept it rather than treat it as a
  // failure.
  EXPECT_TRUE(std::isinf(first.rms_db) && first.rms_db < 0);
  EXPECT_TRUE(std::isinf(third.rms_db) && third.rms_db < 0);
  // The offset trimming found travels on with the record, for the gain stage.
  EXPECT_EQ(first.dc_removal.offsets, (std::vector<double>{0.25, 0.25}));
  EXPECT_TRUE(third.dc_removal.offsets.empty());
  EXPECT_EQ(first.iteration, 0);
  EXPECT_GE(first.start_time, before);
  EXPECT_LE(first.start_time, wall_clock_seconds());
  // c reaches only -30.0 + 9.5 = -20.5 and so sets the target. The louder a, at -20.0, has to be
  // lowered by 0.53 dB.
  EXPECT_NEAR(result->target_lufs, -20.53, 1e-12);
  EXPECT_NEAR(first.required_gain, -0.53, 1e-12);
  EXPECT_NEAR(third.target_lufs, -20.53, 1e-12);

  // FFmpeg read each file as 32-bit float without its DC, every frame of it.
  const std::vector<float> streamed_a = read_samples(ffmpeg.scanned_file(1));
  EXPECT_EQ(streamed_a, std::vector<float>(read_samples(a).size(), 0.0f));
  EXPECT_EQ(read_sound_info(ffmpeg.scanned_file(1)).subtype(), SF_FORMAT_FLOAT);
  // No offset was given for c, so its samples must arrive unchanged. 16-bit values fit into a
  // 32-bit float exactly, which allows a comparison without tolerance.
  EXPECT_EQ(read_samples(ffmpeg.scanned_file(2)), read_samples(c));
}

TEST_F(AnalyzeFiles, NothingMeasurableGivesNoResultAndNoTables) {
  write_file_bytes(b, "RIFF");
  write_wav(d, 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {{0.5, 0.1}});
  // One answer is enough, since b already fails when it is opened and only d gets as far as
  // FFmpeg.
  ScriptedFfmpeg ffmpeg({"fail"});
  CapturedConsole console;
  EXPECT_FALSE(analyze_files({b, d}, 2, -0.5, 1).has_value());
  const std::vector<std::string> lines = console.lines();
  // The four lines are the heading, a blank line and one error per file, so the target heading and
  // the tables are left out. With two threads either error may come first, hence only their prefix
  // is checked.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Analyzing audio files with FFmpeg ebur128... (Parallel: 2 threads)");
  EXPECT_EQ(lines[1], "");
  EXPECT_TRUE(lines[2].starts_with("  Error: ")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("  Error: ")) << lines[3];
}

}  // namespace
}  // namespace corvala::testing
