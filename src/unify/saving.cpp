#include "unify/saving.h"

#include "engine/corvala.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/output_file.h"
#include "platform/sound_file.h"
#include "platform/worker_pool.h"
#include "tags/wav_tags.h"
#include "unify/gain_stage.h"

#include <sndfile.h>

#include <optional>

namespace corvala {
namespace {

bool is_existing_file(const std::string& path) {
  std::error_code ignored;
  return !path.empty() && fs::is_regular_file(path_from_utf8(path), ignored);
}

// The gain once more, on a fresh read of the analysed file: 16-bit sources are dithered to
// PCM_16, every other source keeps its subtype and libsndfile converts the float samples to it.
void write_unified_audio(const IterationResult& result, const std::string& output_path) {
  SoundReader reader(result.file_path);
  const SoundInfo info = reader.info();
  const SampleEncoding encoding = encoding_for_source(info.subtype());
  const int subtype =
      encoding == SampleEncoding::dithered_pcm16 ? SF_FORMAT_PCM_16 : info.subtype();
  const GainStage stage(dc_mean_of(reader), result.applied_gain);

  SoundWriter writer(output_path, info.major() | subtype, info.sample_rate_hz, info.channels);
  write_gained(reader, stage, encoding, writer);
  writer.close();
}

void copy_tags(const IterationResult& result, const std::string& output_path,
               const OriginalFilenames& original_filenames) {
  // `output_path` is still the temporary: the file takes its name with its tag or not at all.
  const auto* entry = original_filenames.find_by_file_name(result.file_name);
  const std::string tag_source = entry != nullptr ? entry->first : result.file_path;
  if (!is_existing_file(tag_source)) {
    console::print("    Warning: Source file for metadata not found: {}", result.file_name);
    return;
  }
  bool copied = false;
  try {
    copied = simple_metadata_copy(tag_source, output_path, true);
  } catch (const std::exception&) {
    copied = false;  // a tag that cannot be copied never fails the file
  }
  console::line(copied ? "    [OK] Metadata copied successfully"
                       : "    [FAILED] Metadata copy failed");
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

SaveResult save_single_file(const IterationResult& result, const std::string& output_dir,
                            const OriginalFilenames& original_filenames) {
  try {
    interrupt::throw_if_requested();
    const std::string output_path =
        unified_output_path(result.file_name, output_dir, original_filenames);
    if (!is_existing_file(result.file_path))
      return failure(result.file_name, "Source file not found: " + result.file_path);
    // A truncated unified file must never be mistaken for a finished one by a later ALAC run.
    std::optional<OutputFile> output;
    try {
      output.emplace(output_path);
      write_unified_audio(result, output->path());
    } catch (const std::exception& e) {
      return failure(result.file_name, std::string("Audio processing failed: ") + e.what());
    }
    copy_tags(result, output->path(), original_filenames);
    try {
      output->commit();
    } catch (const std::exception& e) {
      return failure(result.file_name, std::string("Audio processing failed: ") + e.what());
    }

    SaveResult saved;
    saved.file_name = result.file_name;
    saved.output_path = output_path;
    saved.output_filename = base_name(output_path);
    saved.success = true;
    return saved;
  } catch (const std::exception& e) {
    return failure(result.file_name, e.what());
  }
}

std::vector<SaveResult> save_final_results(const std::vector<IterationResult>& results,
                                           const std::string& output_dir,
                                           const OriginalFilenames& original_filenames,
                                           int workers) {
  console::line("");
  console::print("Saving files... (Parallel: {} threads)", workers);
  console::line("");

  std::vector<SaveResult> saved_files;
  {
    WorkerPool<SaveResult> pool(workers);
    for (const IterationResult& result : results)
      pool.submit([&result, &output_dir, &original_filenames] {
        return save_single_file(result, output_dir, original_filenames);
      });
    for (std::size_t n = 0; n < results.size(); ++n) {
      Finished<SaveResult> done = pool.next_completed();
      if (interrupt::requested()) continue;  // the driver reports the interruption once
      SaveResult record = done.result ? std::move(*done.result)
                                      : failure(results[done.task].file_name, done.failure);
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
