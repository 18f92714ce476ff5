#include "deliver/alac.h"

#include <fmt/format.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <optional>
#include <system_error>
#include <vector>

#include "text/white_space.h"
#include "measure/ffmpeg.h"
#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/output_file.h"
#include "platform/sound_file.h"
#include "tags/id3_entries.h"
#include "tags/m4a_tags.h"

namespace corvala {
namespace {

constexpr std::string_view kUnifiedSuffix = "_unified.wav";

// One second of a 440 Hz sine at a tenth of full scale. The time points run from 0 to 1 s with
// both ends included, so the step is 1/44099 s; the sine is rounded to float before scaling.
std::vector<float> test_signal() {
  constexpr int kSamples = 44100;
  std::vector<float> signal(kSamples);
  for (int i = 0; i < kSamples; ++i) {
    const double t = static_cast<double>(i) / (kSamples - 1);
    signal[static_cast<std::size_t>(i)] =
        static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * t)) * 0.1F;
  }
  return signal;
}

std::int64_t size_or_minus_one(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? -1 : static_cast<std::int64_t>(size);
}

AlacTestVerdict run_capability_test() {
  const std::vector<float> signal = test_signal();
  const TempFile wav(".wav");
  const TempFile m4a(".m4a");
  {
    SoundWriter writer(utf8_of(wav.path()), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1);
    writer.write(signal);
    writer.close();
  }
  const ProcessOutput result = run_alac_test_encode(utf8_of(wav.path()), utf8_of(m4a.path()));
  // The .m4a exists, empty, from the start, so only its size tells whether FFmpeg wrote it.
  if (result.exit_code == 0 && size_or_minus_one(m4a.path()) > 500) return {true, {}};
  return {false, strip_white_space(result.err)};
}

// Removes the plain-named copy once FFmpeg is done with it; its private folder goes afterwards
// with whatever else a failed copy may have left there.
void remove_plain_copy(const std::string& copy_path) {
  if (copy_path.empty()) return;
  const fs::path copy = path_from_utf8(copy_path);
  std::error_code error;
  if (!fs::exists(copy, error)) return;
  if (!fs::remove(copy, error) && error)
    console::print("      [WARNING] Failed to delete temporary file: {} ({})", copy_path,
                   error.message());
}

void restore_tags_from_source(const std::string& source_path, const std::string& target_path,
                              const TagRestorer& restore_tags) {
  try {
    restore_tags(source_path, target_path);
  } catch (const Interrupted&) {
    throw;
  } catch (const TagFault&) {
    throw;  // the save left the file broken: it fails
  } catch (const std::exception& e) {
    console::print("      [WARNING] Metadata restoration failed: {}", e.what());
  }
}

// Why the encoded file is not the source in ALAC, or nothing. FFmpeg's exit status alone does not
// say that it wrote what it was asked to: the file's own headers must describe an ALAC stream of
// the source's rate, channels and length (within 1%, at least 0.1 s, for the container's rounding).
std::optional<std::string> alac_output_fault(const std::string& m4a_path, const SoundInfo& source) {
  const std::optional<M4aStream> stream = read_m4a_stream(m4a_path);
  if (!stream) return "it is no complete MP4 file with an audio stream";
  if (!stream->alac) return "its audio stream is not ALAC";
  if (stream->sample_rate_hz != source.sample_rate_hz || stream->channels != source.channels)
    return fmt::format("it holds {} Hz, {} channel(s) for a source of {} Hz, {} channel(s)",
                       stream->sample_rate_hz, stream->channels, source.sample_rate_hz,
                       source.channels);
  const double expected_ms = 1000.0 * static_cast<double>(source.frames) / source.sample_rate_hz;
  if (std::abs(stream->milliseconds - expected_ms) > std::max(100.0, expected_ms / 100))
    return fmt::format("it lasts {:.1f} s for a source of {:.1f} s", stream->milliseconds / 1000.0,
                       expected_ms / 1000.0);
  return std::nullopt;
}

// Whether the encode made beforehand is now in `output` and is the source in ALAC. One that does
// not check out is no fault of the source: the source is then encoded as if there were none.
bool took_encode(OutputFile& encoded, OutputFile& output, const SoundInfo& source,
                 const EngineSettings& settings) {
  try {
    encoded.move_into(output);
  } catch (const std::system_error&) {
    return false;
  }
  return size_or_minus_one(path_from_utf8(output.path())) > settings.MIN_VALID_FILE_SIZE &&
         !alac_output_fault(output.path(), source);
}

