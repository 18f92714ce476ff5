// The engine: the one object a run goes through. Each method lives in the folder of its stage
// (analysis in unify/, ALAC in deliver/ ...); where a method needs only a few settings it is a thin
// call into a free function that takes them, so each piece can be tested alone.
#pragma once

#include "deliver/alac.h"
#include "deliver/delivery_records.h"
#include "engine/settings.h"
#include "engine/switches.h"
#include "platform/folder_lock.h"
#include "report/run_report.h"
#include "unify/records.h"

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvala {

struct TrimmedFiles;
class AnalysesAhead;
class UnifiedDrafts;

struct AnalysisResult {
  std::vector<FileCharacteristics> records;  // ascending index
  double target_lufs = 0.0;
};

class Corvala {
 public:
  // Fails with "FFmpeg requirement not met: {reason}\n{what to do}" when FFmpeg cannot measure;
  // otherwise reads the configuration file and lays the command line's switches over it.
  explicit Corvala(bool verbose = true, const SettingSwitches& switches = {});

  EngineSettings settings;

  // Run state.
  std::optional<int> dynamic_workers;
  int _original_max_workers = 4;
  std::string _trimmed_dir_path;
  bool _trimmed_dir_created = false;  // this run made that folder, so its clean-up may remove it
  bool _alac_completed = false;
  // The ALAC encoder test, started with the iterations.
  std::shared_future<AlacTestVerdict> _alac_test_ahead;
  std::size_t _duplicate_inputs = 0;  // inputs skipped as the very file of another input
  std::size_t _files_off_target = 0;  // unified files whose last loudness missed the target
  std::optional<FolderLock> _run_lock;  // on the output folder, from STEP1 to the end of the run
  // What the stages measured and decided; shared with the driver, which writes it out.
  std::shared_ptr<RunReport> report = std::make_shared<RunReport>();

  void load_config(const std::string& path, bool verbose);
  int get_dynamic_workers_for_files(const std::vector<std::string>& file_paths) const;

  // STEP2
  std::optional<AnalysisResult> analyze_files(const std::vector<std::string>& file_paths,
                                              int workers) const;
  std::vector<IterationResult> process_iteration(std::vector<FileCharacteristics>& records,
                                                 int iteration, int workers,
                                                 UnifiedDrafts& drafts) const;
  std::pair<bool, double> check_convergence(const std::vector<IterationResult>& results) const;
  double adjust_target_lufs_for_tp_limit(const std::vector<IterationResult>& results,
                                         double current_target_lufs) const;
  void update_characteristics_for_next_iteration(std::vector<FileCharacteristics>& records,
                                                 double new_target_lufs) const;
  SaveResult save_single_file(const IterationResult& result, const std::string& output_dir,
                              const OriginalFilenames& original_filenames) const;
  std::vector<SaveResult> save_final_results(const std::vector<IterationResult>& results,
                                             const std::string& output_dir,
                                             const OriginalFilenames& original_filenames,
                                             int workers) const;
  void generate_report(const std::vector<IterationResult>& results,
                       const std::vector<SaveResult>& saved_files, double target_lufs,
                       double start_time, const OriginalFilenames& original_filenames) const;

  // Tags
  std::optional<std::string> get_album_name_from_metadata(const std::string& file_path) const;
  void copy_metadata_wav_to_m4a(const std::string& wav_path, const std::string& m4a_path) const;

  // STEP3
  bool test_alac_conversion() const;
  bool convert_to_alac(const std::string& source_path, const std::string& target_path) const;
  AlacFileResult convert_single_file_to_alac(const SaveResult& file_info,
                                             const std::string& album_dir) const;
  std::pair<int, int> create_album_folders_and_convert_to_alac(
      const std::vector<SaveResult>& saved_files, const std::string& output_dir);
  std::optional<std::pair<int, int>> perform_final_alac_conversion(
      const std::vector<SaveResult>& saved_files, const std::string& output_dir);

  // OPTION
  CdFileResult _convert_single_cd_file_worker(const std::string& file_path,
                                              const std::string& file_name,
                                              const std::string& output_path) const;
  CdStepTally convert_to_cd_format(const std::vector<SaveResult>& saved_files,
                                   const std::string& output_dir) const;

  // STEP1 and STEP2 together; nothing when the run stopped early.
  std::optional<std::vector<SaveResult>> unify_lufs(const std::vector<std::string>& file_paths);
  bool cleanup_trimmed_folder(const OriginalFilenames& original_filenames) const;
  // unify_lufs from the trimmed files on; `analyses` holds those run ahead, with the trimming.
  std::optional<std::vector<SaveResult>> unify_trimmed(const TrimmedFiles& trimmed,
                                                       const std::string& output_dir,
                                                       double start_time,
                                                       AnalysesAhead* analyses = nullptr);

  // The pool size every stage of this run uses: dynamic_workers once set, else max_workers.
  int run_workers() const { return dynamic_workers.value_or(settings.max_workers); }
};

}  // namespace corvala
