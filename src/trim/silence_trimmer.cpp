#include "trim/silence_trimmer.h"
#include "report/progress.h"

#include "platform/console.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/output_file.h"
#include "platform/sound_file.h"
#include "platform/worker_pool.h"
#include "tags/id3_entries.h"
#include "tags/wav_tags.h"
#include "trim/kept_range.h"
#include "trim/silence_detection.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace corvala {
namespace {

TrimInfo trim_info_for(const TrimPoints& points, int sample_rate_hz) {
  const auto seconds = [sample_rate_hz](std::int64_t frames) {
    return static_cast<double>(frames) / sample_rate_hz;
  };
  TrimInfo info;
  info.original_duration = seconds(points.total_frames);
  info.new_duration = seconds(points.tail_trim_sample - points.head_trim_sample);
  info.head_removed = seconds(points.head_trim_sample);
  info.tail_removed = seconds(points.total_frames - points.tail_trim_sample);
  info.total_removed = info.head_removed + info.tail_removed;
  info.removal_percentage =
      info.original_duration > 0 ? info.total_removed / info.original_duration * 100 : 0.0;
  return info;
}

void report_trim_failure(std::string_view error) {
  console::print("    Error: Silence trimming failed - {}", error);
}

void report_task_failure(std::string_view filename) {
  console::print("        Warning: {} - Silence trimming process failed", filename);
}

void print_progress(std::size_t position, std::size_t count, std::string_view filename) {
  console::print("  [{}/{}] {}", position, count, filename);
  progress::file_done();
}

// Makes the intermediate folder, or, when it cannot be made (a plain file of its name, say), a
// private folder of the run in the system's temporary folder: created exclusively under a name
// nobody can guess, so nothing planted there is followed. A failing fallback is not caught: it
// ends the run.
void prepare_trimmed_folder(const std::string& trimmed_dir, TrimmedFiles& results) {
  try {
    results.folder_created = fs::create_directories(path_from_utf8(trimmed_dir));
    results.folder = trimmed_dir;
  } catch (const fs::filesystem_error& e) {
    console::print("    Warning: Directory creation error - {}", e.what());
    console::line("    Trying alternative path...");
    results.fallback_folder = std::make_shared<TempFolder>("corvala_trimmed_");
    results.folder = utf8_of(results.fallback_folder->path());
    results.folder_created = true;
    console::print("    Alternative directory: {}", results.folder);
  }
}

// Trimmed names are made from input names, so an input given from inside the intermediate folder
// (a trimmed file of an earlier run, say) can be exactly where another input's trimmed file would
// go. Inputs are never replaced: that trim is refused with this text. A link standing there is no
// input: the finished file replaces the link, never what it points to.
std::optional<std::string> replaced_input(const std::string& output_path,
                                          const std::vector<std::string>& inputs) {
  const fs::path output = path_from_utf8(output_path);
  for (const std::string& input : inputs)
    if (same_directory_entry(output, path_from_utf8(input)))
      return fmt::format("The trimmed file would replace the input {}", input);
  return std::nullopt;
}

void add_result(TrimmedFiles& results, const TrimTask& task, const TrimInfo& info) {
  results.trimmed_files.push_back(task.output_file);
  results.trim_stats.push_back({task.filename, task.input_file, task.output_file, info});
  results.metadata_mapping.emplace_back(task.output_file, task.input_file);
  if (task.settings.keep_whole)
    console::print("    Copied whole: {:.2f}s", info.original_duration);
  else
    console::print("    Removed: Head {:.2f}s + Tail {:.2f}s = {:.2f}s ({:.1f}%)", info.head_removed,
                 info.tail_removed, info.total_removed, info.removal_percentage);
}

}  // namespace

SilenceTrimmer::SilenceTrimmer(double silence_threshold_db, double min_silence_duration,
                               double head_keep_duration, double tail_keep_duration)
    : silence_threshold_db(silence_threshold_db),
      min_silence_duration(min_silence_duration),
      head_keep_duration(head_keep_duration),
      tail_keep_duration(tail_keep_duration) {}

SilenceTrimmer::SilenceTrimmer(const TrimSettings& settings)
    : SilenceTrimmer(settings.silence_threshold_db, settings.min_silence_duration,
                     settings.head_keep_duration, settings.tail_keep_duration) {
  keep_whole = settings.keep_whole;
}

TrimSettings SilenceTrimmer::settings() const {
  return {silence_threshold_db, min_silence_duration, head_keep_duration, tail_keep_duration,
          keep_whole};
}

