// The engine's STEP3 and OPTION methods: each is a thin call into the free functions of this
// folder, which take only the settings and run state they need.
#include "deliver/alac.h"
#include "deliver/album_folders.h"
#include "deliver/cd_format.h"
#include "engine/corvala.h"
#include "platform/console.h"
#include "report/stage_records.h"

namespace corvala {
namespace {

AlacStepContext alac_context(const Corvala& engine) {
  return AlacStepContext{engine.settings, engine.run_workers(),
                         [&engine](const std::string& file_path) {
                           return engine.get_album_name_from_metadata(file_path);
                         },
                         [&engine](const std::string& wav_path, const std::string& m4a_path) {
                           engine.copy_metadata_wav_to_m4a(wav_path, m4a_path);
                         },
                         [report = engine.report](const AlacFileResult& result) {
                           record_alac(*report, result);
                         },
                         engine._alac_test_ahead};
}

}  // namespace

bool Corvala::test_alac_conversion() const { return test_alac_encoder(); }

bool Corvala::convert_to_alac(const std::string& source_path,
                              const std::string& target_path) const {
  return encode_alac(source_path, target_path, settings, alac_context(*this).restore_tags);
}

AlacFileResult Corvala::convert_single_file_to_alac(const SaveResult& file_info,
                                                    const std::string& album_dir) const {
  return convert_file_to_alac(file_info, album_dir, settings, alac_context(*this).restore_tags);
}

std::pair<int, int> Corvala::create_album_folders_and_convert_to_alac(
    const std::vector<SaveResult>& saved_files, const std::string& output_dir) {
  return convert_album_to_alac(saved_files, output_dir, alac_context(*this));
}

std::optional<std::pair<int, int>> Corvala::perform_final_alac_conversion(
    const std::vector<SaveResult>& saved_files, const std::string& output_dir) {
  if (_alac_completed) {
    console::line("[ALAC] ALAC conversion already completed, skipping duplicate execution.");
    return std::nullopt;
  }
  // Set before the capability test, so a failed test also counts as the step having run.
  _alac_completed = true;
  const auto tally = run_alac_step(saved_files, output_dir, alac_context(*this));
  // Files the step never reached (its capability test failed) have no .m4a either.
  for (FileReport& file : report->files)
    if (!file.unified_file.empty() && file.alac_file.empty())
      RunReport::fail(file, "ALAC conversion failed");
  return tally;
}

CdFileResult Corvala::_convert_single_cd_file_worker(const std::string& file_path,
                                                     const std::string& file_name,
                                                     const std::string& output_path) const {
  return convert_file_to_cd(file_path, file_name, output_path);
}

CdStepTally Corvala::convert_to_cd_format(const std::vector<SaveResult>& saved_files,
                                          const std::string& output_dir) const {
  CdStepTally tally = run_cd_step(saved_files, output_dir, run_workers(), settings.target_tp_db,
                                  settings.convert_to_cd);
  record_cd_copies(*report, tally);
  return tally;
}

}  // namespace corvala
