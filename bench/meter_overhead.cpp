// What the meter adds to FFmpeg's own scan: writing the temporary WAV file and reading the
// ebur128 text. Measured on a generated 10-minute, 96 kHz, stereo, 24-bit track, the largest
// source the program is built for. Also what the frame reports (metadata=1 and ametadata, which
// give the values to the thousandth) cost against the summary alone, in wall time and in FFmpeg's
// own processor time, and times the text scanners on the text of a one-hour file, against
// std::regex applied literally.
//
//   meter_overhead [minutes]     (10 by default)
#include <sndfile.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "measure/ffmpeg.h"
#include "measure/meter.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sound_file.h"
#include "support/ebur128_reference.h"

namespace corvala {
namespace {

constexpr int kRate = 96000;
constexpr int kChannels = 2;

// Processor seconds (user and system) of the children that ended during `work`.
double child_cpu_seconds_of(const std::function<void()>& work) {
  const auto total = [] {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  const double before = total();
  work();
  return total() - before;
}

double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The fastest of `rounds` runs: the figure least disturbed by the rest of the machine.
double best_of(int rounds, const std::function<void()>& work) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) best = std::min(best, seconds_of(work));
  return best;
}

// Something like music: a few partials under a slow swell, with noise, around -14 LUFS.
void generate_track(const std::string& path, double minutes) {
  SoundWriter writer(path, SF_FORMAT_WAV | SF_FORMAT_PCM_24, kRate, kChannels);
  std::mt19937 generator(7);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  const auto frames = static_cast<std::int64_t>(minutes * 60 * kRate);
  std::vector<float> block;
  for (std::int64_t first = 0; first < frames; first += kBlockFrames) {
    const std::int64_t count = std::min(kBlockFrames, frames - first);
    block.resize(static_cast<std::size_t>(count * kChannels));
    for (std::int64_t i = 0; i < count; ++i) {
      const double t = static_cast<double>(first + i) / kRate;
      const double swell = 0.6 + 0.4 * std::sin(2 * std::numbers::pi * 0.05 * t);
      const double tone = 0.25 * std::sin(2 * std::numbers::pi * 220 * t) +
                          0.15 * std::sin(2 * std::numbers::pi * 330 * t) +
                          0.08 * std::sin(2 * std::numbers::pi * 1760 * t);
      for (int c = 0; c < kChannels; ++c)
        block[static_cast<std::size_t>(i * kChannels + c)] =
            static_cast<float>(swell * tone * (c == 0 ? 1.0 : 0.9)) + noise(generator);
    }
    writer.write(block);
  }
  writer.close();
}

// The meter's input as the analysis stage gives it: the source streamed as 32-bit float.
MeterInput streamed_from(const std::string& path) {
  MeterInput input{kRate, kChannels, MeterEncoding::float32, {}};
  input.write_sound = [path](SoundWriter& writer) {
    SoundReader reader(path);
    std::vector<float> block;
    while (reader.read(block) > 0) writer.write(block);
  };
  return input;
}

void write_temporary(const std::string& source, const fs::path& target) {
  SoundWriter writer(utf8_of(target), SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, kChannels);
  streamed_from(source).write_sound(writer);
  writer.close();
}

// The text of a longer file: the frame reports repeated `times` times, then the summary.
std::string longer_text(const std::string& text, int times) {
  const std::size_t summary = text.rfind("Summary:");
  const std::size_t first = text.find("[Parsed_ametadata");
  const std::size_t cut = text.rfind('\n', summary) + 1;
  const std::string progress = text.substr(first, cut - first);
  std::string result = text.substr(0, first);
  for (int i = 0; i < times; ++i) result += progress;
  return result + text.substr(cut);
}

// The same text with every peak printed as -inf, so that the last pattern must read it all.
std::string without_peaks(std::string text) {
  for (std::size_t at = text.find("Peak:"); at != std::string::npos;
       at = text.find("Peak:", at + 1))
    text.replace(at, 5, "Peek:");
  for (std::size_t at = text.find("TPK:"); at != std::string::npos; at = text.find("TPK:", at + 1))
    text.replace(at, 4, "TPQ:");
  return text;
}

void time_parsers(const std::string& name, const std::string& text) {
  const double hand = best_of(5, [&] {
    try {
      (void)parse_loudness_scan(text);
    } catch (const MeterError&) {
    }
  });
  const double regex = best_of(1, [&] { (void)testing::reference_parse_ebur128(text); });
  console::print("  {:<34} {:>8.2f} MB {:>10.1f} us {:>11.1f} ms", name, text.size() / 1e6,
                 hand * 1e6, regex * 1e3);
}

int run(double minutes) {
  const TempFolder folder("corvala_bench_");
  const std::string source = utf8_of(folder.path() / "track.wav");
  console::print("Generating {:.0f} min, {} Hz, {} channels, PCM_24 ...", minutes, kRate,
                 kChannels);
  const double generated = seconds_of([&] { generate_track(source, minutes); });
  console::print("  {:.1f} s, {:.0f} MB", generated,
                 fs::file_size(folder.path() / "track.wav") / 1e6);

  // FFmpeg's own work, on the source and on the meter's 32-bit float copy. Each figure is the best
  // of a few rounds, as the machine may be busy with other work.
  constexpr int kRounds = 3;
  ProcessOutput scan;
  const double scan_source = best_of(kRounds, [&] { scan = run_loudness_scan(source, 3600); });
  const TempFile temporary(".wav");
  const double write = best_of(kRounds, [&] { write_temporary(source, temporary.path()); });
  // The summary alone, as the scan was before the frame reports, against the scan as it is now.
  const std::vector<std::string> summary_only{"ffmpeg", "-i", utf8_of(temporary.path()), "-af",
                                              "ebur128=peak=true", "-f", "null", "-"};
  double cpu_summary = 1e300, cpu_frames = 1e300;
  ProcessOutput summary_scan;
  const double scan_summary = best_of(kRounds, [&] {
    cpu_summary = std::min(cpu_summary, child_cpu_seconds_of(
                                            [&] { summary_scan = run_process(summary_only, 3600); }));
  });
  const double scan_temporary = best_of(kRounds, [&] {
    cpu_frames = std::min(cpu_frames, child_cpu_seconds_of([&] {
                            scan = run_loudness_scan(utf8_of(temporary.path()), 3600);
                          }));
  });
  const double parse = best_of(5, [&] { (void)parse_loudness_scan(scan.err); });
  const double meter = best_of(
      kRounds, [&] { (void)calculate_lufs_and_true_peak_ffmpeg(streamed_from(source), 3600); });
  const LoudnessMeasurement m = parse_loudness_scan(scan.err);
  const LoudnessMeasurement summary = parse_ebur128_output(summary_scan.err);

  console::print("");
  console::print("Measured {:.3f} LUFS, {:.3f} dBTP (summary: {:.1f}, {:.1f}); text {} lines, "
                 "{:.2f} MB (summary alone: {:.2f} MB)",
                 m.lufs_value, m.true_peak_db, summary.lufs_value, summary.true_peak_db,
                 std::count(scan.err.begin(), scan.err.end(), '\n'), scan.err.size() / 1e6,
                 summary_scan.err.size() / 1e6);
  console::print("  FFmpeg scan of the source (PCM_24)     {:>9.3f} s", scan_source);
  console::print("  scan of the float copy, summary alone  {:>9.3f} s  ({:.3f} s of FFmpeg's CPU)",
                 scan_summary, cpu_summary);
  console::print("  scan of the float copy, frame reports  {:>9.3f} s  ({:.3f} s of FFmpeg's CPU)",
                 scan_temporary, cpu_frames);
  console::print("  cost of the frame reports              {:>+8.1f} % wall, {:+.1f} % CPU",
                 100 * (scan_temporary / scan_summary - 1), 100 * (cpu_frames / cpu_summary - 1));
  console::print("  writing the temporary file             {:>9.3f} s  ({:.1f} % of the scan)",
                 write, 100 * write / scan_temporary);
  console::print("  parsing the text                       {:>9.1f} us ({:.5f} % of the scan)",
                 parse * 1e6, 100 * parse / scan_temporary);
  console::print("  the meter, end to end                  {:>9.3f} s  ({:.2f} x the source scan)",
                 meter, meter / scan_source);

  console::print("");
  console::print("  {:<34} {:>11} {:>13} {:>14}", "text", "size", "scanners", "std::regex");
  time_parsers("this file", scan.err);
  const int hour = static_cast<int>(std::lround(60 / minutes));
  const std::string hour_text = longer_text(scan.err, hour);
  time_parsers("one hour", hour_text);
  time_parsers("one hour, every peak -inf", without_peaks(hour_text));
  return 0;
}

}  // namespace
}  // namespace corvala

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::stod(argv[1]) : 10.0;
  return corvala::run(minutes);
}
