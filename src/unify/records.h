// The small records that travel between the stages of a run. Audio never travels: each stage
// reads its files from disk again.
#pragma once

#include "unify/gain_stage.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tags/replay_gain.h"

namespace corvala {

class OutputFile;

// One analysed file, with the gain that brings it to the common target.
struct FileCharacteristics {
  int index = 0;
  std::string file_path;  // the analysed (trimmed) file
  std::string file_name;
  int sample_rate = 0;
  double current_lufs = 0.0;
  double rms_db = 0.0;  // -inf for an all-zero file
  double current_true_peak_db = 0.0;
  std::optional<double> loudness_range_lu;  // LRA, from the same scan
  // What the gain stage removes (the DC offset its silences show, digital silence kept at zero),
  // as trimming found it; without it nothing is removed.
  DcRemoval dc_removal;
  int iteration = 0;
  double start_time = 0.0;  // wall clock, seconds since the epoch
  double required_gain = 0.0;
  double target_lufs = 0.0;
  // Added to the gain once a measurement of the gained file has missed the target. Loudness is
  // not quite linear in gain: the gate of the measurement leaves out blocks under -70 LUFS, and a
  // quiet master's fades pass that gate only once gained.
  double loudness_correction_db = 0.0;
  // In album balance, the file's distance to the loudest track (0 or less), which its target keeps
  // from the album's; 0 when every track goes to one loudness.
  double balance_offset_lu = 0.0;
};

// What a pool task returns instead of its result when its file failed.
struct WorkerFailure {
  int index = 0;
  std::string file_path;  // only the analysis task fills it
  std::string file_name;
  std::string error;
  bool success = false;
};

// One file's gain and levels before and after one iteration.
struct IterationResult {
  int index = 0;
  std::string file_name;
  std::string file_path;
  double applied_gain = 0.0;
  double before_lufs = 0.0;
  double after_lufs = 0.0;
  double before_rms = 0.0;
  double after_rms = 0.0;
  double before_tp = 0.0;
  double after_tp = 0.0;
  int sample_rate = 0;
  double target_lufs = 0.0;
  DcRemoval dc_removal;  // what the gain stage removed, for a save that writes the file again
};

// Outcome of writing one unified file.
struct SaveResult {
  std::string file_name;        // the analysed (trimmed) file's name
  std::string output_path;      // on success
  std::string output_filename;  // on success
  bool success = false;
  std::string error;            // on failure
  // FFmpeg's true peak of the saved audio, when the saved file is the one an iteration measured.
  std::optional<double> true_peak_db;
  // The ALAC encode that the FFmpeg measuring the saved audio made of it, for the ALAC step.
  std::shared_ptr<OutputFile> alac_encode;
  // The ReplayGain values the saved file's tag was given.
  std::optional<ReplayGain> replay_gain = std::nullopt;
};

// Trimmed-file path -> base name of the input it came from, in insertion order.
class OriginalFilenames {
 public:
  void insert(std::string trimmed_path, std::string input_name) {
    entries_.emplace_back(std::move(trimmed_path), std::move(input_name));
  }
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  // The first entry whose key's base name equals `file_name`.
  const std::pair<std::string, std::string>* find_by_file_name(const std::string& file_name) const;
  // The input's base name for an analysed file's name, or that name itself when none matches.
  std::string input_name_for(const std::string& file_name) const;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// The records in the order of their file names by Unicode code point, equal names keeping their
// order. std::string compares bytes as unsigned, and UTF-8 byte order is code-point order.
template <typename Record>
std::vector<const Record*> sorted_by_file_name(const std::vector<Record>& records) {
  std::vector<const Record*> sorted;
  sorted.reserve(records.size());
  for (const Record& record : records) sorted.push_back(&record);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Record* a, const Record* b) { return a->file_name < b->file_name; });
  return sorted;
}

}  // namespace corvala
