#include "unify/iteration.h"
#include "report/progress.h"

#include "engine/corvala.h"
#include "platform/console.h"
#include "platform/files.h"
#include "unify/progress.h"
#include "platform/interrupt.h"
#include "platform/worker_pool.h"
#include "text/numbers.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvala {
namespace {

constexpr const char* kProcessingPrefix = "Processing failed: ";

WorkerFailure processing_failure(const FileCharacteristics& record, const std::string& error) {
  return WorkerFailure{record.index, "", record.file_name, kProcessingPrefix + error, false};
}

// Takes the records of the files that failed out of the album, and their unified files with them.
void drop_failed_records(std::vector<FileCharacteristics>& records,
                         const std::vector<WorkerFailure>& failures, UnifiedDrafts& drafts) {
  std::erase_if(records, [&](const FileCharacteristics& record) {
    const bool failed =
        std::any_of(failures.begin(), failures.end(),
                    [&](const WorkerFailure& failure) { return failure.index == record.index; });
    if (failed) drafts.discard(record.file_path);
    return failed;
  });
}

// Where the highest true peak lies against the window under the ceiling.
enum class PeakPlace { in_window, over, under };

PeakPlace place_of_peak(double max_tp, double target_tp_db, bool at_loudness_limit) {
  if (max_tp > target_tp_db - kTruePeakGuardDb) return PeakPlace::over;
  // An album held down by the user's loudness target has its headroom to spare.
  if (max_tp < target_tp_db - kTruePeakShortfallDb && !at_loudness_limit) return PeakPlace::under;
  return PeakPlace::in_window;
}

void print_peak_check(double max_tp, double target_tp_db) {
  console::line("");
  console::line("Checking results:");
  console::print("  Max True Peak: {:.1f} dB (Limit: {} dB) [FFmpeg ebur128 unified measurement]",
                 max_tp, format_plain(target_tp_db));
}

void print_peak_verdict(PeakPlace place) {
  if (place == PeakPlace::over) console::line("  -> TP over limit, adjusting target LUFS...");
  if (place == PeakPlace::under) console::line("  -> TP under limit, adjusting target LUFS...");
}

// The files of an iteration taken within the ceiling alone, and by how much each missed what the
// loop aims at.
void name_missed_goals(const std::vector<IterationResult>& results, PeakPlace place,
                       double target_tp_db) {
  console::line("  The files below could not land on the tight goals; delivered within the ceiling:");
  if (place != PeakPlace::in_window) {
    const auto top = std::max_element(
        results.begin(), results.end(),
        [](const IterationResult& a, const IterationResult& b) { return a.after_tp < b.after_tp; });
    const double low = target_tp_db - kTruePeakShortfallDb;
    const double high = target_tp_db - kTruePeakGuardDb;
    console::print("    {}: true peak {:.3f} dB, {:.3f} dB {} the window ({} to {} dB)", top->file_name,
                   top->after_tp,
                   place == PeakPlace::over ? top->after_tp - high : low - top->after_tp,
                   place == PeakPlace::over ? "above" : "below", format_plain(low),
                   format_plain(high));
  }
  for (const IterationResult& result : results) {
    const double miss = result.after_lufs - result.target_lufs;
    if (std::fabs(miss) > kLoudnessToleranceLu)
      console::print("    {}: loudness {:+.3f} LU from the target (tolerance {} LU)",
                     result.file_name, miss, format_plain(kLoudnessToleranceLu));
  }
}

}  // namespace

double highest_true_peak(const std::vector<IterationResult>& results) {
  double highest = -std::numeric_limits<double>::infinity();
  for (const IterationResult& result : results) highest = std::max(highest, result.after_tp);
  return highest;
}

bool held_at_loudness_target(double target_lufs, const std::optional<double>& limit_lufs) {
  return limit_lufs && target_lufs >= *limit_lufs - 1e-9;
}

