// Integrated loudness (LUFS) and true peak (dBTP) of a sound, as FFmpeg's ebur128 filter measures
// them. A WAV file whose samples FFmpeg reads exactly as a float copy would hold them is scanned
// where it stands; any other sound is streamed into a temporary WAV file block by block, scanned,
// and the file is gone again whatever the outcome.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "measure/scan_parts.h"
#include "platform/process.h"
#include "platform/sound_file.h"

namespace corvala {


struct LoudnessMeasurement {
  double lufs_value = 0.0;
  double true_peak_db = 0.0;
  std::optional<double> loudness_range_lu;  // the summary's LRA, when the scan printed one
  // The momentary (400 ms) loudness at the end of every whole meter frame (100 ms) of the sound, in
  // order, as the integrated loudness gated them: what an album's loudness gates with the other
  // tracks' blocks. Empty for a true peak alone.
  std::vector<double> momentary_lufs;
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

// Fails, besides FFmpeg's own failures, for a sound under 0.4 s ("Too short to measure ..."), one
// with no gating block above -70 LUFS ("No sound above the gate ...") and for values that cannot
// be a measurement ("Impossible loudness ...": not finite or above +30 LUFS; "Impossible true peak
// ...": not finite or above +30 dBTP).
LoudnessMeasurement calculate_lufs_and_true_peak_ffmpeg(const MeterInput& input,
                                                        double timeout_seconds = 30.0);

// Whether FFmpeg, reading the file itself, sees what a 32-bit float WAV copy of it would hold:
// the same samples (16-bit, 24-bit and float files) on the same channel weights (plain WAV, or
// extensible WAV in mono and stereo, whose channel masks are the ones FFmpeg assumes).
bool scanned_in_place(const SoundInfo& info);

using BlockObserver = std::function<void(const std::vector<float>&)>;

// The measurement of calculate_lufs_and_true_peak_ffmpeg for the file that `reader` has open at
// `path`, as its 32-bit float samples. Where scanned_in_place holds, FFmpeg scans the file itself
// and no copy is written; elsewhere the samples stream into the meter's temporary file. Every
// block of the file passes `observe`, if given, in order: on the way into the copy, or on another
// thread while FFmpeg scans the file, done before this returns. Fails as the meter does, and with
// the read's own failure first.
LoudnessMeasurement measure_sound_file(const std::string& path, SoundReader& reader,
                                       const BlockObserver& observe = {},
                                       double timeout_seconds = 30.0);

// A sound that FFmpeg reads on its standard input while it is made: `write_stream` writes the
// bytes of a WAV file, header first, into the sink it is given. The header's sizes may be empty
// (the stream then runs to its end); `frames` is the length the stream holds, known beforehand.
struct StreamedSound {
  int sample_rate_hz = 0;
  std::int64_t frames = 0;
  std::function<void(const ByteSink&)> write_stream;
  // Whether `frames` is the exact length, or only near it (a resampled copy). Only a true peak is
  // measured of a stream of inexact length: a whole meter frame of silence then follows it.
  bool exact_length = true;
};

// What FFmpeg is fed of a stream: everything `write_stream` writes, until FFmpeg stops reading
// (the writer then runs on to its end, so that a file it writes is whole). The writer's own
// failure is kept for the caller, who hears of it before anything FFmpeg made of a stream that
// ended early.
struct StreamFeed {
  explicit StreamFeed(std::function<void(const ByteSink&)> writer)
      : write_stream(std::move(writer)) {}

  std::function<void(const ByteSink&)> write_stream;
  bool started = false;  // the feed ran: FFmpeg was started and the writer called
  bool input_closed = false;
  std::exception_ptr source_failure;

