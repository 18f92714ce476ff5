// The unified file of one track while STEP2 runs. Each iteration that changes the track's gain
// writes it anew, in its final subtype, under a temporary name in the output folder, and FFmpeg
// measures that file; saving renames it onto its final name. The file that passed the ceiling is
// so the file the user gets, down to its dither noise.
#pragma once

#include "measure/meter.h"
#include "platform/output_file.h"
#include "unify/records.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace corvala {

// The gain stage once over a fresh read of the analysed file into `output_path`: 16-bit sources
// are dithered to PCM_16, every other source keeps its subtype (libsndfile converts the float
// samples to it), in the WAV container of wav_format_for (sound_file.h). The DC means are
// analysis's, or, when not given (empty), read from the file first. The dither is seeded from
// `unified_name` (the name the file is delivered under), the file's length and format and the
// gain. Throws on any failure; what was written may then be incomplete.
// With `copy`, the bytes of the file go there too as they are written (SoundWriter's copy).
void write_unified_audio(const std::string& analysed_path, const DcRemoval& dc_removal,
                         double gain_db, const std::string& output_path,
                         std::string_view unified_name, const ByteSink& copy = {});

// The format (major | subtype) of the unified file of an analysed file.
int unified_format_for(const SoundInfo& analysed);

class UnifiedDraft {
 public:
  // With `alac_seconds`, the ALAC step follows: the file is encoded to ALAC as it is written and
  // measured (by the measuring FFmpeg, or beside the parts of a file measured in parts), given that
  // much more time.
  explicit UnifiedDraft(std::string final_path, std::optional<double> alac_seconds = std::nullopt)
      : final_path_(std::move(final_path)), alac_seconds_(alac_seconds) {}

  const std::string& final_path() const { return final_path_; }

  struct Measured {
    int sample_rate_hz = 0;
    LoudnessMeasurement loudness;
  };

  // Writes the file with `gain_db` under a new temporary name; the file of an earlier gain goes
  // first; `copy` gets its bytes as they are written. Returns the temporary's path. Throws as the
  // writer does; the file is then gone.
  const std::string& write(const std::string& analysed_path, const DcRemoval& dc_removal,
                           double gain_db, const ByteSink& copy = {});

  // The file with `gain_db` and FFmpeg's measurement of it. A file that already holds this gain
  // is not written again, and not measured again once measured. Where FFmpeg reads the file's
  // format from a stream as it reads the file, it measures the bytes while they are written;
  // otherwise the written file. With more than one of `cores`, a file long enough to split is
  // measured in stretches at once (measure_sound_in_parts), each read back from the file as the
  // writer gets past it. Throws as the writer and the meter do; a file whose writing or measuring
  // failed is gone.
  const Measured& measure_with_gain(const std::string& analysed_path,
                                    const DcRemoval& dc_removal, double gain_db,
                                    int cores = 1);

  // FFmpeg's ALAC encode of the written file, made while it was measured, when the file holds
  // `gain_db` and the encode succeeded: a temporary beside the file, removed with its last
  // holder, for the ALAC step to take (encode_alac).
  std::shared_ptr<OutputFile> alac_encode_with(double gain_db) const;

  // FFmpeg's measurement of the written file, when it holds `gain_db` and was measured; valid
  // until the draft writes or commits again.
  const Measured* measured_with(double gain_db) const;

  // The written file's temporary path, when it holds `gain_db`.
  std::optional<std::string> written_with(double gain_db) const;

  // Waits until the written file is on the disk, as far as the disk lets it: a file flushed while
  // other files are still being made does not hold up saving, which then only flushes its tag.
  // A disk that fails here fails again at commit(), which reports it.
  void settle() const;

  // Puts the written file under its final name (replacing whatever stands there as a directory
  // entry). Throws std::system_error.
  void commit();

 private:
  // The file written with `gain_db` and measured in up to `parts` stretches at once.
  LoudnessMeasurement write_and_measure_in_parts(const std::string& analysed_path,
                                                 const DcRemoval& dc_removal, double gain_db,
                                                 const SoundInfo& unified, int parts);

  std::string final_path_;
  std::optional<OutputFile> file_;
  std::optional<double> gain_db_;  // set once the file is complete
  std::optional<Measured> measured_;
  std::optional<double> alac_seconds_;
  std::shared_ptr<OutputFile> alac_encode_;
};

// The drafts of one run, one per analysed file, each named after the input it came from.
class UnifiedDrafts {
 public:
  // `alac_seconds`: as UnifiedDraft's, for every draft.
  UnifiedDrafts(std::string output_dir, OriginalFilenames original_filenames,
                std::optional<double> alac_seconds = std::nullopt)
      : output_dir_(std::move(output_dir)),
        original_filenames_(std::move(original_filenames)),
        alac_seconds_(alac_seconds) {}

  // The draft of an analysed file, made on first use. Not safe while workers use the drafts.
  UnifiedDraft& of(const std::string& file_path, const std::string& file_name);
  // Nothing when the file has no draft.
  UnifiedDraft* find(const std::string& file_path);
  const UnifiedDraft* find(const std::string& file_path) const;
  // The draft goes, and its file with it.
  void discard(const std::string& file_path) { drafts_.erase(file_path); }

 private:
  std::string output_dir_;
  OriginalFilenames original_filenames_;
  std::optional<double> alac_seconds_;
  std::map<std::string, UnifiedDraft> drafts_;
};

}  // namespace corvala
