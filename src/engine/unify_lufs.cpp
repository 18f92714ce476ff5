#include "engine/corvala.h"
#include "deliver/alac.h"
#include "report/progress.h"

#include "engine/input_mapping.h"
#include "engine/run_folders.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/output_file.h"
#include "report/stage_records.h"
#include "platform/interrupt.h"
#include "text/banner.h"
#include "text/numbers.h"
#include "text/white_space.h"
#include "trim/silence_trimmer.h"
#include "unify/analysis.h"
#include "unify/iteration.h"
#include "unify/report.h"
#include "unify/saving.h"

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>
#include <utility>
#include <system_error>

namespace corvala {
namespace {

// After the user's interruption the run's intermediate files have no use: they go, and so does
// the folder when the run made it. Nothing else in it is touched.
void discard_intermediate_files(const TrimmedFiles& trimmed) {
  std::error_code ignored;
  for (const std::string& path : trimmed.trimmed_files) fs::remove(path_from_utf8(path), ignored);
  const fs::path folder = path_from_utf8(trimmed.folder);
  if (trimmed.folder_created && fs::is_empty(folder, ignored)) fs::remove(folder, ignored);
}

// A run killed outright (power loss, kill -9) leaves the temporaries it was writing. Holding the
// album's run lock, this run knows that no writer of them is alive: they go, from the folders runs
// write into (the output folder, its album and CD folders, the intermediate folder), and nothing
// else with them.
void remove_leftovers_of_killed_runs(const std::string& output_dir, const std::string& trimmed_dir) {
  const fs::path output = path_from_utf8(output_dir);
  std::size_t removed = remove_abandoned_temporaries(output) +
                        remove_abandoned_temporaries(path_from_utf8(trimmed_dir));
  std::error_code error;
  for (fs::directory_iterator it(output, error), end; !error && it != end; it.increment(error))
    if (fs::is_directory(it->symlink_status(error))) removed += remove_abandoned_temporaries(it->path());
  if (removed > 0)
    console::print("Removed {} unfinished file(s) left by an interrupted run", removed);
}

// A user who dropped an album from a place they may not write in (a folder of another user, a
// protected one, a read-only medium) must learn where it has to be, in one line.
void make_output_folder(const std::string& output_dir) {
  std::error_code error;
  fs::create_directories(path_from_utf8(output_dir), error);
  if (!error) return;
  const std::string folder = utf8_of(path_from_utf8(output_dir).make_preferred());
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
      error == std::errc::read_only_file_system)
    throw std::runtime_error(fmt::format(
        "Cannot create the output folder {}: the album must be in a folder you can write to "
        "(copy it to your Music or Documents folder, for example)",
        folder));
  throw std::runtime_error(
      fmt::format("Cannot create the output folder {}: {}", folder, strip_white_space(error.message())));
}

}  // namespace