SilenceScan SilenceTrimmer::scan_buffer(const ChannelBuffers& y, int sr) const {
  const auto channels = static_cast<int>(std::max<std::size_t>(y.size(), 1));
  SilenceScan scan(silence_threshold_db, sr, channels);
  if (y.empty()) return scan;
  const std::size_t length = y.front().size();
  for (const std::vector<float>& channel : y)
    if (channel.size() != length)
      throw std::invalid_argument("Every channel of a buffer must have the same length");
  // The scanner takes interleaved blocks, as a file gives them.
  std::vector<float> block;
  for (std::size_t start = 0; start < length; start += kBlockFrames) {
    const std::size_t frames = std::min<std::size_t>(kBlockFrames, length - start);
    block.resize(frames * y.size());
    for (std::size_t i = 0; i < frames; ++i)
      for (std::size_t c = 0; c < y.size(); ++c) block[i * y.size() + c] = y[c][start + i];
    scan.feed(block.data(), static_cast<std::int64_t>(frames));
  }
  return scan;
}

std::vector<bool> SilenceTrimmer::filtered_flags(const SilenceScan& scan,
                                                 const std::vector<bool>& silent, int sr) const {
  return drop_short_silences(silent, scan.grid().hops_in(min_silence_duration, sr));
}

TrimPoints SilenceTrimmer::trim_points(const SilenceScan& scan, int sr) const {
  const FrameGrid& grid = scan.grid();
  // The energies and flags serve the trim points and the offsets alike.
  const std::vector<double> energies = scan.frame_energies();
  const std::vector<bool> silent = scan.silent(energies);
  TrimPoints points;
  if (keep_whole) {
    points.total_frames = points.tail_trim_sample = scan.frames_seen();
  } else {
    points = trim_points_from(filtered_flags(scan, silent, sr), grid.hop_length,
                              scan.frames_seen(), grid.hops_in(head_keep_duration, sr),
                              grid.hops_in(tail_keep_duration, sr), energies);
  }
  std::vector<double> offsets = scan.silence_offsets(silent);
  plan_edge_fades(scan, sr, offsets, points);
  points.dc_removal = dc_removal_for(scan, std::move(offsets), points);
  return points;
}

SilenceFlags SilenceTrimmer::detect_silence_boundaries(const ChannelBuffers& y, int sr) const {
  const SilenceScan scan = scan_buffer(y, sr);
  return {filtered_flags(scan, scan.silent(), sr), scan.grid().hop_length};
}

TrimPoints SilenceTrimmer::find_trim_points(const ChannelBuffers& y, int sr) const {
  return trim_points(scan_buffer(y, sr), sr);
}

TrimPoints SilenceTrimmer::find_trim_points(SoundReader& reader) const {
  const SoundInfo& info = reader.info();
  SilenceScan scan(silence_threshold_db, info.sample_rate_hz, info.channels);
  std::vector<float> block;
  while (const std::int64_t frames = reader.read(block)) {
    interrupt::throw_if_requested();
    scan.feed(block.data(), frames);
  }
  return trim_points(scan, info.sample_rate_hz);
}

TrimPoints SilenceTrimmer::find_trim_points(SoundReader& reader, const std::string& path,
                                            int threads) const {
  const SoundInfo& info = reader.info();
  const std::int64_t hop = FrameGrid::for_rate(info.sample_rate_hz).hop_length;
  // Below a minute a second thread gains less than it costs to start.
  const bool split = threads > 1 && hop > 0 && info.frames >= 60LL * info.sample_rate_hz;
  if (!split) return find_trim_points(reader);
  // Stretches end on whole chunks of the grid, so the scans join into one.
  const std::int64_t stretch = (info.frames / threads / hop) * hop;
  std::vector<SilenceScan> scans;
  for (int t = 0; t < threads; ++t)
    scans.emplace_back(silence_threshold_db, info.sample_rate_hz, info.channels);
  const auto scan_stretch = [&](int t, SoundReader& source) {
    const std::int64_t first = t * stretch;
    const std::int64_t last = t + 1 == threads ? info.frames : first + stretch;
    source.seek(first);
    std::vector<float> block;
    for (std::int64_t position = first; position < last;) {
      interrupt::throw_if_requested();
      const std::int64_t got = source.read(block, std::min(kBlockFrames, last - position));
      if (got == 0) break;  // a file cut short ends its last stretch early, as one read would
      scans[static_cast<std::size_t>(t)].feed(block.data(), got);
      position += got;
    }
  };
  {
    std::vector<std::future<void>> others;
    for (int t = 1; t < threads; ++t)
      others.push_back(std::async(std::launch::async, [&, t] {
        SoundReader own(path);
        scan_stretch(t, own);
      }));
    scan_stretch(0, reader);
    for (std::future<void>& other : others) other.get();
  }
  for (int t = 1; t < threads; ++t) scans.front().append(scans[static_cast<std::size_t>(t)]);
  return trim_points(scans.front(), info.sample_rate_hz);
}

