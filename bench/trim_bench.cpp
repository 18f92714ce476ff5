// What trimming a large file costs: the time of the two passes (trim points, then the copy of the
// kept part) and the peak memory of the process, which must not grow with the file. The source is
// a 96 kHz 24-bit stereo WAV of the given size: 5 s of silence, noise, 5 s of silence.
//
//   trim_bench [megabytes] [folder]     (1024 MB in the system's temporary folder by default)
//
// For the peak of the whole process as the system sees it: /usr/bin/time -v trim_bench 1024
#include "platform/console.h"
#include "platform/files.h"
#include "platform/sound_file.h"
#include "trim/silence_trimmer.h"

#include <sndfile.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace corvala {
namespace {

constexpr int kRate = 96000;
constexpr int kChannels = 2;

long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void write_source(const std::string& path, std::int64_t frames) {
  SoundWriter writer(path, SF_FORMAT_WAV | SF_FORMAT_PCM_24, kRate, kChannels);
  std::mt19937 random(1);
  std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
  const std::int64_t silence = 5 * kRate;
  std::vector<float> block;
  for (std::int64_t done = 0; done < frames;) {
    const std::int64_t count = std::min(kBlockFrames, frames - done);
    block.resize(static_cast<std::size_t>(count * kChannels));
    for (std::int64_t i = 0; i < count; ++i) {
      const bool quiet = done + i < silence || done + i >= frames - silence;
      for (int c = 0; c < kChannels; ++c) block[i * kChannels + c] = quiet ? 0.0f : noise(random);
    }
    writer.write(block.data(), count);
    done += count;
  }
  writer.close();
}

}  // namespace
}  // namespace corvala

int main(int argc, char** argv) {
  using namespace corvala;
  const std::int64_t megabytes = argc > 1 ? std::stoll(argv[1]) : 1024;
  const fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  const std::int64_t frames = megabytes * 1024 * 1024 / (3 * kChannels);
  const std::string source = utf8_of(folder / "trim_bench_source.wav");
  const std::string trimmed = utf8_of(folder / "trim_bench_source_trimmed.wav");

  auto start = std::chrono::steady_clock::now();
  write_source(source, frames);
  console::print("source: {} MB, {:.1f} s of audio, written in {:.1f} s; peak RSS so far {} kB",
                 megabytes, static_cast<double>(frames) / kRate, seconds_since(start),
                 peak_rss_kb());

  start = std::chrono::steady_clock::now();
  const std::optional<TrimInfo> info =
      SilenceTrimmer(-50.0, 0.1, 0.2, 1.0).trim_silence(source, trimmed);
  const double elapsed = seconds_since(start);
  if (info)
    console::print("trimmed in {:.1f} s ({:.0f} MB/s): removed {:.2f} s of {:.2f} s", elapsed,
                   static_cast<double>(megabytes) / elapsed, info->total_removed,
                   info->original_duration);
  console::print("peak RSS after trimming: {} kB", peak_rss_kb());

  std::error_code ignored;
  fs::remove(source, ignored);
  fs::remove(trimmed, ignored);
  return info ? 0 : 1;
}
