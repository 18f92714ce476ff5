// The second half of STEP2: every file's gain is applied to a fresh read of its analysed file and
// measured again, and the common target is lowered by any true-peak excess until the ceiling holds.
#pragma once

#include "engine/settings.h"
#include "unify/records.h"
#include "unify/unified_file.h"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace corvala {

using IterationOutcome = std::variant<IterationResult, WorkerFailure>;

// A delivered file's true peak may sit this far above the ceiling and still count as under it in
// the verdicts on finished files (the report, the CD copies). Fixed: the configuration's
// tp_convergence_margin is stored only.
inline constexpr double kTruePeakMarginDb = 0.01;
// The album's highest true peak must land at least this far under the ceiling by FFmpeg's measure:
// other meters (libebur128, 16x oversampling) read true peaks a few thousandths of a dB higher
// than FFmpeg's, and a delivery has to pass theirs too.
inline constexpr double kTruePeakGuardDb = 0.01;
// ... and at most this far under it. It falls short when what the analysis measured is not what
// the gain stage gives (a DC offset, which the gain stage removes, inflates the analysed peak), or
// when the file that set the target has left.
inline constexpr double kTruePeakShortfallDb = 0.05;
// The target aims the highest true peak at the middle of that window.
inline constexpr double kTruePeakAimDb = (kTruePeakGuardDb + kTruePeakShortfallDb) / 2;
// Every file's measured loudness must come this close to the target.
inline constexpr double kLoudnessToleranceLu = 0.01;
// Iterations the loop spends on the window and the loudness tolerance before it takes an iteration
// that keeps every true peak within kTruePeakMarginDb of the ceiling. Some files cannot land in
// either however often they are measured: mu-law and A-law move FFmpeg's readings by more than
// the window from one gain to the next, and FFmpeg gives a peak near -20 dBTP in steps of 0.09 dB.
inline constexpr int kTightIterations = 4;

// Brings the record's unified file to its gain, written from the analysed file (DC mean, then
// gain) unless it already holds that gain, and measures that file. Never throws: a failure is a
// WorkerFailure with "Processing failed: ..." and no file_path. `cores` are those the task may use
// (cores_per_task).
IterationOutcome process_iteration_worker(const FileCharacteristics& record, UnifiedDraft& draft,
                                          int cores = 1);

// Renumbers the records, measures every file on a pool and returns the results of the files that
// succeeded, in index order; the failures are handed over in the order their error lines were
// printed.
std::vector<IterationResult> process_iteration(std::vector<FileCharacteristics>& records,
                                               int iteration, int workers, UnifiedDrafts& drafts,
                                               std::vector<WorkerFailure>& failures);

// The highest true peak of the results (-inf for none).
double highest_true_peak(const std::vector<IterationResult>& results);

// Whether the album's target stands at the user's loudness target rather than where the ceiling
// put it (the limit reads back to the thousandth).
bool held_at_loudness_target(double target_lufs, const std::optional<double>& limit_lufs);

// Whether the highest true peak lies between the ceiling less the shortfall and the ceiling less
// the guard (only under the latter when the album is held at the user's loudness target), and
// that peak. `results` must not be empty.
std::pair<bool, double> check_convergence(const std::vector<IterationResult>& results,
                                          double target_tp_db, bool at_loudness_limit = false);

// The current target moved by the whole true-peak excess: lowered when the highest peak is over
// the ceiling, raised when it falls short.
double adjust_target_lufs_for_tp_limit(const std::vector<IterationResult>& results,
                                       double current_target_lufs, double target_tp_db);

// Adds to each record's loudness correction what its measured loudness missed the target by,
// where that is more than the tolerance; returns the largest miss of any file.
double correct_loudness_misses(std::vector<FileCharacteristics>& records,
                               const std::vector<IterationResult>& results);

// Every record, also one whose file failed in this iteration, gets the new target (the album's,
// less its balance offset) and the gain from its analysed loudness to it.
void update_characteristics_for_next_iteration(std::vector<FileCharacteristics>& records,
                                               double new_target_lufs);

struct ConvergedResults {
  std::vector<IterationResult> results;  // the converging iteration's successes, index order
  double target_lufs = 0.0;              // the target of that iteration
  std::vector<WorkerFailure> dropped;    // files that failed in an iteration, in order of failure
  UnifiedDrafts drafts;                  // the unified files measured in that iteration
  int iterations = 0;                    // how many it took
};

// The whole loop, up to settings.max_iterations (target_tp_db is the ceiling), writing the unified
// files into `drafts`. After kTightIterations, or at the last permitted iteration, an iteration
// whose highest true peak lies within kTruePeakMarginDb of the ceiling or below ends the loop even
// where the window or the loudness tolerance was missed; each file that missed is named, with by
// how much. A file that fails in an iteration leaves the album, with its unified file,
// and is not tried again; the target follows the files that remain, so a file that is gone never
// holds the others down. Returns the final results, target and unified files, or nothing after
// printing "Processing failed." (every file failed in an iteration) or "Processing was not
// completed." (no convergence within the limit); the unified files are then gone. When the user
// interrupts, Interrupted is thrown as soon as the running iteration's pool has closed.
std::optional<ConvergedResults> run_convergence_loop(std::vector<FileCharacteristics> records,
                                                     double target_lufs,
                                                     const EngineSettings& settings, int workers,
                                                     UnifiedDrafts drafts);

}  // namespace corvala
