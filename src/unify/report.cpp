/*
 * Turns the last measurements and the save records into console text, and names the files that
 * ended away from their target. The free generate_report works from its arguments alone; the
 * Corvala method of the same name fills in the ceiling, the width setting and the target choices
 * from the settings. Table rows, statistics and warnings take the results in file-name order,
 * while save failures keep the order of `saved_files`.
 */
#include "unify/report.h"

#include "engine/corvala.h"
#include "platform/console.h"
#include "text/display_width.h"
#include "text/numbers.h"
#include "unify/analysis.h"
#include "unify/iteration.h"

#include <algorithm>
#include <cmath>

namespace corvala {
namespace {

struct Spread {
  double deviation = 0.0;  // population standard deviation
  double range = 0.0;
};

// Divides by the number of values, not one less: -14 and -10 have mean -12 and squares summing to
// 8, so the deviation is sqrt(8 / 2) = 2 and the range 4. The early return for no values avoids a
// division by zero and reading through the end iterators.
Spread spread_of(const std::vector<double>& values) {
  if (values.empty()) return {};
  double sum = 0.0;
  for (const double value : values) sum += value;
  const double mean = sum / static_cast<double>(values.size());
  double squares = 0.0;
  for (const double value : values) squares += (value - mean) * (value - mean);
  const auto [lowest, highest] = std::minmax_element(values.begin(), values.end());
  return {std::sqrt(squares / static_cast<double>(values.size())), *highest - *lowest};
}

void print_notes() {
  console::line("");
  console::line("Audio Quality Enhancement Applied:");
  console::line("  - DC component removal for accurate peak measurement");
  console::line("  - Float64 precision calculation for minimal cumulative error");
  console::line("  - Triangular dithering (16-bit integer output only)");
  console::line("");
}

void print_table(const std::vector<IterationResult>& results,
                 const OriginalFilenames& original_filenames, int ambiguous_width) {
  const std::string heavy_rule(94, '=');
  const std::string rule(94, '-');
  console::line(heavy_rule);
  // 29 + 36 + 29 characters make the title as wide as the 94-character rules.
  console::line(fmt::format("{0} LUFS Unification Processing Report {0}", std::string(29, '=')));
  console::line(heavy_rule);
  console::line("");
  console::line(
      "File Name                               AG     RMS Change       LUFS Change       TP Change");
  console::line(rule);
  for (const IterationResult* result : sorted_by_file_name(results))
    console::line(report_row(*result, original_filenames, ambiguous_width));
  console::line(rule);
  console::line("");
}

}  // namespace

// A before_rms of -18.0 with a gain of +4.50 shows as -18.0 -> -13.5, and an all-zero file's -inf
// stays -inf. The last value has no width, since no column follows it.
std::string report_row(const IterationResult& result, const OriginalFilenames& original_filenames,
                       int ambiguous_width) {
  const std::string name = original_filenames.input_name_for(result.file_name);
  // The RMS after the gain is worked out, not measured.
  return fmt::format("{} {:+6.2f}  {:5.1f} -> {:5.1f}   {:5.1f} -> {:5.1f}   {:5.1f} -> {:.1f}",
                     fit_name_to_column(name, 30, 36, ambiguous_width), result.applied_gain,
                     result.before_rms, result.before_rms + result.applied_gain, result.before_lufs,
                     result.after_lufs, result.before_tp, result.after_tp);
}

void generate_report(const std::vector<IterationResult>& results,
                     const std::vector<SaveResult>& saved_files, double target_lufs,
                     double start_time, const OriginalFilenames& original_filenames,
                     double target_tp_db, int ambiguous_width, const TargetChoices& choices) {
  print_notes();
  print_table(results, original_filenames, ambiguous_width);

  const auto saved_count = std::count_if(saved_files.begin(), saved_files.end(),
                                         [](const SaveResult& saved) { return saved.success; });
  console::print("Processed files: {}", results.size());
  console::print("Successfully saved: {}", saved_count);
  console::print("Processing time: {:.1f} seconds", wall_clock_seconds() - start_time);

  std::vector<double> before, after, peaks;
  // Rounding in a floating-point sum depends on its order; going by name keeps the figures
  // independent of the order of `results` as long as names differ.
  for (const IterationResult* result : sorted_by_file_name(results)) {
    before.push_back(result->before_lufs);
    after.push_back(result->after_lufs);
    peaks.push_back(result->after_tp);
  }
  const Spread spread_before = spread_of(before);
  const Spread spread_after = spread_of(after);
  console::line("");
  console::line("LUFS Unification Results:");
  console::print("  Target LUFS: {:.1f} dB", target_lufs);
  if (choices.preset) console::print("  Preset: {}", *choices.preset);
  // In this mode each track keeps its distance to the loudest, so the deviation after processing
  // stays near the one before and the improvement below near 0%.
  if (choices.mode == LoudnessMode::balance)
    console::line("  Mode: album balance (one gain, loudness differences between tracks kept)");
  // With a loudness target of -14.0 and an album target of -15.2, the second wording is printed:
  // the ceiling kept the album lower.
  if (choices.limit_lufs)
    console::line(held_at_loudness_target(target_lufs, choices.limit_lufs)
                      ? fmt::format("  Set by: the loudness target {:.1f} LUFS", *choices.limit_lufs)
                      : fmt::format("  Set by: the true-peak ceiling (the loudness target {:.1f} "
                                    "LUFS was out of reach)",
                                    *choices.limit_lufs));
  console::print("  Standard deviation before: {:.2f} dB", spread_before.deviation);
  console::print("  Standard deviation after: {:.2f} dB", spread_after.deviation);
  console::print("  Range after processing: {:.2f} dB", spread_after.range);
  // A single file has deviation 0, which would divide by zero here. A NaN deviation, which an
  // infinite loudness reading causes, fails the comparison too and skips the line. From 2.00 to
  // 0.01 gives 99.5%; a spread that grew gives a negative figure.
  if (spread_before.deviation > 0.0)
    console::print(
        "  Unification improvement: {:.1f}%",
        (spread_before.deviation - spread_after.deviation) / spread_before.deviation * 100.0);

  // The fallback keeps max_element's end iterator from being dereferenced when there are no peaks.
  const double max_tp = peaks.empty() ? 0.0 : *std::max_element(peaks.begin(), peaks.end());
  console::line("");
  console::line("True Peak Control Results:");
  console::print("  Max True Peak: {:.1f} dB (Limit: {} dB)", max_tp, format_plain(target_tp_db));
  // Judged on the unrounded peak: under a ceiling of -1.0, a peak of -0.995 passes and -0.98
  // fails, though both print as -1.0.
  console::line(max_tp <= target_tp_db + kTruePeakMarginDb ? "  -> Within limit: OK"
                                                           : "  -> Exceeds limit: NG");

  // count_if returns a signed count, so the size is cast to keep the subtraction signed.
  const auto failed_count = static_cast<std::ptrdiff_t>(saved_files.size()) - saved_count;
  if (failed_count > 0) {
    console::line("");
    console::print("Save failed files: {}", failed_count);
    for (const SaveResult& saved : saved_files)
      if (!saved.success) console::print("  {}: {}", saved.file_name, saved.error);
  }
  console::line("");
}

std::size_t warn_about_files_off_target(const std::vector<IterationResult>& results,
                                        const OriginalFilenames& original_filenames) {
  std::size_t off_target = 0;
  for (const IterationResult* result : sorted_by_file_name(results)) {
    // The file's own target, not the album's: in album balance with the album at -14 and an offset
    // of -3, a file measured at -17.05 is 0.05 LU off its target of -17 and gets no warning.
    const double target_lufs = result->target_lufs;
    const double distance = result->after_lufs - target_lufs;
    // The meter reads to the thousandth: a file exactly at the tolerance is within it.
    if (!(std::abs(distance) <= kOffTargetWarningLu + 1e-9)) {
      console::print("Warning: {} ends at {:.2f} LUFS, {:+.2f} LU from the target {:.2f} LUFS",
                     original_filenames.input_name_for(result->file_name), result->after_lufs,
                     distance, target_lufs);
      ++off_target;
    }
  }
  if (off_target > 0) console::line("");
  return off_target;
}

void Corvala::generate_report(const std::vector<IterationResult>& results,
                              const std::vector<SaveResult>& saved_files, double target_lufs,
                              double start_time,
                              const OriginalFilenames& original_filenames) const {
  // The qualification is needed: inside the method, the plain name would find the member and not
  // the free function.
  corvala::generate_report(results, saved_files, target_lufs, start_time, original_filenames,
                           settings.target_tp_db, settings.ambiguous_width,
                           TargetChoices{settings.mode, settings.target_lufs, settings.preset});
}

}  // namespace corvala
