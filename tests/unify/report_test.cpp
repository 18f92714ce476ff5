/*
 * Checks the text that the unification stage prints: single table rows, the whole report, and the
 * warnings about files off target. The helpers build result and save records by hand, so no audio
 * is read and each printed number can be worked out from a test's own figures. Whole reports go
 * through `report_lines`, which captures the console and hands back its lines. The comparisons are
 * literal, so a change of wording, spacing or rounding in the report has to be made here too.
 */
#include "unify/report.h"
#include "support/fixtures.h"
#include "unify/analysis.h"

#include <gtest/gtest.h>

namespace corvala::testing {
namespace {

// Only the RMS afterwards is derived from the gain. Loudness and peak are given for both sides, so
// a test can describe a file that missed its target. `target_lufs` keeps its default; a test that
// needs it sets it on the results.
IterationResult row(std::string file_name, double gain, double rms, double lufs_before,
                    double lufs_after, double tp_before, double tp_after) {
  IterationResult result;
  result.file_name = std::move(file_name);
  result.applied_gain = gain;
  result.before_rms = rms;
  // Gain in dB simply adds to a level in dB: -20.1 with +2.2 gives the -17.9 expected in the first
  // row below.
  result.after_rms = rms + gain;
  result.before_lufs = lufs_before;
  result.after_lufs = lufs_after;
  result.before_tp = tp_before;
  result.after_tp = tp_after;
  return result;
}

// The output path and name stay empty, so the expected report lines rest on `file_name` and
// `success` alone.
SaveResult saved(std::string file_name) {
  SaveResult record;
  record.file_name = std::move(file_name);
  record.success = true;
  return record;
}

// `success` is left at its default, which has to be false for the report to list the record among
// the failed saves.
SaveResult failed(std::string file_name, std::string error) {
  SaveResult record;
  record.file_name = std::move(file_name);
  record.error = std::move(error);
  return record;
}

std::vector<std::string> report_lines(const std::vector<IterationResult>& results,
                                      const std::vector<SaveResult>& saved_files,
                                      const OriginalFilenames& originals,
                                      double target_tp_db = -0.5) {
  // The capture has to exist before the report is printed, and its lines are taken before it goes
  // out of scope.
  CapturedConsole console;
  // The run "started" 12.5 s ago, so the elapsed time prints as 12.5 or a little more.
  generate_report(results, saved_files, -16.0, wall_clock_seconds() - 12.5, originals, target_tp_db,
                  1);
  return console.lines();
}

// Results carry the analysed name while the rows show the input's name. The lookup goes by the
// last part of the inserted path, so "take 3_trimmed.wav" finds the entry under /rec/trimmed.
TEST(Report, RowShowsTheInputNameAndAlignsItsColumns) {
  OriginalFilenames originals;
  originals.insert("/rec/trimmed/take 3_trimmed.wav", "take 3.wav");
  EXPECT_EQ(
      report_row(row("take 3_trimmed.wav", 2.2, -20.1, -18.2, -16.0, -3.1, -0.9), originals, 1),
      "take 3.wav                            +2.20  -20.1 -> -17.9   -18.2 -> -16.0    -3.1 -> -0.9");

  // A name wider than 30 columns is cut and the numbers stay where they were.
  originals.insert("/rec/trimmed/long_trimmed.wav",
                   "01 - A Very Long Title Of A Song (Remastered).wav");
  // The dots count towards the width: 27 characters of the name and three dots fill the 30 columns
  // exactly.
  EXPECT_EQ(
      report_row(row("long_trimmed.wav", -1.5, -9.0, -12.0, -13.5, -0.2, -1.7), originals, 1),
      "01 - A Very Long Title Of A...        -1.50   -9.0 -> -10.5   -12.0 -> -13.5    -0.2 -> -1.7");
  // Width is counted in terminal columns, not in characters or bytes. Each of these characters
  // takes two, so 13 of them and the dots make 29; a fourteenth would make 31. The free column is
  // filled with a space, which is why nine spaces and not eight stand before the gain.
  originals.insert("/rec/trimmed/夜_trimmed.wav", "春夏秋冬の歌とその他の曲たちのメドレー.wav");
  EXPECT_EQ(
      report_row(row("夜_trimmed.wav", 0.5, -20.0, -16.5, -16.0, -3.0, -2.5), originals, 1),
      "春夏秋冬の歌とその他の曲た...         +0.50  -20.0 -> -19.5   -16.5 -> -16.0    -3.0 -> -2.5");
}

// The file whose save failed keeps its table row and still counts in the loudness and peak
// figures; only the count of saved files and the block at the end tell of the failure. That block
// names it by its analysed name, unlike the table.
TEST(Report, WholeLayoutWithAFailedSave) {
  OriginalFilenames originals;
  originals.insert("/rec/trimmed/a_trimmed.wav", "a.wav");
  originals.insert("/rec/trimmed/a0_trimmed.wav", "a0.wav");
  // The statistics follow from these two rows. Loudness before is -18 and -14, each 2 from the
  // mean of -16, so the deviation is 2.00 when divided by the number of files. Afterwards -16.0
  // and -16.1 give 0.05 and a range of 0.10. The improvement is 1 - 0.05 / 2.00, or 97.5%.
  const std::vector<IterationResult> results{
      row("a_trimmed.wav", 2.0, -20.0, -18.0, -16.0, -3.0, -1.0),
      row("a0_trimmed.wav", -2.0, -14.0, -14.0, -16.1, -0.5, -2.5)};
  // The save records come in the opposite order to the results, so the report cannot pair the two
  // lists by position.
  const std::vector<std::string> lines = report_lines(
      results,
      {saved("a0_trimmed.wav"), failed("a_trimmed.wav", "Audio processing failed: disk full")},
      originals);

  const std::string pad(26, ' ');
  const std::vector<std::string> expected{
      "",
      "Audio Quality Enhancement Applied:",
      "  - DC component removal for accurate peak measurement",
      "  - Float64 precision calculation for minimal cumulative error",
      "  - Triangular dithering (16-bit integer output only)",
      "",
      std::string(94, '='),
      "============================= LUFS Unification Processing Report =============================",
      std::string(94, '='),
      "",
      "File Name                               AG     RMS Change       LUFS Change       TP Change",
      std::string(94, '-'),
      // a0_trimmed.wav sorts before a_trimmed.wav ('0' < '_') though a.wav < a0.wav.
      "a0.wav                                -2.00  -14.0 -> -16.0   -14.0 -> -16.1    -0.5 -> -2.5",
      "a.wav                                 +2.00  -20.0 -> -18.0   -18.0 -> -16.0    -3.0 -> -1.0",
      std::string(94, '-'),
      "",
      "Processed files: 2",
      "Successfully saved: 1",
      "",  // the processing time, checked below
      "",
      "LUFS Unification Results:",
      "  Target LUFS: -16.0 dB",
      "  Standard deviation before: 2.00 dB",
      "  Standard deviation after: 0.05 dB",
      "  Range after processing: 0.10 dB",
      "  Unification improvement: 97.5%",
      "",
      "True Peak Control Results:",
      "  Max True Peak: -1.0 dB (Limit: -0.5 dB)",
      "  -> Within limit: OK",
      "",
      "Save failed files: 1",
      "  a_trimmed.wav: Audio processing failed: disk full",
      "",
  };
  // A fatal check, because the loop below indexes both lists with one counter.
  ASSERT_EQ(lines.size(), expected.size());
  // Index 18 is the empty placeholder for the processing time, the one line that depends on the
  // clock. Adding or removing an expected line above it shifts this index and the two uses after
  // the loop.
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (i != 18) {
      EXPECT_EQ(lines[i], expected[i]) << i;
    }
  // Only the whole seconds are fixed, which leaves the report nearly half a second to run before
  // the line would read 13.
  EXPECT_TRUE(lines[18].starts_with("Processing time: 12.") && lines[18].ends_with(" seconds"))
      << lines[18];
}

TEST(Report, SpreadLinesAndVerdictBoundary) {
  const OriginalFilenames originals;
  // Gives the first line with the prefix, or the end when there is none. Returning the position
  // rather than the text lets a test check that a line is absent, or look at the line after it.
  const auto find = [](const std::vector<std::string>& lines, const std::string& prefix) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.starts_with(prefix); });
  };
  // One file: no spread, no improvement line, no failed-save block.
  {
    // A single file has zero deviation before, so there is nothing to divide by for a percentage
    // and the line is left out.
    const std::vector<std::string> lines = report_lines(
        {row("x.wav", 1.0, -20.0, -17.0, -16.0, -2.0, -1.0)}, {saved("x.wav")}, originals);
    EXPECT_EQ(*find(lines, "  Standard deviation before"), "  Standard deviation before: 0.00 dB");
    EXPECT_EQ(*find(lines, "  Range after"), "  Range after processing: 0.00 dB");
    EXPECT_EQ(find(lines, "  Unification improvement"), lines.end());
    EXPECT_EQ(find(lines, "Save failed files"), lines.end());
  }
  // A spread that grew shows a negative improvement.
  {
    // Before, -16 and -17 deviate by 0.5; afterwards -15 and -18 deviate by 1.5. 1 - 1.5 / 0.5 is
    // -2, printed as -200.0% and not cut off at zero.
    const std::vector<std::string> lines =
        report_lines({row("x.wav", 0.0, -20.0, -16.0, -15.0, -2.0, -1.0),
                      row("y.wav", 0.0, -20.0, -17.0, -18.0, -2.0, -1.0)},
                     {saved("x.wav"), saved("y.wav")}, originals);
    EXPECT_EQ(*find(lines, "  Unification improvement"), "  Unification improvement: -200.0%");
  }
  // The verdict allows 0.01 dB over the ceiling and is taken from the unrounded peak. That is why
  // -0.49 and -0.48 both print as -0.5 dB, yet the first passes and the second does not.
  const struct {
    double ceiling;
    double max_tp;
    const char* verdict;
    const char* peak_line;
  } cases[] = {{-0.5, -0.5, "  -> Within limit: OK", "  Max True Peak: -0.5 dB (Limit: -0.5 dB)"},
               {-0.5, -0.49, "  -> Within limit: OK", "  Max True Peak: -0.5 dB (Limit: -0.5 dB)"},
               {-0.5, -0.48, "  -> Exceeds limit: NG", "  Max True Peak: -0.5 dB (Limit: -0.5 dB)"},
               {-0.5, -0.4, "  -> Exceeds limit: NG", "  Max True Peak: -0.4 dB (Limit: -0.5 dB)"},
               {-1.0, -1.2, "  -> Within limit: OK", "  Max True Peak: -1.2 dB (Limit: -1.0 dB)"}};
  for (const auto& c : cases) {
    // The louder peak is in the first row and -6.0 in the second, so a report that took the last
    // file's peak instead of the highest would fail.
    const std::vector<std::string> lines =
        report_lines({row("x.wav", 0.0, -20.0, -16.0, -16.0, -2.0, c.max_tp),
                      row("y.wav", 0.0, -20.0, -16.0, -16.0, -2.0, -6.0)},
                     {saved("x.wav"), saved("y.wav")}, originals, c.ceiling);
    const auto peak = find(lines, "  Max True Peak");
    ASSERT_NE(peak, lines.end());
    EXPECT_EQ(*peak, c.peak_line);
    // The verdict has to follow directly on the peak line.
    EXPECT_EQ(*(peak + 1), c.verdict) << c.max_tp;
    // Same loudness before: no improvement line.
    EXPECT_EQ(find(lines, "  Unification improvement"), lines.end());
  }
}

