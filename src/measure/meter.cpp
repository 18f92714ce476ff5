#include "measure/meter.h"

#include <sndfile.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <future>
#include <optional>
#include <utility>
#include <vector>

#include "measure/ffmpeg.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/sound_file.h"
#include "text/numbers.h"

namespace corvala {

double scan_time_limit(double requested_seconds, double seconds_of_sound) {
  // A fixed limit would fail every long track: an hour at 96 kHz takes FFmpeg about a minute on a
  // busy two-core machine. Demanding a fifth of real time still catches a hung scan.
  return std::max(requested_seconds, seconds_of_sound / 5.0);
}

namespace {

// The bounds of a measurement. ebur128 starts its integrated loudness at the absolute gate and
// keeps it there until a gating block rises above it.
constexpr double kLowestLufs = -70.0;
// A float master can lie above full scale (a DAW's float export of a hot mix): its loudness then
// lies above 0 LUFS, up to the peak bound below.
constexpr double kHighestLufs = 30.0;
constexpr double kHighestTruePeakDb = 30.0;

int temporary_format(MeterEncoding encoding) {
  // 16-bit sources are measured as the integers they will be saved as; everything else as 32-bit
  // float, which keeps samples beyond full scale so that an over-ceiling peak shows.
  return SF_FORMAT_WAV | (encoding == MeterEncoding::pcm16 ? SF_FORMAT_PCM_16 : SF_FORMAT_FLOAT);
}

// ebur128 works in frames of a tenth of a second and reports at the end of each.
std::int64_t meter_frame_length(int sample_rate_hz) { return sample_rate_hz / 10; }

// FFmpeg's last report comes at the end of the last whole frame, so the true peaks of a shorter
// last frame would be left out: this much silence completes it.
std::int64_t frames_to_complete_meter_frame(std::int64_t frames, int sample_rate_hz) {
  const std::int64_t frame_length = meter_frame_length(sample_rate_hz);
  const std::int64_t partial = frame_length > 0 ? frames % frame_length : 0;
  return partial > 0 ? frame_length - partial : 0;
}

struct TemporarySound {
  std::int64_t frames = 0;  // of the sound, without the silence after it
  bool padded = false;      // whether silence completes the last meter frame
};

TemporarySound write_temporary(const fs::path& path, const MeterInput& input) {
  SoundWriter writer(utf8_of(path), temporary_format(input.encoding), input.sample_rate_hz,
                     input.channels);
  input.write_sound(writer);
  TemporarySound written{writer.frames_written(), false};
  const std::int64_t missing =
      frames_to_complete_meter_frame(written.frames, input.sample_rate_hz);
  if (missing > 0) {
    writer.write(std::vector<float>(static_cast<std::size_t>(missing * input.channels), 0.0f));
    written.padded = true;
  }
  writer.close();
  return written;
}

// An integrated loudness needs one gating block of 0.4 s; FFmpeg reports its floor for less.
void check_long_enough(std::int64_t frames, int sample_rate_hz) {
  if (frames < 4 * meter_frame_length(sample_rate_hz))
    throw std::runtime_error(fmt::format("Too short to measure ({:.2f} s; a loudness needs 0.4 s)",
                                         static_cast<double>(frames) / sample_rate_hz));
}

// FFmpeg's figures are taken only when they can be a measurement: no gain is ever worked out
// from infinity, not-a-number, or a loudness or peak beyond anything recordable.
void check_loudness(const LoudnessMeasurement& measured) {
  if (!std::isfinite(measured.lufs_value) || measured.lufs_value > kHighestLufs)
    throw std::runtime_error(
        fmt::format("Impossible loudness from FFmpeg: {} LUFS", format_plain(measured.lufs_value)));
  // The meter's floor: not one gating block rose above the absolute gate.
  if (measured.lufs_value <= kLowestLufs)
    throw std::runtime_error("No sound above the gate (-70 LUFS)");
}

// A number a recording can reach; or, where silence may be measured, no peak at all (-inf).
void check_true_peak(const LoudnessMeasurement& measured, bool silence_allowed) {
  const double peak = measured.true_peak_db;
  const bool silence = peak == -HUGE_VAL && silence_allowed;
  if (!(std::isfinite(peak) || silence) || peak > kHighestTruePeakDb)
    throw std::runtime_error(
        fmt::format("Impossible true peak from FFmpeg: {} dBTP", format_plain(peak)));
}

// What FFmpeg scans: a file, and the silence that completes its last meter frame.
struct ScanTarget {
  std::string path;
  int sample_rate_hz = 0;
  std::int64_t frames = 0;      // of the sound, without the silence after it
  std::int64_t pad_frames = 0;  // silence FFmpeg adds after the file's own samples
  bool padded = false;          // whether silence completes the last meter frame
};

// A scan that FFmpeg ended with a failure fails with FFmpeg's own reason.
void check_scan_succeeded(const ProcessOutput& scan) {
  if (scan.exit_code == 0) return;
  const std::string reason = ffmpeg_reason(scan.err);
  throw MeterError(reason.empty() ? std::string("FFmpeg execution failed")
                                  : "FFmpeg execution failed: " + reason);
}

// The readings of the sound's own whole meter frames: a last frame that silence completed has no
// say, as in the integrated loudness read before it.
std::vector<double> readings_of_sound(std::vector<double> momentary_lufs, std::int64_t frames,
                                      int sample_rate_hz) {
  const std::int64_t frame_length = meter_frame_length(sample_rate_hz);
  const auto whole = static_cast<std::size_t>(frame_length > 0 ? frames / frame_length : 0);
  if (momentary_lufs.size() > whole) momentary_lufs.resize(whole);
  return momentary_lufs;
}

// The scan and its checks. `whole_loudness` asks for a sound that has one (long enough, above
// the gate); the true peak alone needs neither.
LoudnessMeasurement scan_target(const ScanTarget& target, double timeout_seconds,
                                bool whole_loudness) {
  if (whole_loudness) check_long_enough(target.frames, target.sample_rate_hz);
  const double seconds_of_sound = static_cast<double>(target.frames) / target.sample_rate_hz;
  ScanOutput scan = run_loudness_scan(
      target.path, scan_time_limit(timeout_seconds, seconds_of_sound), target.pad_frames);
  check_scan_succeeded(scan);
  LoudnessMeasurement measured = parse_loudness_scan(scan.err, target.padded);
  if (whole_loudness) check_loudness(measured);
  check_true_peak(measured, !whole_loudness);
  if (whole_loudness)
    measured.momentary_lufs =
        readings_of_sound(std::move(scan.momentary_lufs), target.frames, target.sample_rate_hz);
  return measured;
}

// Runs `measure` with the meter's failure texts: the timeout alone, everything else prefixed.
template <typename Measure>
auto with_meter_errors(Measure&& measure) {
  try {
    return measure();
  } catch (const Interrupted&) {
    throw;
  } catch (const ProcessTimeout&) {
    throw MeterError("FFmpeg execution timeout");
  } catch (const std::exception& error) {
    throw MeterError("LUFS and True Peak calculation failed: " + std::string(error.what()));
  }
}

// One scan of the sound in a temporary file, the file gone on every path out.
LoudnessMeasurement scan_sound(const MeterInput& input, double timeout_seconds,
                               bool whole_loudness) {
  return with_meter_errors([&] {
    // The temporary file goes on every path out of this block, before any error is passed on.
    const TempFile temporary(".wav");
    const TemporarySound sound = write_temporary(temporary.path(), input);
    const ScanTarget target{utf8_of(temporary.path()), input.sample_rate_hz, sound.frames, 0,
                            sound.padded};
    return scan_target(target, timeout_seconds, whole_loudness);
  });
}

void observe_blocks(SoundReader& reader, const BlockObserver& observe) {
  std::vector<float> block;
  while (reader.read(block) > 0) {
    interrupt::throw_if_requested();
    observe(block);
  }
}

}  // namespace

LoudnessMeasurement calculate_lufs_and_true_peak_ffmpeg(const MeterInput& input,
                                                        double timeout_seconds) {
  return scan_sound(input, timeout_seconds, true);
}

double measure_true_peak_ffmpeg(const MeterInput& input, double timeout_seconds) {
  return scan_sound(input, timeout_seconds, false).true_peak_db;
}

bool scanned_in_place(const SoundInfo& info) {
  const int subtype = info.subtype();
  // libsndfile's 32-bit float of these is exact, and FFmpeg widens the same integers with the
  // same power-of-two divisor; 32-bit integers and doubles would lose bits in a float copy.
  const bool same_samples =
      subtype == SF_FORMAT_PCM_16 || subtype == SF_FORMAT_PCM_24 || subtype == SF_FORMAT_FLOAT;
  // A plain WAV copy carries no channel mask. FFmpeg weights the channels of an extensible file
  // by its mask, which for mono and stereo is the one FFmpeg assumes without one.
  const bool same_layout = info.major() == SF_FORMAT_WAV ||
                           (info.major() == SF_FORMAT_WAVEX && info.channels <= 2);
  return same_samples && same_layout;
}

namespace {

LoudnessMeasurement scan_file(const std::string& path, SoundReader& reader,
                              const BlockObserver& observe, double timeout_seconds,
                              bool whole_loudness) {
  const SoundInfo& info = reader.info();
  if (!scanned_in_place(info)) {
    MeterInput input{info.sample_rate_hz, info.channels, MeterEncoding::float32, {}};
    input.write_sound = [&](SoundWriter& writer) {
      std::vector<float> block;
      while (reader.read(block) > 0) {
        if (observe) observe(block);
        writer.write(block);
      }
    };
    return scan_sound(input, timeout_seconds, whole_loudness);
  }
  return with_meter_errors([&] {
    // The blocks pass while FFmpeg scans: an album of one long file would otherwise leave a core
    // idle through both.
    std::future<void> observed;
    if (observe)
      observed = std::async(std::launch::async, [&] { observe_blocks(reader, observe); });
    // FFmpeg adds the silence that a copy would end with, so it reads exactly a copy's samples.
    const std::int64_t pad_frames = frames_to_complete_meter_frame(info.frames, info.sample_rate_hz);
    const ScanTarget target{path, info.sample_rate_hz, info.frames, pad_frames, pad_frames > 0};
    std::optional<LoudnessMeasurement> measured;
    std::exception_ptr scan_failure;
    try {
      measured = scan_target(target, timeout_seconds, whole_loudness);
    } catch (...) {
      scan_failure = std::current_exception();
    }
    // A file that cannot be read through fails as such, whatever FFmpeg made of it.
    if (observed.valid()) observed.get();
    if (scan_failure) std::rethrow_exception(scan_failure);
    return *measured;
  });
}

LoudnessMeasurement scan_stream(const StreamedSound& sound, double timeout_seconds,
                                bool whole_loudness, const std::optional<AlacAlongside>& alac) {
  StreamFeed stream{sound.write_stream};
  std::optional<LoudnessMeasurement> measured;
  std::exception_ptr scan_failure;
  try {
    measured = with_meter_errors([&] {
      if (whole_loudness && !sound.exact_length)
        throw std::logic_error("A loudness needs the exact length of the stream");
      if (whole_loudness) check_long_enough(sound.frames, sound.sample_rate_hz);
      const std::int64_t pad_frames =
          sound.exact_length ? frames_to_complete_meter_frame(sound.frames, sound.sample_rate_hz)
                             : meter_frame_length(sound.sample_rate_hz);
      const double seconds_of_sound = static_cast<double>(sound.frames) / sound.sample_rate_hz;
      const double limit = scan_time_limit(timeout_seconds, seconds_of_sound);
      ScanOutput scan = alac ? run_loudness_scan_and_alac_of_stream(
                                   stream.feed(), limit + alac->seconds, pad_frames, alac->m4a_path)
                             : run_loudness_scan_of_stream(stream.feed(), limit, pad_frames);
      if (stream.source_failure) return LoudnessMeasurement{};
      check_scan_succeeded(scan);
      stream.check_read_whole();
      LoudnessMeasurement result = parse_loudness_scan(scan.err, pad_frames > 0);
      if (whole_loudness) check_loudness(result);
      check_true_peak(result, !whole_loudness);
      if (whole_loudness)
        result.momentary_lufs =
            readings_of_sound(std::move(scan.momentary_lufs), sound.frames, sound.sample_rate_hz);
      return result;
    });
  } catch (const Interrupted&) {
    throw;
  } catch (...) {
    scan_failure = std::current_exception();
  }
  if (stream.source_failure) std::rethrow_exception(stream.source_failure);
  if (scan_failure) std::rethrow_exception(scan_failure);
  return *measured;
}

// A part's stream: a float WAV header, then its stretch of the sound with the part's fades (none
// for a part that is the whole sound).
void write_part_stream(const SoundInStretches& sound, const ScanPart& part, const ByteSink& sink) {
  const std::string header = float_wav_stream_header(sound.sample_rate_hz, sound.channels, part.frames());
  sink(header.data(), header.size());
  std::int64_t position = part.first_frame;
  sound.read_part(part, [&](float* interleaved, std::int64_t frames) {
    shape_part_block(part, sound.channels, position, interleaved, frames);
    position += frames;
    sink(reinterpret_cast<const char*>(interleaved),
         static_cast<std::size_t>(frames * sound.channels) * sizeof(float));
  });
}

// One part's scan: its stretch streamed through FFmpeg, the readings back; a failure of the
// source goes to `source_failure`, and the readings are then empty.
FrameReadings scan_part(const SoundInStretches& sound, const ScanPart& part, std::int64_t pad_frames,
                        double timeout_seconds, std::exception_ptr& source_failure) {
  StreamFeed stream{[&](const ByteSink& sink) { write_part_stream(sound, part, sink); }};
  const double seconds = static_cast<double>(part.frames()) / sound.sample_rate_hz;
  ScanOutput scan = run_stream_scan(stream.feed(), scan_time_limit(timeout_seconds, seconds),
                                    pad_frames, FrameReports::every_frame);
  source_failure = stream.source_failure;
  if (source_failure) return {};
  check_scan_succeeded(scan);
  stream.check_read_whole();
  FrameReadings readings = read_frame_readings(scan.err);
  readings.momentary_lufs = std::move(scan.momentary_lufs);
  // The summary's peak refines the metadata's thousandths, as in a scan of the whole.
  const LoudnessMeasurement summary = parse_ebur128_output(scan.err);
  readings.true_peak_linear =
      std::pow(10.0, finer_true_peak_db(summary.true_peak_db, readings.true_peak_linear) / 20.0);
  return readings;
}

void put_u16(std::string& bytes, std::uint16_t value) {
  for (int i = 0; i < 2; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
}
void put_u32(std::string& bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
}

}  // namespace

InputFeed StreamFeed::feed() {
  return [this](ChildInput& input) {
    started = true;
    try {
      write_stream([&](const char* bytes, std::size_t size) {
        // A writer with no check of its own stops at the user's break as soon as FFmpeg does.
        interrupt::throw_if_requested();
        if (input_closed) return;
        try {
          input.write(bytes, size);
        } catch (const ChildInputClosed&) {
          input_closed = true;
        }
      });
    } catch (...) {
      source_failure = std::current_exception();
    }
  };
}

void StreamFeed::check_read_whole() const {
  if (input_closed) throw std::runtime_error("FFmpeg stopped reading before the end of the sound");
}

LoudnessMeasurement measure_streamed_sound(const StreamedSound& sound, double timeout_seconds,
                                           const std::optional<AlacAlongside>& alac) {
  return scan_stream(sound, timeout_seconds, true, alac);
}

double measure_streamed_true_peak(const StreamedSound& sound, double timeout_seconds) {
  return scan_stream(sound, timeout_seconds, false, std::nullopt).true_peak_db;
}

LoudnessMeasurement measure_sound_in_parts(const SoundInStretches& sound, int parts,
                                           double timeout_seconds) {
  const std::vector<ScanPart> plan = plan_scan_parts(sound.frames, sound.sample_rate_hz, parts);
  if (plan.size() == 1) {
    // A sound scanned whole keeps FFmpeg's own figures, to the last digit it prints.
    const StreamedSound whole{sound.sample_rate_hz, sound.frames, [&](const ByteSink& sink) {
                                write_part_stream(sound, plan.front(), sink);
                              }};
    return measure_streamed_sound(whole, timeout_seconds);
  }
  std::vector<FrameReadings> readings(plan.size());
  std::vector<std::exception_ptr> source_failures(plan.size());
  std::vector<std::exception_ptr> scan_failures(plan.size());
  const auto scan = [&](std::size_t i) {
    try {
      // Only the last part ends where the sound does; its last meter frame is completed as a
      // whole scan's would be.
      const std::int64_t pad = i + 1 == plan.size()
                                   ? frames_to_complete_meter_frame(sound.frames, sound.sample_rate_hz)
                                   : 0;
      readings[i] = with_meter_errors(
          [&] { return scan_part(sound, plan[i], pad, timeout_seconds, source_failures[i]); });
    } catch (...) {
      scan_failures[i] = std::current_exception();
    }
  };
  {
    std::vector<std::future<void>> others;
    for (std::size_t i = 1; i < plan.size(); ++i)
      others.push_back(std::async(std::launch::async, scan, i));
    scan(0);
  }
  for (const std::exception_ptr& failure : source_failures)
    if (failure) std::rethrow_exception(failure);
  for (const std::exception_ptr& failure : scan_failures)
    if (failure) std::rethrow_exception(failure);
  return with_meter_errors([&] {
    CombinedScan combined = combine_part_readings(plan, readings);
    LoudnessMeasurement measured;
    measured.lufs_value = combined.integrated_lufs;
    measured.true_peak_db = combined.true_peak_db;
    measured.loudness_range_lu = combined.loudness_range_lu;
    measured.momentary_lufs = std::move(combined.momentary_lufs);
    check_loudness(measured);
    check_true_peak(measured, false);
    return measured;
  });
}

std::string float_wav_stream_header(int sample_rate_hz, int channels, std::int64_t frames) {
  constexpr std::uint16_t kIeeeFloat = 3;
  constexpr std::uint64_t kOpenEnded = 0xFFFFFFFF;
  const auto block_align = static_cast<std::uint16_t>(channels * 4);
  const std::uint64_t data_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(frames, 0)) * block_align;
  const bool fits = data_bytes + 36 < kOpenEnded;
  std::string header = "RIFF";
  put_u32(header, static_cast<std::uint32_t>(fits ? data_bytes + 36 : kOpenEnded));
  header += "WAVEfmt ";
  put_u32(header, 16);
  put_u16(header, kIeeeFloat);
  put_u16(header, static_cast<std::uint16_t>(channels));
  put_u32(header, static_cast<std::uint32_t>(sample_rate_hz));
  put_u32(header, static_cast<std::uint32_t>(sample_rate_hz) * block_align);
  put_u16(header, block_align);
  put_u16(header, 32);
  header += "data";
  put_u32(header, static_cast<std::uint32_t>(fits ? data_bytes : kOpenEnded));
  return header;
}

bool streamed_as_file(const SoundInfo& info) {
  return scanned_in_place(info) && info.major() != SF_FORMAT_RF64;
}

LoudnessMeasurement measure_sound_file(const std::string& path, SoundReader& reader,
                                       const BlockObserver& observe, double timeout_seconds) {
  return scan_file(path, reader, observe, timeout_seconds, true);
}

double measure_file_true_peak(const std::string& path, SoundReader& reader,
                              double timeout_seconds) {
  return scan_file(path, reader, {}, timeout_seconds, false).true_peak_db;
}

}  // namespace corvala