  InputFeed feed();
  // After a scan that FFmpeg ended well: it must have read the whole stream.
  void check_read_whole() const;
};

// An ALAC encode that the FFmpeg of a scan makes of the stream it measures
// (run_loudness_scan_and_alac_of_stream): where it goes, and the time it adds to the scan's limit.
struct AlacAlongside {
  std::string m4a_path;
  double seconds = 0.0;
};

// The measurement of calculate_lufs_and_true_peak_ffmpeg for a streamed sound, with its checks.
// A failure of `write_stream` is passed on as it is, before anything FFmpeg made of the stream.
// `write_stream` always runs to its end: where FFmpeg stops reading, the rest is not handed on,
// and the scan fails.
// With `alac`, the same FFmpeg also encodes the stream; its failure fails the measurement.
LoudnessMeasurement measure_streamed_sound(const StreamedSound& sound, double timeout_seconds = 30.0,
                                           const std::optional<AlacAlongside>& alac = std::nullopt);
// Its true peak alone, as measure_true_peak_ffmpeg.
double measure_streamed_true_peak(const StreamedSound& sound, double timeout_seconds = 30.0);

// A sound the meter may read in stretches, each on a thread of its own: `read_part` reads the
// frames [part.first_frame, part.last_frame) as 32-bit float, block by block, and hands each block
// to `take` (which may change the samples it is given).
struct SoundInStretches {
  int sample_rate_hz = 0;
  int channels = 0;
  std::int64_t frames = 0;
  std::function<void(const ScanPart& part,
                     const std::function<void(float* interleaved, std::int64_t frames)>& take)>
      read_part;
};

// measure_streamed_sound for a sound that may be scanned as up to `parts` parts at once, by as many
// FFmpeg processes (plan_scan_parts decides; a short sound is one part), each fed its stretch
// through a pipe. The parts' readings give what one scan of the whole sound reports. A failure of
// `read_part` is passed on as it is.
LoudnessMeasurement measure_sound_in_parts(const SoundInStretches& sound, int parts,
                                           double timeout_seconds = 30.0);

// The header of a plain WAV stream of `frames` 32-bit float frames; beyond what the sizes can hold,
// they say "to the end of the stream" (0xFFFFFFFF).
std::string float_wav_stream_header(int sample_rate_hz, int channels, std::int64_t frames);

// Whether FFmpeg reads a WAV file of this format from a stream as it would read the file: the
// files scanned in place, in the containers whose stream header leaves the length open (RIFF WAV
// and WAVEX; an RF64 header of a stream would claim no samples).
bool streamed_as_file(const SoundInfo& info);

// The true peak alone, in dBTP, by the same scan: no length or gate is asked of the sound, and
// silence gives -inf. Fails as the above for FFmpeg's failures and an impossible true peak.
double measure_true_peak_ffmpeg(const MeterInput& input, double timeout_seconds = 30.0);

// measure_true_peak_ffmpeg for the file that `reader` has open at `path`, read in place or through
// a copy as measure_sound_file decides.
double measure_file_true_peak(const std::string& path, SoundReader& reader,
                              double timeout_seconds = 30.0);

// Reads both values out of ebur128's summary. Throws MeterError with "Could not parse LUFS from
// FFmpeg output" or "Could not parse True Peak from FFmpeg output" (without the prefix).
LoudnessMeasurement parse_ebur128_output(std::string_view text);

// The frame metadata of ebur128 (`metadata=1`) as `ametadata=print` shows it, at the end of every
// 100 ms frame: the integrated loudness so far in LUFS and the highest true peak of all channels
// so far as a linear amplitude, each to three decimals. Taken from the last frame (the loudness
// also from the one before it); a value without a line is empty, one that does not read as a
// number is NaN.
struct R128Metadata {
  std::optional<double> lufs;
  std::optional<double> lufs_before_last;
  std::optional<double> true_peak_linear;
};
R128Metadata read_r128_metadata(std::string_view text);

// The true peak, in dB, that both of FFmpeg's readings allow: the summary's tenth of a dB and the
// metadata's thousandth of full scale, each the finer one at some levels. Readings that cannot
// both be true give the highest peak either allows.
double finer_true_peak_db(double summary_db, double linear);

// Both values at the finest precision the text holds: the summary's, refined by the metadata
// where the text carries it. Fails as parse_ebur128_output does, except that a frame report's
// true peak stands in for a summary peak that is no number (-inf, for silence). When the
// scanned file's last frame was completed with silence, the loudness is read one frame earlier,
// before the silence entered a gating block, and is the loudness of the sound alone.
LoudnessMeasurement parse_loudness_scan(std::string_view text, bool last_frame_padded = false);

}  // namespace corvala
