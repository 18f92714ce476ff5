#include "deliver/cd_format.h"
#include "report/progress.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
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
#include "tags/replay_gain.h"
#include "tags/wav_tags.h"
#include "text/banner.h"
#include "text/numbers.h"
#include "text/white_space.h"
#include "unify/gain_stage.h"
#include "unify/iteration.h"

namespace corvala {
namespace {

constexpr int kCdRateHz = 44100;

bool has_cd_samples(const SoundInfo& info) {
  return info.sample_rate_hz == kCdRateHz && info.subtype() == SF_FORMAT_PCM_16;
}

// A CD track has two channels, which a mono source fills alike. Other counts stay as they are: the
// disc's checks name them.
int cd_channels(int source_channels) { return source_channels == 1 ? 2 : source_channels; }

// Each mono sample twice, left and right, in `sides`.
const std::vector<std::int16_t>& both_sides(const std::vector<std::int16_t>& mono,
                                            std::vector<std::int16_t>& sides) {
  sides.resize(mono.size() * 2);
  for (std::size_t i = 0; i < mono.size(); ++i) sides[2 * i] = sides[2 * i + 1] = mono[i];
  return sides;
}

// Takes the album's trim and dithers float frames to 16 bits, then writes them; the 64-bit and
// 16-bit buffers are reused from block to block. A mono source is dithered once and its samples go
// to both sides, so the copy stays exactly mono, noise included.
class DitheredWriter {
 public:
  DitheredWriter(const std::string& path, int source_channels, std::uint64_t dither_seed,
                 double gain, const ByteSink& copy)
      : writer_(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kCdRateHz, cd_channels(source_channels),
                copy),
        dither_(dither_seed),
        gain_(gain),
        to_both_sides_(source_channels == 1) {}

  void write(std::span<const float> samples) {
    if (samples.empty()) return;
    wide_.resize(samples.size());
    // A gain of 1 leaves every sample as it is: an untrimmed copy is the copy it always was.
    std::transform(samples.begin(), samples.end(), wide_.begin(),
                   [gain = gain_](float sample) { return sample * gain; });
    pcm_.resize(samples.size());
    dither_.apply(wide_, pcm_);
    // Digital silence stays digital silence: the resampler gives exact zeros only where its whole
    // reach is zeros, and a 16-bit zero needs no noise to hide a rounding it does not have.
    for (std::size_t i = 0; i < wide_.size(); ++i)
      if (wide_[i] == 0.0) pcm_[i] = 0;
    writer_.write(to_both_sides_ ? both_sides(pcm_, sides_) : pcm_);
  }
  SoundWriter& file() { return writer_; }

