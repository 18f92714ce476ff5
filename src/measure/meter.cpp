#include "measure/meter.h"

#include <sndfile.h>

#include "measure/ffmpeg.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/sound_file.h"

namespace corvala {
namespace {

int temporary_format(MeterEncoding encoding) {
  // 16-bit sources are measured as the integers they will be saved as; everything else as 32-bit
  // float, which keeps samples beyond full scale so that an over-ceiling peak shows.
  return SF_FORMAT_WAV | (encoding == MeterEncoding::pcm16 ? SF_FORMAT_PCM_16 : SF_FORMAT_FLOAT);
}

void write_temporary(const fs::path& path, const MeterInput& input) {
  SoundWriter writer(utf8_of(path), temporary_format(input.encoding), input.sample_rate_hz,
                     input.channels);
  input.write_sound(writer);
  writer.close();
}

}  // namespace

LoudnessMeasurement calculate_lufs_and_true_peak_ffmpeg(const MeterInput& input,
                                                        double timeout_seconds) {
  try {
    // The temporary file goes on every path out of this block, before any error is passed on.
    const TempFile temporary(".wav");
    write_temporary(temporary.path(), input);
    const ProcessOutput scan = run_loudness_scan(utf8_of(temporary.path()), timeout_seconds);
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
