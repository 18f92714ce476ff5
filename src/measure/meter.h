// Integrated loudness (LUFS) and true peak (dBTP) of a sound, as FFmpeg's ebur128 filter measures
// them. The sound is streamed into a temporary WAV file block by block, scanned, and the file is
// gone again whatever the outcome.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvala {

class SoundWriter;

struct LoudnessMeasurement {
  double lufs_value = 0.0;
  double true_peak_db = 0.0;
};

// How the sound is stored in the temporary file: 32-bit float, or 16-bit integers kept unchanged.
enum class MeterEncoding { float32, pcm16 };

struct MeterInput {
  int sample_rate_hz = 0;
  int channels = 0;
  MeterEncoding encoding = MeterEncoding::float32;
  // Writes the whole sound, block by block, into the writer it is given.
  std::function<void(SoundWriter&)> write_sound;
};

// The meter's failures; what() is the full text the callers prefix ("FFmpeg execution timeout",
// "LUFS and True Peak calculation failed: ...").
struct MeterError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The scan's time limit: the requested one, or more for a long sound.
double scan_time_limit(double requested_seconds, double seconds_of_sound);

LoudnessMeasurement calculate_lufs_and_true_peak_ffmpeg(const MeterInput& input,
                                                        double timeout_seconds = 30.0);

// Reads both values out of ebur128's text. Throws MeterError with "Could not parse LUFS from
// FFmpeg output" or "Could not parse True Peak from FFmpeg output" (without the prefix).
LoudnessMeasurement parse_ebur128_output(std::string_view text);

}  // namespace corvala
