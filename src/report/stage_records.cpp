/*
 * Copies each stage's results into the run's report, finding the file's record by the name that
 * stage uses. The calls build on one another: trimming stores the analysed name by which the
 * analysis and unify results are matched, and a successful save stores the unified name by which
 * the ALAC and CD results are matched. From the analysis on, a result whose name matches no record
 * is passed over. Failures go through RunReport::fail, so a file keeps its first reason.
 */
#include "report/stage_records.h"

#include "deliver/delivery_records.h"
#include "platform/files.h"
#include "platform/sound_file.h"
#include "trim/silence_trimmer.h"
#include "unify/iteration.h"
#include "unify/records.h"
#include "unify/saving.h"

#include <algorithm>

namespace corvala {

void record_inputs(RunReport& report, const std::vector<std::string>& inputs,
                   const std::vector<std::string>& kept) {
  for (const std::string& path : inputs) {
    FileReport& file = report.input(path);
    try {
      // A path listed twice shares one record, and its header is not read again once the format is
      // known.
      if (!file.format) file.format = file_format_of(read_sound_info(path));
    } catch (const std::exception&) {
      // An unreadable input fails in STEP1 with its own reason.
    }
    // Paths are compared as exact strings, so `kept` must spell them as `inputs` does. The skipped
    // status set here also stops later failures from replacing the reason.
    if (std::find(kept.begin(), kept.end(), path) == kept.end()) {
      file.status = "skipped";
      file.error = "it maps to the same output as another input";
    }
  }
}

void record_trimming(RunReport& report, const TrimmedFiles& trimmed) {
  for (const TrimStat& stat : trimmed.trim_stats) {
    FileReport& file = report.input(stat.input_path);
    // This is the key for the later lookups; a file that failed to trim does not get one here.
    file.analysed_name = base_name(stat.output_path);
    file.head_trimmed_seconds = stat.info.head_removed;
    file.tail_trimmed_seconds = stat.info.tail_removed;
  }
  for (const auto& [input, error] : trimmed.failures)
    RunReport::fail(report.input(input), "Silence trimming failed - " + error);
}

void record_analysis(RunReport& report, const std::vector<FileCharacteristics>& records,
                     const std::vector<WorkerFailure>& failures, double target_lufs,
                     const EngineSettings& settings) {
  report.mode = settings.mode == LoudnessMode::balance ? "balance" : "unify";
  report.preset = settings.preset;
  report.target_limit_lufs = settings.target_lufs;
  report.ceiling_db = settings.target_tp_db;
  report.target_lufs = target_lufs;
  // The parameter is the target decided for the album, while the one in the settings is the user's
  // limit; comparing them tells which bound set the level.
  report.target_set_by = held_at_loudness_target(target_lufs, settings.target_lufs) ? "target" : "ceiling";
  for (const FileCharacteristics& record : records) {
    FileReport* file = report.analysed(record.file_name);
    if (file == nullptr) continue;
    file->lufs = record.current_lufs;
    file->true_peak_db = record.current_true_peak_db;
    file->loudness_range_lu = record.loudness_range_lu;
    file->dc_offsets = record.dc_removal.offsets;
    file->gain_db = record.required_gain;
    // Gains in decibels add: a peak of -3.2 with a gain of 1.5 is predicted at -1.7.
    file->predicted_true_peak_db = record.current_true_peak_db + record.required_gain;
  }
  for (const WorkerFailure& failure : failures)
    if (FileReport* file = report.analysed(failure.file_name)) RunReport::fail(*file, failure.error);
}

void record_unified(RunReport& report, const ConvergedResults& converged,
                    const std::vector<SaveResult>& saved) {
  // Replaces the target stored after the analysis and judges again what set it. The limit is read
  // from the report, so record_analysis must have run before.
  report.target_lufs = converged.target_lufs;
  report.target_set_by =
      held_at_loudness_target(converged.target_lufs, report.target_limit_lufs) ? "target" : "ceiling";
  report.iterations = converged.iterations;
  for (const IterationResult& result : converged.results) {
    if (FileReport* file = report.analysed(result.file_name)) {
      // The gain really applied replaces the planned one. The predicted peak keeps its value from
      // the analysis, so it need not equal the analysed peak plus this gain.
      file->gain_db = result.applied_gain;
      file->final_lufs = result.after_lufs;
      file->final_true_peak_db = result.after_tp;
    }
  }
  const auto by_loudness = [](const IterationResult& a, const IterationResult& b) {
    return a.after_lufs < b.after_lufs;
  };
  const auto [quietest, loudest] =
      std::minmax_element(converged.results.begin(), converged.results.end(), by_loudness);
  // With no results both iterators are the end and must not be read; the spread and the highest
  // peak then stay unset. Otherwise -14.5 and -14.0 give a spread of 0.5.
  if (quietest != converged.results.end()) {
    report.loudness_range_after_lu = loudest->after_lufs - quietest->after_lufs;
    report.highest_true_peak_db = highest_true_peak(converged.results);
  }
  for (const WorkerFailure& failure : converged.dropped)
    if (FileReport* file = report.analysed(failure.file_name)) RunReport::fail(*file, failure.error);
  for (const SaveResult& result : saved) {
    FileReport* file = report.analysed(result.file_name);
    if (file == nullptr) continue;
    if (result.success) {
      file->unified_file = result.output_filename;
      // Each saved file with ReplayGain values brings the album's values too, and those of the
      // last such file remain in the report.
      if (const std::optional<ReplayGain>& values = result.replay_gain) {
        file->replaygain_track_gain_db = values->track_gain_db;
        file->replaygain_track_peak = values->track_peak;
        report.replaygain_album_gain_db = values->album_gain_db;
        report.replaygain_album_peak = values->album_peak;
      }
      // Only an unfinished file becomes delivered; one already failed or skipped keeps that
      // status, even though its file name is recorded.
      if (file->status == "unfinished") file->status = "delivered";
    } else
      RunReport::fail(*file, result.error);
  }
}

void record_alac(RunReport& report, const AlacFileResult& result) {
  // The source of the conversion is the unified file, so this finds a record only after
  // record_unified has stored that name.
  FileReport* file = report.unified(result.source_filename);
  if (file == nullptr) return;
  // A failure here turns a delivered file into a failed one, as only failed and skipped are left
  // alone; its unified file name stays in the report.
  if (result.success)
    file->alac_file = result.target_filename;
  else
    RunReport::fail(*file, "ALAC conversion failed" + (result.error.empty() ? "" : ": " + result.error));
}

void record_cd_copies(RunReport& report, const CdStepTally& tally) {
  for (const auto& [unified_name, copy] : tally.copies) {
    FileReport* file = report.unified(unified_name);
    if (file == nullptr) continue;
    // The peak and the trim are stored only with a copy that succeeded. After a failed ALAC
    // conversion, a failed copy does not change the reason already given.
    if (copy.success) {
      file->cd_file = copy.file_name;
      file->cd_true_peak_db = copy.true_peak_db;
      file->cd_trim_db = copy.trim_db;
    } else {
      RunReport::fail(*file, "CD copy failed: " + copy.error);
    }
  }
}

}  // namespace corvala