 private:
  SoundWriter writer_;
  TpdfDither dither_;
  double gain_;
  bool to_both_sides_;
  std::vector<double> wide_;
  std::vector<std::int16_t> pcm_;
  std::vector<std::int16_t> sides_;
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

// A file of 44.1 kHz / 16-bit samples that needs no trim but ends inside a frame or has one
// channel: its samples go across as they are (a mono one's to both sides), then the silence.
CopyLength write_aligned_copy(const std::string& file_path, const std::string& output_path) {
  SoundReader reader(file_path);
  const bool to_both_sides = reader.info().channels == 1;
  SoundWriter writer(output_path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kCdRateHz,
                     cd_channels(reader.info().channels));
  std::vector<std::int16_t> block;
  std::vector<std::int16_t> sides;
  while (reader.read(block) > 0) {
    interrupt::throw_if_requested();
    writer.write(to_both_sides ? both_sides(block, sides) : block);
  }
  return complete_last_cd_frame(writer);
}

// `copy` gets the copy's bytes as they are written, for FFmpeg to measure them meanwhile. The
// trim's `gain` comes before the dither, so a trimmed copy is dithered once, at its own level.
CopyLength write_cd_copy(const std::string& file_path, const std::string& output_path,
                         std::string_view copy_name, double gain, const ByteSink& copy,
                         int resampler_threads) {
  SoundReader reader(file_path);
  const SoundInfo& info = reader.info();
  std::optional<Resampler> resampler;
  if (info.sample_rate_hz != kCdRateHz)
    resampler.emplace(info.sample_rate_hz, kCdRateHz, info.channels, resampler_threads);

  DitheredWriter writer(output_path, info.channels, cd_dither_seed(copy_name, info), gain, copy);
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

// One copy of the album: where it goes, and what it is once made (empty until then, and after a
// failure).
struct CopyTask {
  const SaveResult* source = nullptr;
  std::string name;
  std::string output_path;
  std::optional<CdFileResult> made;
};

// A copy for every successful record, in the records' order. Two names can only meet once
// shortened; the later one then gets a number.
std::vector<CopyTask> plan_copies(const std::vector<SaveResult>& saved_files,
                                  const std::string& cd_output_dir) {
  std::vector<CopyTask> tasks;
  for (const SaveResult& record : saved_files) {
    if (!record.success) continue;
    const auto taken = [&tasks](const std::string& name) {
      return std::any_of(tasks.begin(), tasks.end(),
                         [&name](const CopyTask& task) { return task.name == name; });
    };
    std::string name = cd_file_name(base_name(record.output_path));
    for (int variant = 2; taken(name); ++variant)
      name = cd_file_name(base_name(record.output_path), variant);
    std::string output_path = join_path(cd_output_dir, name);
    tasks.push_back({&record, std::move(name), std::move(output_path), std::nullopt});
  }
  return tasks;
}

using CopyFinished = std::function<void(std::size_t task, const Finished<CdFileResult>& done)>;

// Makes the copies `which` of `tasks` on a pool of `workers`, each with the album's `trim_db`, as
// the status line's stage `stage`, and hands each to `finished` on this thread as it finishes;
// none once the user breaks off (the driver reports the interruption once).
void make_copies(const std::vector<CopyTask>& tasks, const std::vector<std::size_t>& which,
                 int workers, double trim_db, const std::string& stage,
                 const CopyFinished& finished) {
  std::vector<std::string> files;
  for (const std::size_t index : which) files.push_back(tasks[index].source->output_path);
  progress::begin_stage(stage, files, 1.0);
  {
    const int cores = cores_per_task(which.size(), workers);
    WorkerPool<CdFileResult> pool(workers);
    for (const std::size_t index : which) {
      const CopyTask& task = tasks[index];
      pool.submit(
          [file_path = task.source->output_path, name = task.name, output_path = task.output_path,
           peak = task.source->true_peak_db, cores, trim_db] {
            return convert_file_to_cd(file_path, name, output_path, peak, cores, trim_db);
          },
          work_cost_of(task.source->output_path));
    }
    for (std::size_t i = 0; i < which.size(); ++i) {
      const Finished<CdFileResult> done = pool.next_completed();
      progress::file_done();
      if (!interrupt::requested()) finished(which[done.task], done);
    }
  }
  progress::end_stage();
}

// A copy that failed: its line, its count, and its record for the report.
void fail_copy(const CopyTask& task, const std::string& error, CdStepTally& tally) {
  console::print("  [ERROR] {}: {}", task.name, error);
  ++tally.failed;
  CdFileResult failure;
  failure.file_name = task.name;
  failure.error = error;
  tally.copies.emplace_back(base_name(task.source->output_path), std::move(failure));
}

// A copy made that cannot stay: it goes from the folder and fails.
void drop_copy(CopyTask& task, const std::string& error, CdStepTally& tally) {
  task.made.reset();
  std::error_code ignored;
  fs::remove(path_from_utf8(task.output_path), ignored);
  fail_copy(task, error, tally);
}

std::optional<double> highest_copy_peak(const std::vector<CopyTask>& tasks) {
  std::optional<double> highest;
  for (const CopyTask& task : tasks)
    if (task.made && task.made->true_peak_db)
      highest = std::max(highest.value_or(-HUGE_VAL), *task.made->true_peak_db);
  return highest;
}

// The trim lands in one pass but for the few thousandths of a dB that dither and rounding move a
// peak; more passes than this would chase the meter's own noise.
constexpr int kMaxTrimPasses = 3;

// Resampling and dither can lift a copy's true peak over the ceiling that its unified file keeps
// (a bright master's content above 20 kHz, which the resampler removes, held its peaks down). Then
// every copy of the album is made again with one trim, so that the copies keep one loudness, until
// their highest true peak lands where the unified files' does: between kTruePeakShortfallDb and
// kTruePeakGuardDb under the ceiling by FFmpeg's meter. The trim aims at the middle of that window.
void trim_copies(std::vector<CopyTask>& tasks, int workers, double target_tp_db,
                 CdStepTally& tally) {
  std::optional<double> highest = highest_copy_peak(tasks);
  if (!highest || *highest <= target_tp_db - kTruePeakGuardDb) return;
  double trim_db = 0.0;
  for (int pass = 0; pass < kMaxTrimPasses && highest; ++pass) {
    trim_db += target_tp_db - kTruePeakAimDb - *highest;
    std::vector<std::size_t> made;
    for (std::size_t i = 0; i < tasks.size(); ++i)
      if (tasks[i].made) made.push_back(i);
    make_copies(tasks, made, workers, trim_db, "CD copies, trimmed",
                [&](std::size_t index, const Finished<CdFileResult>& done) {
                  CopyTask& task = tasks[index];
                  if (done.result && done.result->success) {
                    task.made = *done.result;
                    return;
                  }
                  // The copy made before the trim passes the ceiling and would stand apart from
                  // the album's level: it goes.
                  drop_copy(task, done.result ? done.result->error : done.failure, tally);
                });
    interrupt::throw_if_requested();
    highest = highest_copy_peak(tasks);
    if (highest && *highest <= target_tp_db - kTruePeakGuardDb &&
        *highest >= target_tp_db - kTruePeakShortfallDb)
      break;
  }
  if (std::any_of(tasks.begin(), tasks.end(),
                  [](const CopyTask& task) { return task.made.has_value(); }))
    console::print(
        "  CD copies trimmed by {:.2f} dB so that their true peak stays under the ceiling",
        trim_db);
}

// A copy is its unified file moved by the album's trim, then resampled and dithered: its
// ReplayGain gains are the unified file's less the trim, its peak is its own, and the album's
// peak the highest of the copies. Written once every copy stands, since that peak needs them all.
void write_copies_replay_gain(std::vector<CopyTask>& tasks, CdStepTally& tally) {
  const auto peak_of = [](const CopyTask& task) {
    if (task.made->true_peak_db) return std::pow(10.0, *task.made->true_peak_db / 20.0);
    return task.source->replay_gain->track_peak * std::pow(10.0, task.made->trim_db / 20.0);
  };
  double album_peak = 0.0;
  for (const CopyTask& task : tasks)
    if (task.made && task.source->replay_gain) album_peak = std::max(album_peak, peak_of(task));
  for (CopyTask& task : tasks) {
    if (!task.made || !task.source->replay_gain) continue;
    const ReplayGain& unified = *task.source->replay_gain;
    // A mono track on both sides of a stereo copy plays 3 dB louder by any loudness meter.
    const double sides_db = task.made->both_sides ? 10.0 * std::log10(2.0) : 0.0;
    const ReplayGain copy{unified.track_gain_db - task.made->trim_db - sides_db, peak_of(task),
                          unified.album_gain_db - task.made->trim_db, album_peak};
    std::string error;
    try {
      if (!write_replay_gain(task.output_path, copy)) error = "the tag could not be written";
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (error.empty()) continue;
    // A copy whose player would take the unified file's values plays at the wrong level.
    drop_copy(task, "ReplayGain values not written - " + error, tally);
  }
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

bool is_cd_format(const SoundInfo& info) { return has_cd_samples(info) && info.channels != 1; }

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
  std::string word = strip_white_space(answer);
  // ASCII letters only: a full-width "ｙ" stays no answer, as before.
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return word == "y" || word == "yes";
}

int cd_pool_size(std::size_t record_count, int pool_limit) {
  return static_cast<int>(
      std::min<std::size_t>(record_count, static_cast<std::size_t>(std::max(pool_limit, 1))));
}

CdFileResult convert_file_to_cd(const std::string& file_path, const std::string& file_name,
                                const std::string& output_path,
                                std::optional<double> source_true_peak_db, int resampler_threads,
                                double trim_db) {
  CdFileResult result;
  result.file_name = file_name;
  result.trim_db = trim_db;
  SoundInfo info;
  try {
    info = read_sound_info(file_path);
    result.channels = cd_channels(info.channels);
    result.both_sides = result.channels > info.channels;
    // Written under a temporary name and renamed into place once complete and tagged, so no
    // truncated copy with a valid header is ever left under the CD name.
    OutputFile output(output_path);
    if (trim_db == 0.0 && is_cd_format(info) && cd_frame_padding(info.frames) == 0) {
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
      return result;
    }
    if (trim_db == 0.0 && has_cd_samples(info)) {
      // The samples stay; only the silence (and a mono file's second side) is new, and the copy
      // is measured as what it now is.
      const CopyLength length = write_aligned_copy(file_path, output.path());
      simple_metadata_copy(file_path, output.path(), false);
      measure_cd_copy(output.path(), result);
      output.commit();
      result.success = true;
      result.converted = !is_cd_format(info);
      result.frames = length.frames;
      result.padding = length.padding;
    } else {
      // FFmpeg measures the copy's bytes while they are written: resampling and the true-peak
      // scan share the two cores instead of taking turns.
      CopyLength length;
      const auto estimated_frames = static_cast<std::int64_t>(static_cast<double>(info.frames) *
                                                              kCdRateHz / info.sample_rate_hz);
      const double gain = std::pow(10.0, trim_db / 20.0);
      const StreamedSound copy{kCdRateHz, estimated_frames,
                               [&](const ByteSink& sink) {
                                 length = write_cd_copy(file_path, output.path(), file_name, gain,
                                                        sink, resampler_threads);
                               },
                               false};
      try {
        result.true_peak_db = measure_streamed_true_peak(copy);
      } catch (const MeterError& e) {
        result.peak_error = e.what();  // the copy itself is whole: the writer ran to its end
      }
      result.frames = length.frames;
      result.padding = length.padding;
      simple_metadata_copy(file_path, output.path(), false);
      output.commit();
      result.success = true;
      result.converted = true;
    }
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    result.success = false;
    result.error = e.what();
    return result;
  }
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

  // A file whose header could not be checked is submitted too and fails here once more.
  tally.failed = 0;
  std::vector<CopyTask> tasks = plan_copies(saved_files, cd_output_dir);
  std::vector<std::size_t> every(tasks.size());
  std::iota(every.begin(), every.end(), std::size_t{0});
  std::vector<std::size_t> finish_order;
  make_copies(tasks, every, workers, 0.0, "CD copies",
              [&](std::size_t index, const Finished<CdFileResult>& done) {
                CopyTask& task = tasks[index];
                if (!done.result || !done.result->success) {
                  fail_copy(task, done.result ? done.result->error : done.failure, tally);
                  return;
                }
                if (done.result->converted)
                  console::print("  [CONVERT] {} ({}Hz/{} -> 44.1kHz/16bit)",
                                 done.result->file_name, done.result->source_sr,
                                 done.result->source_subtype);
                else
                  console::print("  [COPY] {}", done.result->file_name);
                print_copy_length(*done.result);
                task.made = *done.result;
                finish_order.push_back(index);
              });
  interrupt::throw_if_requested();
  trim_copies(tasks, workers, target_tp_db, tally);
  write_copies_replay_gain(tasks, tally);

  // The counts and the disc are those of the copies as they now stand, trimmed or not.
  std::vector<CdFileResult> copies;
  std::vector<DiscCopy> disc;
  for (const std::size_t index : finish_order) {
    const CopyTask& task = tasks[index];
    if (!task.made) continue;
    ++(task.made->converted ? tally.converted : tally.copied);
    tally.copies.emplace_back(base_name(task.source->output_path), *task.made);
    copies.push_back(*task.made);
    disc.push_back({*task.source, task.made->file_name, task.made->frames, task.made->channels});
  }

  console::line("");
  console::line("CD format conversion completed");
  console::print("  Converted: {} file(s)", tally.converted);
  console::print("  Copied: {} file(s)", tally.copied);
  console::print("  Output: {}", cd_output_dir);
  write_disc_cue_sheet(cd_output_dir, disc);
  print_copy_peaks(copies, target_tp_db);
  console::line("");
  return tally;
}

}  // namespace corvala
