// STEP1: head and tail silence found from the RMS of half-overlapping 0.1 s frames, and the kept
// part of every input written to the intermediate folder in the input's own format.
#pragma once

#include "unify/gain_stage.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvala {

// Durations removed from one file, in seconds (the percentage in percent).
struct TrimInfo {
  double original_duration = 0.0;
  double new_duration = 0.0;
  double head_removed = 0.0;
  double tail_removed = 0.0;
  double total_removed = 0.0;
  double removal_percentage = 0.0;
  // What the gain stage removes from the trimmed file: found here, where the whole input passes,
  // so that the analysis can measure the signal as the gain stage gives it from the start.
  DcRemoval dc_removal;
};

struct TrimStat {
  std::string filename;     // base name of the input
  std::string input_path;   // as passed in
  std::string output_path;  // the trimmed file
  TrimInfo info;
};

struct TrimSettings {
  double silence_threshold_db = -50.0;
  double min_silence_duration = 0.05;
  double head_keep_duration = 0.2;
  double tail_keep_duration = 1.0;
  bool keep_whole = false;  // copy every sample: for gapless albums whose silences are music
};

struct TrimTask {
  std::string input_file;
  std::string output_file;
  std::string filename;
  TrimSettings settings;
  int threads = 1;  // for the silence scan of a long file
};

class TempFolder;

struct TrimmedFiles {
  // Where the trimmed files went: the intermediate folder, or the private fallback folder.
  std::string folder;
  bool folder_created = false;  // this run made `folder`, so its clean-up may remove it
  // The private fallback folder, removed with all it holds when the last copy of this goes.
  std::shared_ptr<TempFolder> fallback_folder;
  std::vector<std::string> trimmed_files;
  std::vector<TrimStat> trim_stats;
  // trimmed path -> input path, in the same order as trimmed_files
  std::vector<std::pair<std::string, std::string>> metadata_mapping;
  // input path -> why it could not be trimmed
  std::vector<std::pair<std::string, std::string>> failures;
};

// The first sample to keep and the one after the last, for every channel.
struct TrimPoints {
  std::int64_t head_trim_sample = 0;
  std::int64_t tail_trim_sample = 0;
  std::int64_t total_frames = 0;  // L, the samples per channel the points were found in
  // Short fades at cuts that do not fall in digital silence: the first and last frames of the kept
  // part ramp toward `rest_levels`, the DC offset per channel that the gain stage later removes.
  std::int64_t fade_in_frames = 0;
  std::int64_t fade_out_frames = 0;
  std::vector<double> rest_levels;
  // What the gain stage removes from the kept part.
  DcRemoval dc_removal;
};

// Samples of one file channels-first: one sequence per channel, all of one length (mono is one).
using ChannelBuffers = std::vector<std::vector<float>>;

// One flag per frame after the minimum-run filter (true = silent), and the hop between frames.
struct SilenceFlags {
  std::vector<bool> silent;
  std::int64_t hop_length = 0;
};

class SoundReader;
class SilenceScan;

class SilenceTrimmer {
 public:
  explicit SilenceTrimmer(double silence_threshold_db = -50.0, double min_silence_duration = 0.05,
                          double head_keep_duration = 0.2, double tail_keep_duration = 1.0);
  explicit SilenceTrimmer(const TrimSettings& settings);

  double silence_threshold_db;
  double min_silence_duration;
  double head_keep_duration;
  double tail_keep_duration;
  bool keep_whole = false;

  // Detection on a buffer in memory. Both throw std::invalid_argument below 20 Hz (no frame grid)
  // and for channels of unequal length.
  SilenceFlags detect_silence_boundaries(const ChannelBuffers& y, int sr) const;
  TrimPoints find_trim_points(const ChannelBuffers& y, int sr) const;
  // The same rule streamed over a file, block by block, from the reader's position to its end.
  // Throws std::invalid_argument below 20 Hz and std::runtime_error on a read error.
  TrimPoints find_trim_points(SoundReader& reader) const;
  // The same over the whole file that `reader` has open at `path`, read in `threads` stretches at
  // once (a long file that would otherwise leave cores idle).
  TrimPoints find_trim_points(SoundReader& reader, const std::string& path, int threads) const;

  // Trims one file; nothing when it failed (the failure is already printed, and its reason
  // given in `error` when asked for).
  std::optional<TrimInfo> trim_silence(const std::string& input_path,
                                       const std::string& output_path,
                                       std::string* error = nullptr, int threads = 1) const;

  // `after_trim`, when given, runs in a file's own task once the file is trimmed, with the
  // trimmed file, what trimming found and the task's threads: the next stage's work on that file,
  // done while the other files are still being trimmed. It must not throw.
  using AfterTrim =
      std::function<void(const std::string& trimmed_path, const TrimInfo& info, int threads)>;
  TrimmedFiles process_files(const std::vector<std::string>& wav_files,
                             const std::string& trimmed_dir, int cores_to_use,
                             const AfterTrim& after_trim = {}) const;

  TrimSettings settings() const;

 private:
  SilenceScan scan_buffer(const ChannelBuffers& y, int sr) const;
  std::vector<bool> filtered_flags(const SilenceScan& scan, const std::vector<bool>& silent,
                                   int sr) const;
  TrimPoints trim_points(const SilenceScan& scan, int sr) const;
};

// The pooled task for one file: its result, or why it failed.
struct TrimOutcome {
  std::optional<TrimInfo> info;
  std::string error;
};
TrimOutcome trim_file_worker(const TrimTask& task);

// "{name}_trimmed{ext}" for an input's base name.
std::string trimmed_name_for(const std::string& input_base_name);

}  // namespace corvala
