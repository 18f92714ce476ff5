/*
 * Measures the loudness, true peak and RMS of audio files on a worker pool, then derives one
 * common loudness target and the gain that takes each file there. A worker reads its file in
 * parts, removes the DC offsets from each block, sums the squares for the RMS and hands the same
 * block to the loudness scan. Results measured earlier through AnalysesAhead are taken from its
 * store instead of being measured again. The target is computed only after the pool has drained,
 * because it depends on the loudness and peak of every file that could be measured.
 */
#include "unify/analysis.h"
#include "report/progress.h"

#include "measure/meter.h"
#include "platform/console.h"
#include "unify/gain_stage.h"
#include "unify/iteration.h"
#include "unify/progress.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/sound_file.h"
#include "platform/worker_pool.h"
#include "text/display_width.h"
#include "text/numbers.h"

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>

namespace corvala {
namespace {

// Shared by failures caught in the worker and by exceptions that escape a pooled task, so both
// read alike.
constexpr const char* kAnalysisPrefix = "Analysis failed: ";

// The loudness a file reaches when its true peak is lifted (or lowered) exactly to the ceiling.
double possible_lufs(const FileCharacteristics& record, double target_tp_db) {
  // A file at -14 LUFS peaking at -3 dBTP, with a ceiling of -1, can rise 2 dB and so reaches -12
  // LUFS.
  return record.current_lufs + (target_tp_db - record.current_true_peak_db);
}

void print_headroom_table(const std::vector<FileCharacteristics>& records, double target_tp_db,
                          int ambiguous_width) {
  const std::string rule(73, '-');
  console::line("File Name                                     LUFS    TP Margin  Max LUFS");
  console::line(rule);
  // The sorting yields pointers for display only; the records keep their own order.
  for (const FileCharacteristics* record : sorted_by_file_name(records)) {
    // Positive when the peak lies under the ceiling, negative when the file must come down to meet
    // it.
    const double headroom = target_tp_db - record->current_true_peak_db;
    console::print("{} {:6.1f}   {:+7.1f}   {:6.1f}",
                   fit_name_to_column(record->file_name, 40, 44, ambiguous_width),
                   record->current_lufs, headroom, possible_lufs(*record, target_tp_db));
  }
  console::line(rule);
}

void print_gain_table(const std::vector<FileCharacteristics>& records, int ambiguous_width) {
  const std::string rule(73, '-');
  console::line("File Name                              T-LUFS    LUFS    Applied Gain (AG)");
  console::line(rule);
  for (const FileCharacteristics* record : sorted_by_file_name(records))
    console::print("{} {:6.1f}  {:6.1f}        {:+6.2f}",
                   fit_name_to_column(record->file_name, 34, 38, ambiguous_width),
                   record->target_lufs, record->current_lufs, record->required_gain);
  console::line(rule);
}

// Takes a count of samples over all channels, not of frames, and adds up in double so that long
// files lose little precision.
double sum_of_squares_of(const float* samples, std::size_t count) {
  double sum = 0.0;
  for (std::size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return sum;
}

}  // namespace

// Seconds since the system clock's epoch: a time stamp, which can jump when the clock is set.
double wall_clock_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Failures derived from std::exception come back as a WorkerFailure value, so one unreadable file
// does not stop the others. The index is only carried through to the result.
AnalysisOutcome analyze_file_worker(const std::string& file_path, int index,
                                    DcRemoval dc_removal, int parts) {
  static_assert(std::endian::native == std::endian::little,
                "the stream's float samples are the machine's own bytes");
  const double start_time = wall_clock_seconds();
  const std::string file_name = base_name(file_path);
  try {
    // No new FFmpeg work once the user has asked the run to stop.
    interrupt::throw_if_requested();
    SoundReader reader(file_path);
    const SoundInfo info = reader.info();
    // The gain stage at 0 dB, whose factor is exactly 1: the samples as every iteration gains
    // them, before the gain.
    const GainStage without_offsets(std::move(dc_removal), info.channels, 0.0);

    // Each part sums the squares of its own frames; the parts read on threads of their own.
    std::mutex sums_mutex;
    // Totals over all parts, written only under sums_mutex while the parts run.
    double sum_of_squares = 0.0;
    std::int64_t sample_count = 0;
    SoundInStretches sound{info.sample_rate_hz, info.channels, info.frames, {}};
    sound.read_part = [&](const ScanPart& part,
                          const std::function<void(float*, std::int64_t)>& take) {
      std::optional<SoundReader> own;
      // A reader has a single position, so parts on different threads cannot share one. The part
      // starting at frame 0 uses the reader already open; every other part opens the file anew.
      SoundReader& source = part.first_frame == 0 ? reader : own.emplace(file_path);
      source.seek(part.first_frame);
      const auto channels = static_cast<std::size_t>(info.channels);
      std::vector<float> block;
      double part_sum = 0.0;
      std::int64_t part_count = 0;
      for (std::int64_t position = part.first_frame; position < part.last_frame;) {
        const std::int64_t got =
            source.read(block, std::min(kBlockFrames, part.last_frame - position));
        // An early end becomes a failure of the whole file, since a measurement of only some of
        // the frames would pass for a complete one.
        if (got == 0) throw std::runtime_error("The file ended before its header says");
        // Only the part's own frames count in the RMS; the ones around them only feed the scan.
        const auto frame_at = [&](std::int64_t frame) {
          // Turns a frame of the file into an offset within this block, clamped to it. For a block
          // at 1000 with 500 frames, kept_begin 1200 gives 200 and kept_end 5000 gives 500. A
          // block wholly outside the kept range gets two equal offsets and adds nothing.
          return static_cast<std::size_t>(std::clamp<std::int64_t>(frame - position, 0, got));
        };
        const std::size_t own_first = frame_at(part.kept_begin);
        const std::size_t own_last = frame_at(part.kept_end);
        float* samples = block.data();
        // Works in place and must come before both the sum and take(), so that the RMS and the
        // loudness describe the same offset-free samples.
        without_offsets.apply(block, std::span<float>(block), position);
        part_sum += sum_of_squares_of(samples + own_first * channels, (own_last - own_first) * channels);
        part_count += static_cast<std::int64_t>((own_last - own_first) * channels);
        take(block.data(), got);
        position += got;
      }
      // Taken once per part, after its last block, so the threads do not contend while reading.
      const std::lock_guard lock(sums_mutex);
      sum_of_squares += part_sum;
      sample_count += part_count;
    };
    // The lambda refers to locals of this function and the totals are read below without the lock,
    // so every part must have ended when this returns.
    const LoudnessMeasurement measured = measure_sound_in_parts(sound, parts);

    const double rms =
        sample_count > 0 ? std::sqrt(sum_of_squares / static_cast<double>(sample_count)) : 0.0;
    FileCharacteristics record;
    record.index = index;
    record.file_path = file_path;
    record.file_name = file_name;
    record.sample_rate = info.sample_rate_hz;
    record.current_lufs = measured.lufs_value;
    // Digital silence and a file without samples both give minus infinity; an RMS of 0.5 gives
    // about -6.02 dB.
    record.rms_db = rms > 0.0 ? 20.0 * std::log10(rms) : -std::numeric_limits<double>::infinity();
    record.current_true_peak_db = measured.true_peak_db;
    record.loudness_range_lu = measured.loudness_range_lu;
    // The argument was moved into the gain stage, so the record takes it back from there.
    record.dc_removal = without_offsets.removal();
    record.iteration = 0;
    record.start_time = start_time;
    return record;
  } catch (const std::exception& e) {
    return WorkerFailure{index, file_path, file_name, kAnalysisPrefix + std::string(e.what()),
                         false};
  }
}

// Measures before taking the lock, so several files can be analysed at once. Index 0 is
// provisional: analyze_files sets the real one. A second run for the same path replaces the first
// outcome.
void AnalysesAhead::run(const std::string& file_path, const DcRemoval& dc_removal,
                        int parts) {
  AnalysisOutcome outcome = analyze_file_worker(file_path, 0, dc_removal, parts);
  const std::lock_guard lock(mutex_);
  outcomes_.insert_or_assign(file_path, std::move(outcome));
}

// Hands each stored outcome out once and forgets it; with nothing stored for the path the caller
// has to measure the file itself.
std::optional<AnalysisOutcome> AnalysesAhead::take(const std::string& file_path) {
  const std::lock_guard lock(mutex_);
  const auto found = outcomes_.find(file_path);
  if (found == outcomes_.end()) return std::nullopt;
  AnalysisOutcome outcome = std::move(found->second);
  outcomes_.erase(found);
  return outcome;
}

double set_common_target(std::vector<FileCharacteristics>& records, double target_tp_db,
                         int ambiguous_width, const TargetRule& rule) {
  print_headroom_table(records, target_tp_db, ambiguous_width);

  // Aimed a little under the ceiling, where the iterations have to land the highest peak. In
  // balance every track takes the loudest one's gain, so the album's target is the loudest
  // track's loudness under that one gain.
  double loudest = -std::numeric_limits<double>::infinity();
  for (const FileCharacteristics& record : records) loudest = std::max(loudest, record.current_lufs);
  double target_lufs = std::numeric_limits<double>::infinity();
  for (FileCharacteristics& record : records) {
    // Zero for the loudest track and negative for quieter ones. Subtracting it below expresses
    // each track's limit as a loudness of the loudest track, so the minimum finds the track with
    // the least peak headroom.
    record.balance_offset_lu =
        rule.mode == LoudnessMode::balance ? record.current_lufs - loudest : 0.0;
    target_lufs = std::min(target_lufs, possible_lufs(record, target_tp_db - kTruePeakAimDb) -
                                            record.balance_offset_lu);
  }
  // Kept from before the limit is applied, so the message below can tell which of the two decided.
  // The limit can only lower the target: with a ceiling target of -10.5, a limit of -14 takes
  // effect and one of -9 does not.
  const double ceiling_target = target_lufs;
  if (rule.limit_lufs) target_lufs = std::min(target_lufs, *rule.limit_lufs);
  for (FileCharacteristics& record : records) {
    record.target_lufs = target_lufs + record.balance_offset_lu;
    // In balance the track's own loudness cancels out, leaving target_lufs - loudest for each
    // track.
    record.required_gain = record.target_lufs - record.current_lufs;
  }

  console::line("");
  if (rule.mode == LoudnessMode::balance)
    console::print("Album Target LUFS (loudest track): {:.1f} dB, one gain of {:+.2f} dB", target_lufs,
                   target_lufs - loudest);
  else
    console::print("Unified Target LUFS (T-LUFS): {:.1f} dB", target_lufs);
  if (rule.limit_lufs)
    console::line(target_lufs < ceiling_target
                      ? fmt::format("  Set by the loudness target {:.1f} LUFS (the ceiling allows {:.1f})",
                                    *rule.limit_lufs, ceiling_target)
                      : fmt::format("  Set by the true-peak ceiling: the loudness target {:.1f} LUFS "
                                    "would take a true peak over {} dBTP",
                                    *rule.limit_lufs, format_plain(target_tp_db)));
  console::line("");
  print_gain_table(records, ambiguous_width);
  return target_lufs;
}

// Returns nothing when no file could be measured, and throws when the run was interrupted. Files
// that fail are left out of the target and are added to `failures` when it is given.
std::optional<AnalysisResult> analyze_files(const std::vector<std::string>& file_paths, int workers,
                                            double target_tp_db, int ambiguous_width,
                                            const TargetRule& rule,
                                            std::vector<WorkerFailure>* failures,
                                            const std::vector<DcRemoval>& dc_removals,
                                            AnalysesAhead* ahead) {
  console::print("Analyzing audio files with FFmpeg ebur128... (Parallel: {} threads)", workers);
  console::line("");
  progress::begin_stage("STEP2 analysis", file_paths, 1.0);

  std::vector<FileCharacteristics> kept;
  {
    const int cores = cores_per_task(file_paths.size(), workers);
    WorkerPool<AnalysisOutcome> pool(workers);
    for (std::size_t i = 0; i < file_paths.size(); ++i)
      pool.submit(
          [path = file_paths[i], i, cores, ahead,
           removal = i < dc_removals.size() ? dc_removals[i] : DcRemoval{}] {
            if (ahead != nullptr) {
              if (std::optional<AnalysisOutcome> outcome = ahead->take(path)) {
                // Both alternatives of the outcome carry an index, and the stored one is still 0;
                // without this the sort below could not restore the input order.
                std::visit([i](auto& result) { result.index = static_cast<int>(i); }, *outcome);
                return std::move(*outcome);
              }
            }
            return analyze_file_worker(path, static_cast<int>(i), removal, cores);
          },
          work_cost_of(file_paths[i]));
    // Tasks arrive in order of completion. Every path was submitted, in order, so done.task is
    // also the index into file_paths.
    for (std::size_t n = 0; n < file_paths.size(); ++n) {
      Finished<AnalysisOutcome> done = pool.next_completed();
      // Results are still collected after an interruption, but neither printed nor kept.
      if (interrupt::requested()) continue;  // the driver reports the interruption once
      if (!done.result) {
        const std::string& path = file_paths[done.task];
        // An exception that escaped the task is given the form of a worker's own failure, so one
        // path below handles both.
        done.result = WorkerFailure{static_cast<int>(done.task), path, base_name(path),
                                    kAnalysisPrefix + done.failure, false};
      }
      if (auto* record = std::get_if<FileCharacteristics>(&*done.result)) {
        print_file_completed(record->index, file_paths.size(), record->file_name);
        kept.push_back(std::move(*record));
      } else {
        const auto& failure = std::get<WorkerFailure>(*done.result);
        print_file_error(failure.file_path, failure.error);
        if (failures != nullptr) failures->push_back(failure);
      }
    }
  }
  progress::end_stage();
  // Must precede the target calculation: after an interruption `kept` may hold only some of the
  // files, and their target would be wrong for the album.
  interrupt::throw_if_requested();

  // Puts the records back in input order, whichever file finished first.
  std::sort(kept.begin(), kept.end(),
            [](const auto& a, const auto& b) { return a.index < b.index; });
  // With no records the minimum in set_common_target would stay at infinity.
  if (kept.empty()) return std::nullopt;

  console::line("");
  console::line("Calculating target LUFS...");
  console::line("");
  const double target_lufs = set_common_target(kept, target_tp_db, ambiguous_width, rule);
  return AnalysisResult{std::move(kept), target_lufs};
}

std::optional<AnalysisResult> Corvala::analyze_files(const std::vector<std::string>& file_paths,
                                                     int workers) const {
  // The qualified name selects the free function; unqualified, the call would find this member.
  return corvala::analyze_files(file_paths, workers, settings.target_tp_db,
                                settings.ambiguous_width,
                                TargetRule{settings.target_lufs, settings.mode});
}

}  // namespace corvala
