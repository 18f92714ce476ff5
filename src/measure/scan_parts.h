// One loudness scan done as K consecutive parts by K FFmpeg processes, merged into what one scan
// of the whole sound reports. FFmpeg's ebur128 filter gives a reading at the end of every meter
// frame (sample_rate / 10 samples, 100 ms): the momentary (400 ms) and short-term (3 s) loudness,
// and the highest true peak so far. A part keeps the readings of its own stretch of the sound; the
// integrated loudness and the loudness range are then computed from the kept readings by FFmpeg's
// own histogram arithmetic, and the true peak is the highest of the parts.
//
// Each part after the first starts earlier, by a pre-roll of a faded-in copy of the sound followed
// by enough exact samples that every window of a kept reading, and the filters' memory before it,
// lies in exact samples. Each part before the last runs on past its end by exact samples and a
// fade-out, so the true-peak interpolator near the cut sees the real future. Fades, never steps: a
// step into a cold filter rings above the sound's real peak; a slowly faded copy of the sound does
// not.
//
// Frames count per channel; positions are frames of the whole sound.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace corvala {

// Below this a sound is scanned whole: the pre-roll would cost more than a second process gains.
inline constexpr double kShortestSplitSeconds = 60.0;

struct ScanPart {
  std::int64_t first_frame = 0;      // where the part's stream starts, pre-roll included
  std::int64_t kept_begin = 0;       // the cut: the first frame whose readings the part gives
  std::int64_t kept_end = 0;         // the next cut (for the last part: the sound's end)
  std::int64_t last_frame = 0;       // where the part's stream ends (exclusive), run-out included
  std::int64_t fade_in_frames = 0;   // at first_frame; 0 for the first part
  std::int64_t fade_out_frames = 0;  // ending at last_frame; 0 for the last part
  std::int64_t reading_frames = 0;   // one meter frame: sample_rate / 10

  std::int64_t frames() const { return last_frame - first_frame; }
};

// The parts of a scan of `frames` frames, in order; cuts fall on the meter frame grid and the
// parts' streams are of about equal length. One part, the whole sound, when `parts` < 2 or the
// sound is shorter than kShortestSplitSeconds; fewer parts than asked where each would keep less
// than half that.
std::vector<ScanPart> plan_scan_parts(std::int64_t frames, int sample_rate_hz, int parts);

// Applies the part's fades to a block of interleaved samples that begins at frame `position` of
// the whole sound, so a part can be streamed block by block. Samples outside the fades are left
// untouched.
void shape_part_block(const ScanPart& part, int channels, std::int64_t position, float* interleaved,
                      std::int64_t frames);

// A scan's readings, one per complete meter frame, in frame order.
struct FrameReadings {
  std::vector<double> momentary_lufs;
  std::vector<double> short_term_lufs;
  double true_peak_linear = 0.0;  // the last reading: the highest of all channels so far
};

// The readings out of a part scan's standard error (the filters above).
FrameReadings read_frame_readings(std::string_view stderr_text);

// The integrated loudness FFmpeg reports for a sound with these momentary readings (every frame
// of the sound, in order): -70 LUFS when no block passes the absolute gate, as FFmpeg starts.
double integrated_from_momentary(const std::vector<double>& momentary_lufs);

// The loudness range FFmpeg reports for a sound with these short-term readings; 0 when no block
// passes the absolute gate.
double loudness_range_from_short_term(const std::vector<double>& short_term_lufs);

struct CombinedScan {
  double integrated_lufs = 0.0;
  double loudness_range_lu = 0.0;
  double true_peak_db = 0.0;
  std::vector<double> momentary_lufs;  // the kept readings of every part, in the sound's order
};

// What one scan of the whole sound reports, from the readings of each part's scan (readings[i]
// of parts[i]). Throws std::invalid_argument when the part counts differ, and std::runtime_error
// when a part's scan gave fewer readings than its stream holds frames.
CombinedScan combine_part_readings(const std::vector<ScanPart>& parts,
                                   const std::vector<FrameReadings>& readings);

}  // namespace corvala
