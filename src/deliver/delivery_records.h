// Outcomes of the two delivery conversions of one file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <utility>

namespace corvala {

struct AlacFileResult {
  bool success = false;
  std::string source_filename;
  std::string target_filename;
  double size_mb = 0.0;  // on success
  std::string error;     // on failure, when a reason is known (FFmpeg's own, for a failed encode)
};

struct CdFileResult {
  bool success = false;
  bool converted = false;  // on success: resampled or requantised, not copied
  std::string file_name;
  int source_sr = 0;            // when converted
  std::string source_subtype;   // when converted
  std::string error;            // on failure
  // On success: the copy's length in samples per channel, a whole number of CD frames, and the
  // samples of silence that completed its last frame.
  std::int64_t frames = 0;
  std::int64_t padding = 0;
  int channels = 0;
  bool both_sides = false;  // a mono source's channel on both sides of the copy
  // The copy's true peak as measured after it was written, or why it could not be measured.
  std::optional<double> true_peak_db;
  std::string peak_error;
  // The gain before the dither that keeps the album's copies under the ceiling, in dB: one for
  // every copy of the album, 0 where none was needed.
  double trim_db = 0.0;
};

// What the CD step did: files converted, copied, and files that failed (an "[ERROR]" line, or a
// header that could not be checked when the CD step ended before converting).
struct CdStepTally {
  int converted = 0;
  int copied = 0;
  int failed = 0;
  // Every copy tried, with the unified file it was made from.
  std::vector<std::pair<std::string, CdFileResult>> copies;
};

}  // namespace corvala
