#include "unify/saving.h"

#include "engine/corvala.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/sound_file.h"
#include "platform/worker_pool.h"
#include "tags/id3_entries.h"
#include "tags/replay_gain.h"
#include "tags/wav_tags.h"
#include "unify/unified_file.h"

#include <optional>

namespace corvala {
namespace {

bool is_existing_file(const std::string& path) {
  std::error_code ignored;
  return !path.empty() && fs::is_regular_file(path_from_utf8(path), ignored);
}

// The input's tag, with ReplayGain values of the file as it now is: the input's own describe the
// master, whose loudness this file no longer has.
void copy_tags(const IterationResult& result, const std::string& output_path,
               const OriginalFilenames& original_filenames, const ReplayGain& replay_gain) {
  // `output_path` is still the temporary: the file takes its name with its tag or not at all.
  const auto* entry = original_filenames.find_by_file_name(result.file_name);
  const std::string tag_source = entry != nullptr ? entry->first : result.file_path;
  if (!is_existing_file(tag_source)) {
    console::print("    Warning: Source file for metadata not found: {}", result.file_name);
    write_replay_gain(output_path, replay_gain);
    return;
  }
  bool copied = false;
  try {
    copied =
        simple_metadata_copy(tag_source, output_path, true, Durability::delivered, &replay_gain);
    // Without the input's tag the file still gets its values.
    if (!copied) write_replay_gain(output_path, replay_gain);
  } catch (const TagFault&) {
    console::line("    [FAILED] Metadata copy failed");
    throw;  // the save broke the file: it fails with its reason
  } catch (const std::exception&) {
    copied = false;  // a tag that cannot be copied never fails the file
  }
  console::line(copied ? "    [OK] Metadata copied successfully"
                       : "    [FAILED] Metadata copy failed");
}

// The length of an analysed file, which its unified file shares; 0 when it cannot be read.
double seconds_of(const std::string& path) {
  try {
    const SoundInfo info = read_sound_info(path);
    return info.sample_rate_hz > 0
               ? static_cast<double>(info.frames) / static_cast<double>(info.sample_rate_hz)
               : 0.0;
  } catch (const std::exception&) {
    return 0.0;
  }
}

SaveResult failure(const std::string& file_name, std::string error) {
  SaveResult record;
  record.file_name = file_name;
  record.success = false;
  record.error = std::move(error);
  return record;
}

}  // namespace

std::string unified_name_for(const std::string& input_name) {
  return stem_of(input_name) + "_unified.wav";
}

std::string unified_output_path(const std::string& file_name, const std::string& output_dir,
                                const OriginalFilenames& original_filenames) {
  return join_path(output_dir, unified_name_for(original_filenames.input_name_for(file_name)));
}

std::vector<ReplayGain> replay_gain_of_results(const std::vector<IterationResult>& results,
                                               const UnifiedDrafts* drafts) {
  std::vector<TrackLoudness> tracks;
  tracks.reserve(results.size());
  for (const IterationResult& result : results) {
    TrackLoudness track{result.after_lufs, result.after_tp, seconds_of(result.file_path)};
    const UnifiedDraft* draft = drafts != nullptr ? drafts->find(result.file_path) : nullptr;
    if (const UnifiedDraft::Measured* measured =
            draft != nullptr ? draft->measured_with(result.applied_gain) : nullptr)
      track.momentary_lufs = measured->loudness.momentary_lufs;
    tracks.push_back(track);
  }
  return album_replay_gain(tracks);
}

SaveResult save_single_file(const IterationResult& result, const std::string& output_dir,
                            const OriginalFilenames& original_filenames, UnifiedDraft* draft,
                            std::optional<ReplayGain> replay_gain) {
  try {
    if (!replay_gain) replay_gain = replay_gain_of_results({result}).front();
    interrupt::throw_if_requested();
    const std::string output_path =
        unified_output_path(result.file_name, output_dir, original_filenames);
    if (!is_existing_file(result.file_path))
      return failure(result.file_name, "Source file not found: " + result.file_path);
    // The file that the last iteration measured; without one, the gain is applied once more.
    std::optional<UnifiedDraft> fresh;
    if (draft != nullptr && draft->final_path() != output_path) draft = nullptr;
    std::optional<std::string> written =
        draft != nullptr ? draft->written_with(result.applied_gain) : std::nullopt;
    try {
      if (!written) {
        draft = &fresh.emplace(output_path);
        written = draft->write(result.file_path, result.dc_removal, result.applied_gain);
      }
    } catch (const std::exception& e) {
      return failure(result.file_name, std::string("Audio processing failed: ") + e.what());
    }
    // Tagged while still under its temporary name: the file appears whole or not at all.
    copy_tags(result, *written, original_filenames, *replay_gain);
    // Read before the commit, which ends the draft's measurement.
    const UnifiedDraft::Measured* measured = draft->measured_with(result.applied_gain);
    const std::optional<double> true_peak_db =
        measured != nullptr ? std::optional(measured->loudness.true_peak_db) : std::nullopt;
    std::shared_ptr<OutputFile> alac_encode = draft->alac_encode_with(result.applied_gain);
    try {
      draft->commit();
    } catch (const std::exception& e) {
      return failure(result.file_name, std::string("Audio processing failed: ") + e.what());
    }

    SaveResult saved;
    saved.file_name = result.file_name;
    saved.output_path = output_path;
    saved.output_filename = base_name(saved.output_path);
    saved.success = true;
    saved.true_peak_db = true_peak_db;
    saved.alac_encode = std::move(alac_encode);
    saved.replay_gain = replay_gain;
    return saved;
  } catch (const std::exception& e) {
    return failure(result.file_name, e.what());
  }
}

std::vector<SaveResult> save_final_results(const std::vector<IterationResult>& results,
                                           const std::string& output_dir,
                                           const OriginalFilenames& original_filenames,
                                           int workers, UnifiedDrafts* drafts) {
  console::line("");
  console::print("Saving files... (Parallel: {} threads)", workers);
  console::line("");

  // A file's tag lines are printed with its result, never amid another file's.
  struct Saved {
    SaveResult record;
    std::vector<std::string> lines;
  };
  std::vector<SaveResult> saved_files;
  // Every file is final by now, so the album's values go into the tags as each file is saved.
  // Worked out before any save, which ends its draft's measurement.
  const std::vector<ReplayGain> replay_gains = replay_gain_of_results(results, drafts);
  {
    WorkerPool<Saved> pool(workers);
    for (std::size_t n = 0; n < results.size(); ++n) {
      const IterationResult& result = results[n];
      const ReplayGain& replay_gain = replay_gains[n];
      UnifiedDraft* draft = drafts != nullptr ? drafts->find(result.file_path) : nullptr;
      pool.submit([&result, &output_dir, &original_filenames, draft, &replay_gain] {
        console::HeldLines held;
        SaveResult record =
            save_single_file(result, output_dir, original_filenames, draft, replay_gain);
        return Saved{std::move(record), held.take()};
      });
    }
    for (std::size_t n = 0; n < results.size(); ++n) {
      Finished<Saved> done = pool.next_completed();
      if (interrupt::requested()) continue;  // the driver reports the interruption once
      SaveResult record = done.result ? std::move(done.result->record)
                                      : failure(results[done.task].file_name, done.failure);
      if (done.result) console::lines(done.result->lines);
      if (record.success)
        console::print("  Save completed: {}", record.output_filename);
      else
        console::print("  Save error: {} - {}", record.file_name, record.error);
      saved_files.push_back(std::move(record));
    }
  }
  interrupt::throw_if_requested();
  return saved_files;
}

SaveResult Corvala::save_single_file(const IterationResult& result, const std::string& output_dir,
                                     const OriginalFilenames& original_filenames) const {
  return corvala::save_single_file(result, output_dir, original_filenames);
}

std::vector<SaveResult> Corvala::save_final_results(const std::vector<IterationResult>& results,
                                                    const std::string& output_dir,
                                                    const OriginalFilenames& original_filenames,
                                                    int workers) const {
  return corvala::save_final_results(results, output_dir, original_filenames, workers);
}

}  // namespace corvala
