// What a run measured and decided, file by file and for the album: filled by the stages as they
// go, and written out as JSON and CSV beside the processing log. The console keeps its own lines;
// both are printed from the same values.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvala {

struct SoundInfo;

// The format of an input as its header gives it.
struct FileFormat {
  int sample_rate_hz = 0;
  int channels = 0;
  int bits = 0;  // 0 for float samples
  bool floating_point = false;
  std::string subtype;  // libsndfile's name: PCM_16, PCM_24, FLOAT ...
  double duration_seconds = 0.0;
};

FileFormat file_format_of(const SoundInfo& info);

// One input. Every field but the input path and the status is present only once the stage that
// fills it has done so for this file.
struct FileReport {
  std::string input_path;
  std::string analysed_name;  // the trimmed file's name: how the later stages know the file
  std::optional<FileFormat> format;
  std::optional<double> head_trimmed_seconds;
  std::optional<double> tail_trimmed_seconds;
  // The analysed signal.
  std::optional<double> lufs;
  std::optional<double> true_peak_db;
  std::optional<double> loudness_range_lu;
  std::vector<double> dc_offsets;  // per channel, full scale 1.0
  // The decision and its result.
  std::optional<double> gain_db;
  std::optional<double> predicted_true_peak_db;  // the analysed peak moved by the gain
  std::optional<double> final_lufs;
  std::optional<double> final_true_peak_db;
  std::string unified_file;
  std::string alac_file;
  std::string cd_file;
  std::optional<double> cd_true_peak_db;
  std::optional<double> cd_trim_db;  // the album's trim of its CD copies, 0 for none
  // The ReplayGain values in the unified file's tag (and its .m4a's items).
  std::optional<double> replaygain_track_gain_db;
  std::optional<double> replaygain_track_peak;  // linear
  // "delivered", "analysed" (a run that delivers nothing), "skipped", "failed", or
  // "unfinished" (the run ended before the file's last step).
  std::string status = "unfinished";
  std::string error;
};

struct RunReport {
  std::string version;
  std::string started_at;  // local time, ISO 8601 with its offset
  std::string ended_at;
  bool analyze_only = false;
  std::string mode = "unify";  // or "balance"
  std::optional<std::string> preset;
  std::optional<double> target_limit_lufs;  // the user's loudness target
  double ceiling_db = 0.0;
  std::optional<double> target_lufs;  // the album's: every track's, or the loudest one's
  std::string target_set_by;          // "ceiling" or "target"
  int iterations = 0;
  std::optional<double> loudness_range_after_lu;  // the spread of the unified files' loudness
  std::optional<double> highest_true_peak_db;     // of the unified files
  std::optional<double> replaygain_album_gain_db;  // as the unified files' tags give it
  std::optional<double> replaygain_album_peak;     // linear
  std::vector<FileReport> files;

  // The record of an input, made when it is first named.
  FileReport& input(const std::string& input_path);
  // The record of the file the later stages call by its analysed (trimmed) name; nothing when
  // no input has that name.
  FileReport* analysed(const std::string& analysed_name);
  // The record whose unified file is `unified_name`.
  FileReport* unified(const std::string& unified_name);
  // Marks a file failed with its reason, unless an earlier stage already did.
  static void fail(FileReport& file, const std::string& error);
};

}  // namespace corvala