TEST(Report, FilesFurtherThanATenthOfALuFromTheTargetAreNamed) {
  OriginalFilenames originals;
  originals.insert("/rec/trimmed/a_trimmed.wav", "a.wav");
  originals.insert("/rec/trimmed/b_trimmed.wav", "b.wav");
  originals.insert("/rec/trimmed/c_trimmed.wav", "c.wav");
  originals.insert("/rec/trimmed/d_trimmed.wav", "d.wav");
  // In doubles, -16.1 lies slightly more than 0.1 from -16.0, so the comparison needs a little
  // slack for b to count as within the tolerance.
  std::vector<IterationResult> results{
      row("d_trimmed.wav", 0.0, -20.0, -16.0, -16.2, -2.0, -1.0),
      row("a_trimmed.wav", 0.0, -20.0, -16.0, -15.9, -2.0, -1.0),  // at the tolerance
      row("b_trimmed.wav", 0.0, -20.0, -16.0, -16.1, -2.0, -1.0),  // at the tolerance
      row("c_trimmed.wav", 0.0, -20.0, -16.0, -10.79, -2.0, -1.0)};
  // The warning measures each result against its own `target_lufs`, which `row` does not fill in.
  for (IterationResult& result : results) result.target_lufs = -16.0;
  {
    CapturedConsole console;
    EXPECT_EQ(warn_about_files_off_target(results, originals), 2u);
    // c is named before d although d was passed first, so the warnings do not follow the order of
    // the input. One empty line closes the block.
    EXPECT_EQ(console.lines(),
              (std::vector<std::string>{
                  "Warning: c.wav ends at -10.79 LUFS, +5.21 LU from the target -16.00 LUFS",
                  "Warning: d.wav ends at -16.20 LUFS, -0.20 LU from the target -16.00 LUFS", ""}));
  }
  CapturedConsole quiet;
  // With nothing to warn about, the closing empty line is not printed either.
  EXPECT_EQ(warn_about_files_off_target({results[1], results[2]}, originals), 0u);
  EXPECT_TRUE(quiet.lines().empty());
}

}  // namespace
}  // namespace corvala::testing