// Everything between the source's header check and the tag step; throws on a failure that the
// caller reports as an exception. `copy_path` gets the plain-named copy as soon as it exists.
bool encode_and_check(const std::string& source_path, const std::string& target_path,
                      const EngineSettings& settings, const TagRestorer& restore_tags,
                      OutputFile* encoded, std::optional<TempFolder>& private_folder,
                      std::string& copy_path, std::string& reason) {
  // A file libsndfile cannot open is no source for FFmpeg either.
  const SoundInfo source = read_sound_info(source_path);

  const fs::path target = path_from_utf8(target_path);
  if (target.has_parent_path()) fs::create_directories(target.parent_path());

  // FFmpeg writes a temporary beside the target, which takes the target's name only once it is
  // encoded, checked and tagged: a failed, timed-out or interrupted encode leaves no half file.
  OutputFile output(target_path);
  if (encoded != nullptr && took_encode(*encoded, output, source, settings)) {
    restore_tags_from_source(source_path, output.path(), restore_tags);
    output.commit();
    return true;
  }

  if (needs_plain_name(base_name(source_path))) private_folder.emplace("corvala_alac_");
  const auto [ffmpeg_input, is_copy] =
      safe_filename_for_ffmpeg(source_path, private_folder ? private_folder->path() : fs::path());
  if (is_copy) copy_path = ffmpeg_input;

  const ProcessOutput result =
      run_alac_encode(ffmpeg_input, output.path(), settings.alac_timeout.value_or(120.0));
  if (result.exit_code != 0) {
    const std::string complaint = strip_white_space(result.err);
    if (!complaint.empty()) console::print("      [ALAC ERROR] {}", complaint);
    reason = ffmpeg_reason(result.err);
    return false;
  }
  const std::int64_t size = size_or_minus_one(path_from_utf8(output.path()));
  if (size <= settings.MIN_VALID_FILE_SIZE) {
    reason = fmt::format("FFmpeg wrote {} bytes", std::max<std::int64_t>(size, 0));
    return false;
  }
  if (const std::optional<std::string> fault = alac_output_fault(output.path(), source)) {
    console::print("      [ALAC ERROR] FFmpeg reported success, but the encoded file is unusable: {}",
                   *fault);
    reason = "the encoded file is unusable: " + *fault;
    return false;
  }

  // The tags come from the source itself: the plain-named copy is only FFmpeg's.
  restore_tags_from_source(source_path, output.path(), restore_tags);
  output.commit();
  return true;
}

}  // namespace

bool test_alac_encoder(const std::shared_future<AlacTestVerdict>& ahead, bool proven) {
  try {
    const AlacTestVerdict verdict = proven         ? AlacTestVerdict{true, {}}
                                    : ahead.valid() ? ahead.get()
                                                    : run_capability_test();
    console::line(verdict.passed ? "OK" : "FAILED");
    if (!verdict.complaint.empty()) console::print("[ALAC TEST] Error: {}", verdict.complaint);
    return verdict.passed;
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    console::print("[ALAC TEST] [FAILED] ALAC conversion test error: {}", e.what());
    return false;
  }
}

bool encoded_alongside(const std::vector<SaveResult>& saved_files) {
  return std::any_of(saved_files.begin(), saved_files.end(),
                     [](const SaveResult& saved) { return saved.success && saved.alac_encode; });
}

std::shared_future<AlacTestVerdict> start_alac_encoder_test() {
  return std::async(std::launch::async, run_capability_test).share();
}

bool needs_plain_name(std::string_view base_name) {
  for (const char c : base_name) {
    if (static_cast<unsigned char>(c) > 127) return true;  // any byte of a non-ASCII code point
    switch (c) {
      case '(':
      case ')':
      case '[':
      case ']':
      case '{':
      case '}':
        return true;
      default:
        break;
    }
  }
  return false;
}

std::string plain_copy_name(std::string_view source_path) {
  return "temp_audio_" + std::to_string(std::hash<std::string_view>{}(source_path) % 100000) +
         ".wav";
}

std::pair<std::string, bool> safe_filename_for_ffmpeg(const std::string& filepath,
                                                      const fs::path& private_folder) {
  if (!needs_plain_name(base_name(filepath))) return {filepath, false};
  const fs::path copy = private_folder / plain_copy_name(filepath);
  copy_file_with_times(path_from_utf8(filepath), copy);
  return {utf8_of(copy), true};
}

std::string m4a_name_for(std::string_view source_filename) {
  std::string name;
  std::size_t start = 0;
  for (std::size_t found = source_filename.find(kUnifiedSuffix); found != std::string_view::npos;
       found = source_filename.find(kUnifiedSuffix, start)) {
    name.append(source_filename.substr(start, found - start));
    start = found + kUnifiedSuffix.size();
  }
  name.append(source_filename.substr(start));
  return name + ".m4a";
}

bool encode_alac(const std::string& source_path, const std::string& target_path,
                 const EngineSettings& settings, const TagRestorer& restore_tags,
                 std::string* reason, OutputFile* encoded) {
  std::error_code error;
  if (!fs::exists(path_from_utf8(source_path), error)) return false;

  std::optional<TempFolder> private_folder;
  std::string copy_path;
  std::string why;
  bool made = false;
  try {
    made = encode_and_check(source_path, target_path, settings, restore_tags, encoded,
                            private_folder, copy_path, why);
  } catch (const Interrupted&) {
    throw;  // the private folder goes with its copy on the way out
  } catch (const ProcessTimeout& e) {
    console::print("      [ALAC EXCEPTION] {}", e.what());
    why = fmt::format("FFmpeg did not finish within {} s", settings.alac_timeout.value_or(120.0));
  } catch (const std::exception& e) {
    console::print("      [ALAC EXCEPTION] {}", e.what());
    why = e.what();
  }
  if (reason) *reason = why;
  remove_plain_copy(copy_path);
  return made;
}

AlacFileResult convert_file_to_alac(const SaveResult& file_info, const std::string& album_dir,
                                    const EngineSettings& settings,
                                    const TagRestorer& restore_tags) {
  AlacFileResult result;
  result.source_filename = base_name(file_info.output_path);
  result.target_filename = m4a_name_for(result.source_filename);
  const std::string target_path = join_path(album_dir, result.target_filename);

  // An empty or unreadable source is not worth an FFmpeg run.
  if (size_or_minus_one(path_from_utf8(file_info.output_path)) <= 0) return result;
  if (!encode_alac(file_info.output_path, target_path, settings, restore_tags, &result.error,
                   file_info.alac_encode.get()))
    return result;

  const std::int64_t size = size_or_minus_one(path_from_utf8(target_path));
  if (size < 0) return result;
  result.success = true;
  result.size_mb = static_cast<double>(size) / 1048576.0;
  return result;
}

}  // namespace corvala