IterationOutcome process_iteration_worker(const FileCharacteristics& record, UnifiedDraft& draft,
                                          int cores) {
  try {
    interrupt::throw_if_requested();
    // Always from the analysed file: no iteration builds on the samples of an earlier one.
    const UnifiedDraft::Measured& measured =
        draft.measure_with_gain(record.file_path, record.dc_removal, record.required_gain, cores);
    // The disk's wait, with the task's core handed to the next file: saving then finds the file
    // on the disk instead of flushing every file at once.
    draft.settle();

    IterationResult result;
    result.index = record.index;
    result.file_name = record.file_name;
    result.file_path = record.file_path;
    result.applied_gain = record.required_gain;
    result.before_lufs = record.current_lufs;
    result.after_lufs = measured.loudness.lufs_value;
    result.before_rms = record.rms_db;
    result.after_rms = record.rms_db + record.required_gain;
    result.before_tp = record.current_true_peak_db;
    result.after_tp = measured.loudness.true_peak_db;
    result.sample_rate = measured.sample_rate_hz;
    result.target_lufs = record.target_lufs;
    result.dc_removal = record.dc_removal;
    return result;
  } catch (const std::exception& e) {
    return processing_failure(record, e.what());
  }
}

std::vector<IterationResult> process_iteration(std::vector<FileCharacteristics>& records,
                                               int iteration, int workers, UnifiedDrafts& drafts,
                                               std::vector<WorkerFailure>& failures) {
  console::line("");
  console::print("<<< Iteration {} >>>", iteration);
  console::line("");
  console::print("Adjusting gain and re-measuring with FFmpeg ebur128... (Parallel: {} threads)",
                 workers);
  console::line("");

  for (std::size_t i = 0; i < records.size(); ++i) records[i].index = static_cast<int>(i);
  std::vector<std::string> analysed_files;
  for (const FileCharacteristics& record : records) analysed_files.push_back(record.file_path);
  progress::begin_stage(fmt::format("STEP2 iteration {}", iteration), analysed_files, 1.0);

  std::vector<IterationResult> results;
  {
    WorkerPool<IterationOutcome> pool(workers);
    const int cores = cores_per_task(records.size(), workers);
    // The tasks only read the records, and nothing changes them until the pool has closed. Each
    // task has its own draft; the drafts are looked up here, before any task runs.
    for (const FileCharacteristics& record : records) {
      UnifiedDraft& draft = drafts.of(record.file_path, record.file_name);
      pool.submit(
          [&record, &draft, cores] {
            return process_iteration_worker(record, draft, cores);
          },
          work_cost_of(record.file_path));
    }
    for (std::size_t n = 0; n < records.size(); ++n) {
      Finished<IterationOutcome> done = pool.next_completed();
      if (interrupt::requested()) continue;  // the driver reports the interruption once
      if (!done.result) done.result = processing_failure(records[done.task], done.failure);
      if (auto* result = std::get_if<IterationResult>(&*done.result)) {
        print_file_completed(result->index, records.size(), result->file_name);
        results.push_back(std::move(*result));
      } else {
        auto& failure = std::get<WorkerFailure>(*done.result);
        print_file_error(failure.file_name, failure.error);
        failures.push_back(std::move(failure));
      }
    }
  }
  std::sort(results.begin(), results.end(),
            [](const auto& a, const auto& b) { return a.index < b.index; });
  return results;
}

std::pair<bool, double> check_convergence(const std::vector<IterationResult>& results,
                                          double target_tp_db, bool at_loudness_limit) {
  const double max_tp = highest_true_peak(results);
  print_peak_check(max_tp, target_tp_db);
  const PeakPlace place = place_of_peak(max_tp, target_tp_db, at_loudness_limit);
  print_peak_verdict(place);
  return {place == PeakPlace::in_window, max_tp};
}

double adjust_target_lufs_for_tp_limit(const std::vector<IterationResult>& results,
                                       double current_target_lufs, double target_tp_db) {
  // Negative when the highest peak fell short of the ceiling: the target then rises. The target
  // moves by what puts the peak in the middle of the window under the ceiling.
  const double tp_excess = highest_true_peak(results) - target_tp_db;
  const double new_target_lufs = current_target_lufs - (tp_excess + kTruePeakAimDb);
  console::print("  TP excess: {:.2f} dB", tp_excess);
  console::print("  Adjusting target LUFS: {:.1f} -> {:.1f} dB", current_target_lufs,
                 new_target_lufs);
  return new_target_lufs;
}

void update_characteristics_for_next_iteration(std::vector<FileCharacteristics>& records,
                                               double new_target_lufs) {
  // The gain always refers to the analysed loudness, because every iteration reads the analysed
  // file again.
  for (FileCharacteristics& record : records) {
    record.target_lufs = new_target_lufs + record.balance_offset_lu;
    record.required_gain = record.target_lufs - record.current_lufs + record.loudness_correction_db;
  }
}

