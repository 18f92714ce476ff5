#include "deliver/cd_format.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>

#include "text/banner.h"
#include "deliver/resampler.h"
#include "text/white_space.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/worker_pool.h"
#include "tags/wav_tags.h"
#include "unify/gain_stage.h"

namespace corvala {
namespace {

constexpr int kCdRateHz = 44100;

// Dithers float frames to 16 bits and writes them; the 64-bit and 16-bit buffers are reused from
// block to block.
class DitheredWriter {
 public:
  DitheredWriter(const std::string& path, int channels)
      : writer_(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kCdRateHz, channels) {}

  void write(std::span<const float> samples) {
    if (samples.empty()) return;
    wide_.assign(samples.begin(), samples.end());
    pcm_.resize(samples.size());
    apply_triangular_dither(wide_, pcm_);
    writer_.write(pcm_);
  }
  void close() { writer_.close(); }

 private:
  SoundWriter writer_;
  std::vector<double> wide_;
  std::vector<std::int16_t> pcm_;
};

void write_cd_copy(const std::string& file_path, const std::string& output_path) {
  SoundReader reader(file_path);
  const SoundInfo& info = reader.info();
  std::optional<Resampler> resampler;
  if (info.sample_rate_hz != kCdRateHz)
    resampler.emplace(info.sample_rate_hz, kCdRateHz, info.channels);

  DitheredWriter writer(output_path, info.channels);
  std::vector<float> block;
  std::vector<float> resampled;
  while (reader.read(block) > 0) {
    interrupt::throw_if_requested();
    if (!resampler) {
      writer.write(block);
      continue;
    }
    resampled.clear();
    resampler->process(block, resampled);
    writer.write(resampled);
  }
  if (resampler) {
    resampled.clear();
    resampler->flush(resampled);
    writer.write(resampled);
  }
  writer.close();
}

}  // namespace

bool is_cd_format(const SoundInfo& info) {
  return info.sample_rate_hz == kCdRateHz && info.subtype() == SF_FORMAT_PCM_16;
}

std::string cd_file_name(std::string_view unified_name) {
  constexpr std::string_view kUnified = "_unified.wav";
  constexpr std::string_view kCd = "_unified_cd.wav";
  std::string name;
  std::size_t start = 0;
  for (std::size_t found = unified_name.find(kUnified); found != std::string_view::npos;
       found = unified_name.find(kUnified, start)) {
    name.append(unified_name.substr(start, found - start)).append(kCd);
    start = found + kUnified.size();
  }
  name.append(unified_name.substr(start));
  return name;
}

bool is_yes_answer(std::string_view answer) {
  const std::string trimmed = strip_white_space(answer);
  return trimmed == "y" || trimmed == "Y";
}

int cd_pool_size(std::size_t record_count, int pool_limit) {
  return static_cast<int>(
      std::min<std::size_t>(record_count, static_cast<std::size_t>(std::max(pool_limit, 1))));
}

CdFileResult convert_file_to_cd(const std::string& file_path, const std::string& file_name,
                                const std::string& output_path) {
  CdFileResult result;
  result.file_name = file_name;
  SoundInfo info;
  try {
    info = read_sound_info(file_path);
    if (is_cd_format(info)) {
      // Already what a CD needs: the bytes, tag included, go across unchanged.
      copy_file_with_times(path_from_utf8(file_path), path_from_utf8(output_path));
      result.success = true;
      return result;
    }
    write_cd_copy(file_path, output_path);
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    result.error = e.what();
    return result;
  }
  simple_metadata_copy(file_path, output_path, false);
  result.success = true;
  result.converted = true;
  result.source_sr = info.sample_rate_hz;
  result.source_subtype = info.subtype_name();
  return result;
}

void run_cd_step(const std::vector<SaveResult>& saved_files, const std::string& output_dir,
                 int pool_limit) {
  std::size_t needs_conversion = 0;
  for (const SaveResult& record : saved_files) {
    if (!record.success) continue;
    try {
      if (!is_cd_format(read_sound_info(record.output_path))) ++needs_conversion;
    } catch (const std::exception& e) {
      console::print("  Warning: Cannot check format for {}: {}", record.file_name, e.what());
    }
  }
  if (needs_conversion == 0) return;

  print_stage_banner("OPTION");
  console::line("You can optionally convert the processed WAV files to CD format (44.1kHz/16bit).");
  console::print("{} file(s) would be converted.", needs_conversion);
  console::prompt("Convert to CD format? (y/n): ");
  const std::optional<std::string> answer = console::read_line();
  if (!answer)
    throw std::runtime_error("No answer to the CD format question: console input is closed");
  if (!is_yes_answer(*answer)) {
    console::line("CD format conversion skipped");
    return;
  }

  const std::string cd_output_dir = join_path(output_dir, kCdFolder);
  fs::create_directories(path_from_utf8(cd_output_dir));

  const int workers = cd_pool_size(saved_files.size(), pool_limit);
  console::line("");
  console::print("Converting to CD format... (Parallel: {} threads)", workers);
  console::print("Resampling method: {} Kaiser (highest quality)", kResamplerName);
  console::line("Dithering: TPDF triangular (16-bit conversion)");
  console::print("Output directory: {}", cd_output_dir);
  console::line("");

  int converted = 0;
  int copied = 0;
  {
    WorkerPool<CdFileResult> pool(workers);
    std::vector<std::string> names;
    for (const SaveResult& record : saved_files) {
      if (!record.success) continue;
      std::string name = cd_file_name(base_name(record.output_path));
      std::string output_path = join_path(cd_output_dir, name);
      pool.submit([file_path = record.output_path, name, output_path] {
        return convert_file_to_cd(file_path, name, output_path);
      });
      names.push_back(std::move(name));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      const Finished<CdFileResult> done = pool.next_completed();
      if (interrupt::requested()) continue;  // the driver reports the interruption once
      if (!done.result || !done.result->success) {
        const std::string& error = done.result ? done.result->error : done.failure;
        console::print("  [ERROR] {}: {}", names[done.task], error);
      } else if (done.result->converted) {
        console::print("  [CONVERT] {} ({}Hz/{} -> 44.1kHz/16bit)", done.result->file_name,
                       done.result->source_sr, done.result->source_subtype);
        ++converted;
      } else {
        console::print("  [COPY] {}", done.result->file_name);
        ++copied;
      }
    }
  }
  interrupt::throw_if_requested();

  console::line("");
  console::line("CD format conversion completed");
  console::print("  Converted: {} file(s)", converted);
  console::print("  Copied: {} file(s)", copied);
  console::print("  Output: {}", cd_output_dir);
  console::line("");
}

}  // namespace corvala
