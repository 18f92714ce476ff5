// The first half of STEP2: every analysed file is measured (loudness, true peak, RMS) on a pool,
// and the common target is the highest loudness that every file reaches under the true-peak
// ceiling by a plain gain change.
#pragma once

#include "engine/corvala.h"
#include "unify/records.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvala {

using AnalysisOutcome = std::variant<FileCharacteristics, WorkerFailure>;

// Measures one file: FFmpeg scans the file itself wherever it reads the samples a copy would
// hold, and the RMS is summed from one read of it. Never throws: a file that cannot be read or
// measured is a WorkerFailure with "Analysis failed: ...".
AnalysisOutcome analyze_file_worker(const std::string& file_path, int index);

// Fills `target_lufs` and `required_gain` of every record from the ceiling and prints the two
// tables with the target between them. Returns the target.
double set_common_target(std::vector<FileCharacteristics>& records, double target_tp_db,
                         int ambiguous_width);

// The stage: progress lines, then the target and its tables. Nothing when no file could be
// analysed. Throws Interrupted, once its pool has closed, when the user interrupted the run.
std::optional<AnalysisResult> analyze_files(const std::vector<std::string>& file_paths, int workers,
                                            double target_tp_db, int ambiguous_width);

// Wall-clock seconds since the epoch.
double wall_clock_seconds();

}  // namespace corvala