std::optional<std::vector<SaveResult>> Corvala::unify_lufs(const std::vector<std::string>& file_paths) {
  const std::string output_dir = output_folder_for(file_paths.front());
  // A run that only analyses leaves no audio anywhere: it trims into a private folder of the
  // system's temporary folder, which goes with everything in it.
  std::optional<TempFolder> private_folder;
  if (settings.analyze_only) private_folder.emplace("corvala_analysis_");
  const std::string trimmed_dir = private_folder ? utf8_of(private_folder->path())
                                                 : trimmed_folder_for(file_paths.front());
  const double start_time = wall_clock_seconds();

  make_output_folder(output_dir);
  // Two runs on one album would share its trimmed and unified files.
  std::optional<FolderLock> lock = FolderLock::take(path_from_utf8(output_dir));
  if (!lock) {
    console::print("Error: Another run of Corvala is working in {}; this run stops",
                   utf8_of(path_from_utf8(output_dir).make_preferred()));
    return std::nullopt;
  }
  _run_lock.emplace(std::move(*lock));
  remove_leftovers_of_killed_runs(output_dir, trimmed_dir);
  const std::vector<std::string> inputs = drop_colliding_inputs(file_paths, trimmed_dir, output_dir, &_duplicate_inputs);
  record_inputs(*report, file_paths, inputs);

  dynamic_workers = get_dynamic_workers_for_files(inputs);
  const int workers = *dynamic_workers;
  console::print("MEMORY SAFE: Using {} threads for all processing stages", workers);

  // STEP1: trimming
  print_stage_banner("STEP1");
  SilenceTrimmer trimmer(-50.0, settings.silence_min_duration.value_or(0.1), 0.2, 1.0);
  trimmer.keep_whole = !settings.trim_silence;
  if (trimmer.keep_whole) {
    console::print("Silence trimming off: copying the files whole... (Parallel: {} threads)",
                   workers);
    console::line("");
    console::line("Settings: Every sample kept, silences included (gapless and segued albums)");
  } else {
    console::print("Silence trimming... (Parallel: {} threads)", workers);
    console::line("");
    console::print("Settings: Threshold {}dB, Head protection {}s, Tail protection {}s",
                   format_plain(trimmer.silence_threshold_db),
                   format_plain(trimmer.head_keep_duration),
                   format_plain(trimmer.tail_keep_duration));
  }
  console::line("");
  _trimmed_dir_path = trimmed_dir;
  // Lives to the end of the run: a private fallback folder goes with it.
  // Each file's analysis follows its trimming in the same task: its FFmpeg works beside the
  // trimming of the others, and STEP2 prints what it found.
  AnalysesAhead analyses;
  progress::begin_stage("STEP1 trimming", inputs, trimmer.keep_whole ? 2.0 : 3.0);
  const TrimmedFiles trimmed = trimmer.process_files(
      inputs, trimmed_dir, workers,
      [&analyses](const std::string& trimmed_path, const TrimInfo& info, int threads) {
        analyses.run(trimmed_path, info.dc_removal, threads);
      });
  progress::end_stage();
  _trimmed_dir_created = trimmed.folder_created && !trimmed.fallback_folder;
  record_trimming(*report, trimmed);
  try {
    return unify_trimmed(trimmed, output_dir, start_time, &analyses);
  } catch (const Interrupted&) {
    discard_intermediate_files(trimmed);
    throw;
  }
}

