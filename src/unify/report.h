// The report at the end of STEP2: what was done to each file, the spread of loudness before and
// after, the true-peak verdict and the files that failed to save. It only prints.
#pragma once

#include "engine/settings.h"
#include "unify/records.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace corvala {

// One table row: the input's name cut to 30 and padded to 36 display columns, the gain, and the
// RMS, loudness and true-peak pairs.
std::string report_row(const IterationResult& result, const OriginalFilenames& original_filenames,
                       int ambiguous_width);

// The choices behind the album's target, for the lines that say how it was set. With none of them
// made, the report has no such lines.
struct TargetChoices {
  LoudnessMode mode = LoudnessMode::unify;
  std::optional<double> limit_lufs;   // the user's loudness target
  std::optional<std::string> preset;
};

// `start_time` is wall-clock seconds since the epoch; `results` is never empty.
void generate_report(const std::vector<IterationResult>& results,
                     const std::vector<SaveResult>& saved_files, double target_lufs,
                     double start_time, const OriginalFilenames& original_filenames,
                     double target_tp_db, int ambiguous_width, const TargetChoices& choices = {});

// How far (LU) a unified file's last measured loudness may lie from the target before it is named.
inline constexpr double kOffTargetWarningLu = 0.1;

// After the report: one line for each file whose last measurement lies further than the tolerance
// from its target (a meter that misread a file, a gain that could not be applied). Returns their
// number.
std::size_t warn_about_files_off_target(const std::vector<IterationResult>& results,
                                        const OriginalFilenames& original_filenames);

}  // namespace corvala
