// The first half of STEP2: every analysed file is measured (loudness, true peak, RMS) on a pool,
// and the common target is the highest loudness that every file reaches under the true-peak
// ceiling by a plain gain change.
#pragma once

#include "engine/corvala.h"
#include "engine/settings.h"
#include "unify/records.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvala {

using AnalysisOutcome = std::variant<FileCharacteristics, WorkerFailure>;

// Measures one file as the iterations will gain it: each channel without the DC offset of
// `dc_removal` (digital silence left at zero), streamed as 32-bit float into FFmpeg while
// the file is read; the RMS is summed from the same samples. Never throws: a file that cannot be
// read or measured is a WorkerFailure with "Analysis failed: ...".
// With `parts` > 1 a long file is scanned in that many parts at once (a stage with fewer files
// than cores, which would otherwise leave cores idle).
AnalysisOutcome analyze_file_worker(const std::string& file_path, int index,
                                    DcRemoval dc_removal = {}, int parts = 1);

// Analyses run ahead of their stage: a file's, right after its trimming, in the task that trimmed
// it, while the other files are still being trimmed. Its FFmpeg then works beside the trimming
// instead of after it, and reads the trimmed file while it is fresh. The analysis stage takes a
// file's outcome from here instead of measuring the file again, and prints it in its place.
// Safe to use from several tasks at once.
class AnalysesAhead {
 public:
  void run(const std::string& file_path, const DcRemoval& dc_removal, int parts);
  // The outcome for the file, once: nothing when it was not analysed ahead.
  std::optional<AnalysisOutcome> take(const std::string& file_path);

 private:
  std::mutex mutex_;
  std::map<std::string, AnalysisOutcome> outcomes_;
};

// What the album's target follows besides the ceiling: the user's loudness target, and whether
// every track goes to one loudness or the album keeps its balance under one gain.
struct TargetRule {
  std::optional<double> limit_lufs;
  LoudnessMode mode = LoudnessMode::unify;
};

// The album's target: the loudness of every track (unify), or of the loudest one (balance), at
// the highest level that keeps every true peak under the ceiling, and no higher than the rule's
// limit. Fills `target_lufs`, `balance_offset_lu` and `required_gain` of every record and prints
// the two tables with the target between them. Returns the album's target.
double set_common_target(std::vector<FileCharacteristics>& records, double target_tp_db,
                         int ambiguous_width, const TargetRule& rule = {});

// The stage: progress lines, then the target and its tables. Nothing when no file could be
// analysed. The files that failed are added to `failures`, when given. `dc_removals`, when not empty,
// holds what the gain stage removes from each file (as trimming found it), in the order of `file_paths`. A file
// analysed `ahead` is not measured again. Throws Interrupted, once its pool has closed, when the
// user interrupted the run.
std::optional<AnalysisResult> analyze_files(const std::vector<std::string>& file_paths, int workers,
                                            double target_tp_db, int ambiguous_width,
                                            const TargetRule& rule = {},
                                            std::vector<WorkerFailure>* failures = nullptr,
                                            const std::vector<DcRemoval>& dc_removals = {},
                                            AnalysesAhead* ahead = nullptr);

// Wall-clock seconds since the epoch.
double wall_clock_seconds();

}  // namespace corvala