double correct_loudness_misses(std::vector<FileCharacteristics>& records,
                               const std::vector<IterationResult>& results) {
  double worst_miss = 0.0;
  for (const IterationResult& result : results) {
    const double miss = result.after_lufs - result.target_lufs;
    worst_miss = std::max(worst_miss, std::fabs(miss));
    if (std::fabs(miss) <= kLoudnessToleranceLu) continue;
    for (FileCharacteristics& record : records)
      if (record.file_path == result.file_path) record.loudness_correction_db -= miss;
  }
  return worst_miss;
}

std::optional<ConvergedResults> run_convergence_loop(std::vector<FileCharacteristics> records,
                                                     double target_lufs,
                                                     const EngineSettings& settings, int workers,
                                                     UnifiedDrafts drafts) {
  const double ceiling = settings.target_tp_db;
  std::vector<WorkerFailure> dropped;
  for (int iteration = 1; iteration <= settings.max_iterations; ++iteration) {
    std::vector<WorkerFailure> failures;
    std::vector<IterationResult> results =
        process_iteration(records, iteration, workers, drafts, failures);
    // An interruption turns the iteration's files into failures; they must not read as such.
    interrupt::throw_if_requested();
    drop_failed_records(records, failures, drafts);
    dropped.insert(dropped.end(), failures.begin(), failures.end());
    if (results.empty()) {
      console::line("Processing failed.");
      return std::nullopt;
    }
    // The target never rises past the user's limit; once there, the peak may stay short.
    const std::optional<double> limit = settings.target_lufs;
    const bool at_limit = held_at_loudness_target(target_lufs, limit);
    const double max_tp = highest_true_peak(results);
    print_peak_check(max_tp, ceiling);
    const PeakPlace place = place_of_peak(max_tp, ceiling, at_limit);
    const bool peak_in_place = place == PeakPlace::in_window;
    const double worst_miss = correct_loudness_misses(records, results);
    const bool on_goals = peak_in_place && worst_miss <= kLoudnessToleranceLu;
    // A file whose format cannot land on the goals must not cost the album: once the goals have
    // had their iterations, the ceiling alone decides, as it did before the goals were this tight.
    const bool within_ceiling = max_tp <= ceiling + kTruePeakMarginDb;
    const bool goals_had_their_turn =
        iteration > kTightIterations || iteration == settings.max_iterations;
    if (on_goals || (within_ceiling && goals_had_their_turn)) {
      console::print("  -> Converged in iteration {}!", iteration);
      if (!on_goals) name_missed_goals(results, place, ceiling);
      return ConvergedResults{std::move(results), target_lufs, std::move(dropped),
                              std::move(drafts), iteration};
    }
    print_peak_verdict(place);
    if (worst_miss > kLoudnessToleranceLu)
      console::print("  -> Loudness off target by up to {:.3f} LU, correcting the gains...",
                     worst_miss);
    if (!peak_in_place) {
      target_lufs = adjust_target_lufs_for_tp_limit(results, target_lufs, ceiling);
      if (limit && target_lufs > *limit) {
        console::print("  Held at the loudness target: {:.1f} dB", *limit);
        target_lufs = *limit;
      }
    }
    update_characteristics_for_next_iteration(records, target_lufs);
  }
  console::line("Processing was not completed.");
  return std::nullopt;
}

std::vector<IterationResult> Corvala::process_iteration(std::vector<FileCharacteristics>& records,
                                                        int iteration, int workers,
                                                        UnifiedDrafts& drafts) const {
  std::vector<WorkerFailure> failures;
  return corvala::process_iteration(records, iteration, workers, drafts, failures);
}

std::pair<bool, double> Corvala::check_convergence(
    const std::vector<IterationResult>& results) const {
  return corvala::check_convergence(results, settings.target_tp_db);
}

double Corvala::adjust_target_lufs_for_tp_limit(const std::vector<IterationResult>& results,
                                                double current_target_lufs) const {
  return corvala::adjust_target_lufs_for_tp_limit(results, current_target_lufs,
                                                  settings.target_tp_db);
}

void Corvala::update_characteristics_for_next_iteration(std::vector<FileCharacteristics>& records,
                                                        double new_target_lufs) const {
  corvala::update_characteristics_for_next_iteration(records, new_target_lufs);
}

}  // namespace corvala