std::optional<std::vector<SaveResult>> Corvala::unify_trimmed(const TrimmedFiles& trimmed,
                                                              const std::string& output_dir,
                                                              double start_time,
                                                              AnalysesAhead* analyses) {
  const int workers = *dynamic_workers;
  interrupt::throw_if_requested();
  if (trimmed.trimmed_files.empty()) {
    discard_intermediate_files(trimmed);  // the folder this run made, empty
    console::line("Error: No files remaining after silence trimming process");
    return std::nullopt;
  }
  OriginalFilenames original_filenames;
  for (const auto& [trimmed_path, input_path] : trimmed.metadata_mapping)
    original_filenames.insert(trimmed_path, base_name(input_path));
  console::line("");
  console::print("Silence trimming completed: {} files", trimmed.trimmed_files.size());
  console::print("Intermediate files saved: {}", trimmed.folder);

  // STEP2: loudness unification
  print_stage_banner("STEP2");
  std::vector<WorkerFailure> analysis_failures;
  std::vector<DcRemoval> dc_removals;
  for (const TrimStat& stat : trimmed.trim_stats) dc_removals.push_back(stat.info.dc_removal);
  if (dc_removals.size() != trimmed.trimmed_files.size()) dc_removals.clear();
  std::optional<AnalysisResult> analysis = corvala::analyze_files(
      trimmed.trimmed_files, workers, settings.target_tp_db, settings.ambiguous_width,
      TargetRule{settings.target_lufs, settings.mode}, &analysis_failures, dc_removals, analyses);
  interrupt::throw_if_requested();
  record_analysis(*report, analysis ? analysis->records : std::vector<FileCharacteristics>{},
                  analysis_failures, analysis ? analysis->target_lufs : 0.0, settings);
  if (!analysis) {
    report->target_lufs.reset();
    report->target_set_by.clear();  // no target was set
  }
  if (!analysis) {
    // Not one file left for a later step: nothing the run wrote to `trimmed` is of any use.
    discard_intermediate_files(trimmed);
    console::line("No processable files available.");
    return std::nullopt;
  }
  if (settings.analyze_only) {
    // The decision is made and recorded; nothing of it is written.
    discard_intermediate_files(trimmed);
    for (FileReport& file : report->files)
      if (file.status == "unfinished" && file.gain_db) file.status = "analysed";
    console::line("Analysis only: the gains above were not applied and no file was written.");
    return std::vector<SaveResult>{};
  }
  // Where the ALAC step is still to come, the FFmpeg that measures a unified file as it is written
  // encodes it as well, and the step takes that encode (SaveResult::alac_encode).
  std::optional<double> alac_alongside;
  if (!_alac_completed) alac_alongside = settings.alac_timeout.value_or(120.0);
  std::optional<ConvergedResults> converged =
      run_convergence_loop(std::move(analysis->records), analysis->target_lufs, settings, workers,
                           UnifiedDrafts(output_dir, original_filenames, alac_alongside));
  progress::end_stage();
  interrupt::throw_if_requested();
  if (!converged) return std::nullopt;

  std::vector<SaveResult> saved = corvala::save_final_results(
      converged->results, output_dir, original_filenames, workers, &converged->drafts);
  interrupt::throw_if_requested();
  // A file that left the album during the iterations is a file this run did not deliver: the
  // report lists it with the files that failed to save, and no later step takes it up.
  for (const WorkerFailure& failure : converged->dropped)
    saved.push_back(SaveResult{failure.file_name, "", "", false, failure.error, std::nullopt, nullptr});
  // The ALAC step needs its encoder test only where no file came with its encode: then it runs
  // beside the report, and STEP3 does not wait for FFmpeg's start.
  if (!_alac_completed && !encoded_alongside(saved)) _alac_test_ahead = start_alac_encoder_test();
  record_unified(*report, *converged, saved);
  generate_report(converged->results, saved, converged->target_lufs, start_time, original_filenames);
  _files_off_target =
      warn_about_files_off_target(converged->results, original_filenames);
  cleanup_trimmed_folder(original_filenames);
  console::line("Main LUFS processing completed successfully.");
  console::print("Output files saved in: {}", utf8_of(path_from_utf8(output_dir).make_preferred()));
  return saved;
}

bool Corvala::cleanup_trimmed_folder(const OriginalFilenames& original_filenames) const {
  std::error_code error;
  const fs::path folder = path_from_utf8(_trimmed_dir_path);
  const bool have_folder = !_trimmed_dir_path.empty() && fs::is_directory(folder, error);
  try {
    // Only what this run wrote goes. That includes trimmed files that went to the fallback folder
    // in the system's temporary folder, so that no intermediate file outlives a successful run.
    std::vector<fs::path> trimmed_files;
    for (const auto& [trimmed_path, input_name] : original_filenames.entries())
      trimmed_files.push_back(path_from_utf8(trimmed_path));
    remove_files(trimmed_files, run_workers());
    if (!have_folder) return false;
    // A folder that was there before the run (or a link of the user's) is not the run's to remove.
    if (_trimmed_dir_created && fs::is_empty(folder)) fs::remove(folder);
  } catch (const std::exception& e) {
    console::print("Warning: Could not delete trimmed folder: {}", e.what());
    return false;
  }
  console::print("Cleaned up intermediate files: {}", _trimmed_dir_path);
  return true;
}

}  // namespace corvala
