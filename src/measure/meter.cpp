#include "measure/meter.h"

#include <sndfile.h>

#include <algorithm>

#include "measure/ffmpeg.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/sound_file.h"

namespace corvala {

double scan_time_limit(double requested_seconds, double seconds_of_sound) {
  // A fixed limit would fail every long track: an hour at 96 kHz takes FFmpeg about a minute on a
  // busy two-core machine. Demanding a fifth of real time still catches a hung scan.
  return std::max(requested_seconds, seconds_of_sound / 5.0);
}

namespace {

int temporary_format(MeterEncoding encoding) {
  // 16-bit sources are measured as the integers they will be saved as; everything else as 32-bit
  // float, which keeps samples beyond full scale so that an over-ceiling peak shows.
  return SF_FORMAT_WAV | (encoding == MeterEncoding::pcm16 ? SF_FORMAT_PCM_16 : SF_FORMAT_FLOAT);
}

// Returns the seconds of sound written.
double write_temporary(const fs::path& path, const MeterInput& input) {
  SoundWriter writer(utf8_of(path), temporary_format(input.encoding), input.sample_rate_hz,
                     input.channels);
  input.write_sound(writer);
  writer.close();
  return static_cast<double>(writer.frames_written()) / input.sample_rate_hz;
}

}  // namespace

LoudnessMeasurement calculate_lufs_and_true_peak_ffmpeg(const MeterInput& input,
                                                        double timeout_seconds) {
  try {
    // The temporary file goes on every path out of this block, before any error is passed on.
    const TempFile temporary(".wav");
    const double seconds_of_sound = write_temporary(temporary.path(), input);
    const ProcessOutput scan = run_loudness_scan(utf8_of(temporary.path()),
                                                 scan_time_limit(timeout_seconds, seconds_of_sound));
    if (scan.exit_code != 0) throw MeterError("FFmpeg execution failed");
    return parse_ebur128_output(scan.err);
  } catch (const Interrupted&) {
    throw;
  } catch (const ProcessTimeout&) {
    throw MeterError("FFmpeg execution timeout");
  } catch (const std::exception& error) {
    throw MeterError("LUFS and True Peak calculation failed: " + std::string(error.what()));
  }
}

}  // namespace corvala