std::optional<TrimInfo> SilenceTrimmer::trim_silence(const std::string& input_path,
                                                     const std::string& output_path,
                                                     std::string* error, int threads) const {
  try {
    SoundReader reader(input_path);
    // Trimmed as it is, a cut master would reach the album as a shorter track without a word.
    if (std::optional<std::string> cut = cut_short_audio(input_path)) throw std::runtime_error(*cut);
    // A file kept whole is scanned all the same: its silences tell its DC offset.
    const TrimPoints points = find_trim_points(reader, input_path, threads);
    save_kept_range(reader, points, output_path, [&input_path](const std::string& written) {
      // The tag is a courtesy: a file whose tag cannot be copied is still trimmed. A tag refused
      // unread, or a save that broke the file, fails it (TagFault).
      try {
        simple_metadata_copy(input_path, written, false, Durability::intermediate);
      } catch (const TagFault&) {
        throw;
      } catch (const std::exception&) {
      }
    });
    TrimInfo info = trim_info_for(points, reader.info().sample_rate_hz);
    info.dc_removal = points.dc_removal;
    return info;
  } catch (const Interrupted&) {
    return std::nullopt;  // the run unwinds; the driver reports the interruption once
  } catch (const std::exception& e) {
    report_trim_failure(e.what());
    if (error != nullptr) *error = e.what();
    return std::nullopt;
  }
}

TrimOutcome trim_file_worker(const TrimTask& task) {
  TrimOutcome outcome;
  if (interrupt::requested()) return outcome;
  const SilenceTrimmer trimmer(task.settings);
  outcome.info = trimmer.trim_silence(task.input_file, task.output_file, &outcome.error, task.threads);
  if (!outcome.info && !interrupt::requested()) report_task_failure(task.filename);
  return outcome;
}

TrimmedFiles SilenceTrimmer::process_files(const std::vector<std::string>& wav_files,
                                           const std::string& trimmed_dir, int cores_to_use,
                                           const AfterTrim& after_trim) const {
  TrimmedFiles results;
  prepare_trimmed_folder(trimmed_dir, results);
  const std::string& folder = results.folder;
  std::vector<TrimTask> tasks;
  for (const std::string& input : wav_files) {
    const std::string filename = base_name(input);
    tasks.push_back({input, join_path(folder, trimmed_name_for(filename)), filename, settings()});
  }
  if (tasks.size() == 1) {
    const TrimTask& task = tasks.front();
    print_progress(1, 1, task.filename);
    std::optional<TrimInfo> info;
    std::string error;
    if (const auto refusal = replaced_input(task.output_file, wav_files)) {
      report_trim_failure(*refusal);
      error = *refusal;
    } else {
      info = trim_silence(task.input_file, task.output_file, &error, cores_to_use);
      if (info && after_trim && !interrupt::requested())
        after_trim(task.output_file, *info, cores_to_use);
    }
    if (info) add_result(results, task, *info);
    else if (!interrupt::requested()) results.failures.emplace_back(task.input_file, error);
    return results;
  }

  std::size_t completed = 0;
  std::vector<std::size_t> submitted;  // task index by submission order
  const int cores = cores_per_task(static_cast<std::size_t>(std::count_if(
                                       tasks.begin(), tasks.end(),
                                       [&](const TrimTask& task) {
                                         return !replaced_input(task.output_file, wav_files);
                                       })),
                                   cores_to_use);
  WorkerPool<TrimOutcome> pool(cores_to_use);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (const auto refusal = replaced_input(tasks[i].output_file, wav_files)) {
      report_trim_failure(*refusal);
      results.failures.emplace_back(tasks[i].input_file, *refusal);
      report_task_failure(tasks[i].filename);
      print_progress(++completed, tasks.size(), tasks[i].filename);
      continue;
    }
    submitted.push_back(i);
    pool.submit(
        [&task = tasks[i], cores, &after_trim] {
          TrimTask own = task;
          own.threads = cores;
          TrimOutcome outcome = trim_file_worker(own);
          if (outcome.info && after_trim && !interrupt::requested())
            after_trim(own.output_file, *outcome.info, own.threads);
          return outcome;
        },
        work_cost_of(tasks[i].input_file));
  }
  for (std::size_t k = 0; k < submitted.size(); ++k) {
    Finished<TrimOutcome> done = pool.next_completed();
    const TrimTask& task = tasks[submitted[done.task]];
    if (interrupt::requested()) {
      // The driver reports the interruption once; the files finished meanwhile are still the
      // run's own, for the clean-up to find.
      if (done.result && done.result->info) results.trimmed_files.push_back(task.output_file);
      continue;
    }
    print_progress(++completed, tasks.size(), task.filename);
    if (done.result && done.result->info)
      add_result(results, task, *done.result->info);
    else
      results.failures.emplace_back(task.input_file,
                                    done.result ? done.result->error : done.failure);
  }
  return results;
}

std::string trimmed_name_for(const std::string& input_base_name) {
  return stem_of(input_base_name) + "_trimmed" + extension_of(input_base_name);
}

}  // namespace corvala
