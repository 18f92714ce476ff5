#include "deliver/cd_format.h"
#include "report/progress.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>

#include "deliver/cd_disc.h"
#include "deliver/red_book.h"
#include "deliver/resampler.h"
#include "measure/meter.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/output_file.h"
#include "platform/worker_pool.h"
#include "tags/wav_tags.h"
#include "text/banner.h"
#include "text/numbers.h"
#include "text/white_space.h"
#include "unify/gain_stage.h"
#include "unify/iteration.h"

namespace corvala {
namespace {

constexpr int kCdRateHz = 44100;

// Dithers float frames to 16 bits and writes them; the 64-bit and 16-bit buffers are reused from
// block to block.
class DitheredWriter {
 public:
  DitheredWriter(const std::string& path, int channels, std::uint64_t dither_seed,
                 const ByteSink& copy)
      : writer_(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kCdRateHz, channels, copy),
        dither_(dither_seed) {}

  void write(std::span<const float> samples) {
    if (samples.empty()) return;
    wide_.assign(samples.begin(), samples.end());
    pcm_.resize(samples.size());
    dither_.apply(wide_, pcm_);
    writer_.write(pcm_);
  }
  SoundWriter& file() { return writer_; }

 private:
  SoundWriter writer_;
  TpdfDither dither_;
  std::vector<double> wide_;
  std::vector<std::int16_t> pcm_;
};

// The copy's noise follows from what it is made of, so two runs give the same copy.
std::uint64_t cd_dither_seed(std::string_view copy_name, const SoundInfo& source) {
  return DitherSeed()
      .add(copy_name)
      .add(source.frames)
      .add(std::int64_t{source.channels})
      .add(std::int64_t{source.sample_rate_hz})
      .add(std::int64_t{kCdRateHz})
      .value();
}

// A written copy's length and the silence at its end, in samples per channel.
struct CopyLength {
  std::int64_t frames = 0;
  std::int64_t padding = 0;
};

// Completes the last CD frame with digital silence: exact zeros, no dither, so a gapless album
// stays gapless and nothing of the sound is cut.
CopyLength complete_last_cd_frame(SoundWriter& writer) {
  const std::int64_t padding = cd_frame_padding(writer.frames_written());
  if (padding > 0) {
    const std::vector<std::int16_t> silence(static_cast<std::size_t>(padding * writer.channels()),
                                            0);
    writer.write(silence);
  }
  writer.close();
  return {writer.frames_written(), padding};
}

// A file already in CD format whose length ends inside a frame: its 16-bit samples go across as
// they are, then the silence.
CopyLength write_aligned_copy(const std::string& file_path, const std::string& output_path) {
  SoundReader reader(file_path);
  SoundWriter writer(output_path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kCdRateHz,
                     reader.info().channels);
  std::vector<std::int16_t> block;
  while (reader.read(block) > 0) {
    interrupt::throw_if_requested();
    writer.write(block);
  }
  return complete_last_cd_frame(writer);
}

// `copy` gets the copy's bytes as they are written, for FFmpeg to measure them meanwhile.
CopyLength write_cd_copy(const std::string& file_path, const std::string& output_path,
                         std::string_view copy_name, const ByteSink& copy, int resampler_threads) {
  SoundReader reader(file_path);
  const SoundInfo& info = reader.info();
  std::optional<Resampler> resampler;
  if (info.sample_rate_hz != kCdRateHz)
    resampler.emplace(info.sample_rate_hz, kCdRateHz, info.channels, resampler_threads);

  DitheredWriter writer(output_path, info.channels, cd_dither_seed(copy_name, info), copy);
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
  return complete_last_cd_frame(writer.file());
}

// The line under a copy's own: how long it is on the disc, and what completed its last frame.
void print_copy_length(const CdFileResult& copy) {
  const std::int64_t cd_frames = copy.frames / kCdFrameSamples;
  console::print("    Length: {} ({} CD frames), {} samples of silence added", msf_text(cd_frames),
                 cd_frames, copy.padding);
}

// One line per copy whose peak is over the ceiling (or could not be measured), then the highest
// peak of the copies against the ceiling, with the margin the report's verdict allows.
void print_copy_peaks(const std::vector<CdFileResult>& copies, double target_tp_db) {
  std::optional<double> highest;
  for (const CdFileResult& copy : copies) {
    if (!copy.true_peak_db) {
      console::print("  [WARNING] {}: True Peak not measured - {}", copy.file_name,
                     copy.peak_error);
      continue;
    }
    highest = std::max(highest.value_or(-HUGE_VAL), *copy.true_peak_db);
    if (*copy.true_peak_db > target_tp_db + kTruePeakMarginDb)
      console::print("  [WARNING] {}: True Peak {:.2f} dB exceeds the limit ({} dB)",
                     copy.file_name, *copy.true_peak_db, format_plain(target_tp_db));
  }
  if (!highest) return;
  console::print(
      "  CD copies Max True Peak: {:.2f} dB (Limit: {} dB) -> {}", *highest,
      format_plain(target_tp_db),
      *highest <= target_tp_db + kTruePeakMarginDb ? "Within limit: OK" : "Exceeds limit: NG");
}

}  // namespace

void measure_cd_copy(const std::string& output_path, CdFileResult& result) {
  try {
    SoundReader reader(output_path);
    result.true_peak_db = measure_file_true_peak(output_path, reader);
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    result.peak_error = e.what();
  }
}

bool is_cd_format(const SoundInfo& info) {
  return info.sample_rate_hz == kCdRateHz && info.subtype() == SF_FORMAT_PCM_16;
}

std::string cd_file_name(std::string_view unified_name, int variant) {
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
  const std::string mark = variant > 1 ? fmt::format("~{}", variant) : std::string();
  if (name.size() + mark.size() <= kMaxFileNameBytes) {
    if (!mark.empty()) name.insert(name.ends_with(kCd) ? name.size() - kCd.size() : name.size(), mark);
    return name;
  }
  // The unified name already fills what a file system allows: the stem gives way, cut where a
  // character begins, and the copy keeps its "_unified_cd.wav" ending.
  const std::string_view ending = name.ends_with(kCd) ? kCd : std::string_view();
  std::size_t stem = kMaxFileNameBytes - ending.size() - mark.size();
  while (stem > 0 && (static_cast<unsigned char>(name[stem]) & 0xC0) == 0x80) --stem;
  return name.substr(0, stem) + mark + std::string(ending);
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
                                const std::string& output_path,
                                std::optional<double> source_true_peak_db, int resampler_threads) {
  CdFileResult result;
  result.file_name = file_name;
  SoundInfo info;
  try {
    info = read_sound_info(file_path);
    // Written under a temporary name and renamed into place once complete and tagged, so no
    // truncated copy with a valid header is ever left under the CD name.
    OutputFile output(output_path);
    if (is_cd_format(info) && cd_frame_padding(info.frames) == 0) {
      // Already what a CD needs: the bytes, tag included, go across unchanged, and so does the
      // true peak FFmpeg measured of them.
      copy_file_with_times(path_from_utf8(file_path), path_from_utf8(output.path()));
      if (source_true_peak_db)
        result.true_peak_db = source_true_peak_db;
      else
        measure_cd_copy(output.path(), result);
      output.commit();
      result.success = true;
      result.frames = info.frames;
      result.channels = info.channels;
      return result;
    }
    if (is_cd_format(info)) {
      // The samples stay; only the silence is new, and the copy is measured as what it now is.
      const CopyLength length = write_aligned_copy(file_path, output.path());
      simple_metadata_copy(file_path, output.path(), false);
      measure_cd_copy(output.path(), result);
      output.commit();
      result.success = true;
      result.frames = length.frames;
      result.padding = length.padding;
      result.channels = info.channels;
      return result;
    }
    // FFmpeg measures the copy's bytes while they are written: resampling and the true-peak scan
    // share the two cores instead of taking turns.
    CopyLength length;
    const auto estimated_frames = static_cast<std::int64_t>(
        static_cast<double>(info.frames) * kCdRateHz / info.sample_rate_hz);
    const StreamedSound copy{kCdRateHz, estimated_frames,
                             [&](const ByteSink& sink) {
                               length = write_cd_copy(file_path, output.path(), file_name, sink,
                                                      resampler_threads);
                             },
                             false};
    try {
      result.true_peak_db = measure_streamed_true_peak(copy);
    } catch (const MeterError& e) {
      result.peak_error = e.what();  // the copy itself is whole: the writer ran to its end
    }
    result.frames = length.frames;
    result.padding = length.padding;
    result.channels = info.channels;
    simple_metadata_copy(file_path, output.path(), false);
    output.commit();
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    result.error = e.what();
    return result;
  }
  result.success = true;
  result.converted = true;
  result.source_sr = info.sample_rate_hz;
  result.source_subtype = info.subtype_name();
  return result;
}

CdStepTally run_cd_step(const std::vector<SaveResult>& saved_files, const std::string& output_dir,
                        int pool_limit, double target_tp_db, std::optional<bool> answer) {
  CdStepTally tally;
  std::size_t needs_conversion = 0;
  for (const SaveResult& record : saved_files) {
    if (!record.success) continue;
    try {
      if (!is_cd_format(read_sound_info(record.output_path))) ++needs_conversion;
    } catch (const std::exception& e) {
      console::print("  Warning: Cannot check format for {}: {}", record.file_name, e.what());
      ++tally.failed;
    }
  }
  if (needs_conversion == 0) return tally;

  print_stage_banner("OPTION");
  console::line("You can optionally convert the processed WAV files to CD format (44.1kHz/16bit).");
  console::print("{} file(s) would be converted.", needs_conversion);
  if (answer) {
    // Answered on the command line: the log still shows the question and what answered it.
    console::print("Convert to CD format? (y/n): {} ({})", *answer ? "y" : "n",
                   *answer ? "--cd" : "--no-cd");
  } else {
    console::prompt("Convert to CD format? (y/n): ");
    const std::optional<std::string> typed = console::read_line();
    if (!typed) {
      interrupt::throw_if_requested();  // the break key at the question is no closed console
      throw std::runtime_error("No answer to the CD format question: console input is closed");
    }
    answer = is_yes_answer(*typed);
  }
  if (!*answer) {
    console::line("CD format conversion skipped");
    return tally;
  }

  const std::string cd_output_dir = join_path(output_dir, kCdFolder);
  try {
    create_own_folder(path_from_utf8(cd_output_dir));
  } catch (const std::exception& e) {
    console::print("  [ERROR] {}: {}", kCdFolder, e.what());
    tally.failed = static_cast<int>(
        std::count_if(saved_files.begin(), saved_files.end(), [](const SaveResult& r) { return r.success; }));
    return tally;
  }

  const int workers = cd_pool_size(saved_files.size(), pool_limit);
  console::line("");
  console::print("Converting to CD format... (Parallel: {} threads)", workers);
  console::print("Resampling method: {} Kaiser (highest quality)", kResamplerName);
  console::line("Dithering: TPDF triangular (16-bit conversion)");
  console::print("Output directory: {}", cd_output_dir);
  console::line("");

  int& converted = tally.converted;
  int& copied = tally.copied;
  // A file whose header could not be checked is submitted too and fails here once more.
  tally.failed = 0;
  std::vector<CdFileResult> copies;
  std::vector<DiscCopy> disc;
  std::vector<std::string> unified_files;
  for (const SaveResult& record : saved_files)
    if (record.success) unified_files.push_back(record.output_path);
  progress::begin_stage("CD copies", unified_files, 1.0);
  {
    const int cores = cores_per_task(unified_files.size(), workers);
    WorkerPool<CdFileResult> pool(workers);
    std::vector<std::string> names;
    std::vector<const SaveResult*> sources;
    for (const SaveResult& record : saved_files) {
      if (!record.success) continue;
      // Two names can only meet once shortened; the later one then gets a number.
      std::string name = cd_file_name(base_name(record.output_path));
      for (int variant = 2; std::find(names.begin(), names.end(), name) != names.end(); ++variant)
        name = cd_file_name(base_name(record.output_path), variant);
      std::string output_path = join_path(cd_output_dir, name);
      pool.submit(
          [file_path = record.output_path, name, output_path, peak = record.true_peak_db, cores] {
            return convert_file_to_cd(file_path, name, output_path, peak, cores);
          },
          work_cost_of(record.output_path));
      names.push_back(std::move(name));
      sources.push_back(&record);
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      const Finished<CdFileResult> done = pool.next_completed();
      progress::file_done();
      if (interrupt::requested()) continue;  // the driver reports the interruption once
      const std::string source_name = base_name(sources[done.task]->output_path);
      if (!done.result || !done.result->success) {
        const std::string& error = done.result ? done.result->error : done.failure;
        console::print("  [ERROR] {}: {}", names[done.task], error);
        ++tally.failed;
        CdFileResult failure;
        failure.file_name = names[done.task];
        failure.error = error;
        tally.copies.emplace_back(source_name, std::move(failure));
      } else if (done.result->converted) {
        console::print("  [CONVERT] {} ({}Hz/{} -> 44.1kHz/16bit)", done.result->file_name,
                       done.result->source_sr, done.result->source_subtype);
        ++converted;
      } else {
        console::print("  [COPY] {}", done.result->file_name);
        ++copied;
      }
      if (!done.result || !done.result->success) continue;
      tally.copies.emplace_back(source_name, *done.result);
      print_copy_length(*done.result);
      copies.push_back(*done.result);
      disc.push_back({*sources[done.task], done.result->file_name, done.result->frames,
                      done.result->channels});
    }
  }
  progress::end_stage();
  interrupt::throw_if_requested();

  console::line("");
  console::line("CD format conversion completed");
  console::print("  Converted: {} file(s)", converted);
  console::print("  Copied: {} file(s)", copied);
  console::print("  Output: {}", cd_output_dir);
  write_disc_cue_sheet(cd_output_dir, disc);
  print_copy_peaks(copies, target_tp_db);
  console::line("");
  return tally;
}

}  // namespace corvala
