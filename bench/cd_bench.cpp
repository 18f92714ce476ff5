// What the CD conversion costs against sox on the same file: CPU time (user + system) of one
// 96 kHz / 24-bit stereo file resampled to 44.1 kHz and dithered to 16 bits, first by the
// program's own path (libsoxr VHQ, TPDF dither, streamed in blocks), then by
// `sox in.wav -b 16 out.wav rate -v 44100 dither`. A ratio at or below 1.0 means no slower.
//
//   cd_bench [minutes] [folder]     (10 minutes in the system's temporary folder by default)
#include <sndfile.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "deliver/cd_format.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sound_file.h"

namespace corvala {
namespace {

constexpr int kRate = 96000;
constexpr int kChannels = 2;

double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Something like music: a few partials that drift apart between the channels, over quiet noise,
// at about -12 dBFS, so neither converter meets a trivially cheap signal.
void write_source(const std::string& path, std::int64_t frames) {
  SoundWriter writer(path, SF_FORMAT_WAV | SF_FORMAT_PCM_24, kRate, kChannels);
  std::mt19937 random(1);
  std::normal_distribution<double> noise(0.0, 0.01);
  std::vector<float> block;
  for (std::int64_t start = 0; start < frames; start += kBlockFrames) {
    const std::int64_t count = std::min<std::int64_t>(kBlockFrames, frames - start);
    block.resize(static_cast<std::size_t>(count * kChannels));
    for (std::int64_t i = 0; i < count; ++i) {
      const double t = static_cast<double>(start + i) / kRate;
      for (int c = 0; c < kChannels; ++c) {
        double value = noise(random);
        for (int k = 1; k <= 5; ++k)
          value += 0.05 / k * std::sin(2.0 * std::numbers::pi * (220.0 + c) * k * t);
        block[static_cast<std::size_t>(i * kChannels + c)] = static_cast<float>(value);
      }
    }
    writer.write(block);
  }
  writer.close();
}

int run(int argc, char** argv) {
  const double minutes = argc > 1 ? std::stod(argv[1]) : 10.0;
  std::optional<TempFolder> temporary;
  fs::path folder;
  if (argc > 2) {
    folder = path_from_utf8(argv[2]);
  } else {
    temporary.emplace("corvala_cd_bench_");
    folder = temporary->path();
  }
  const std::string source = utf8_of(folder / "source_unified.wav");
  const std::string ours = utf8_of(folder / "source_unified_cd.wav");
  const std::string theirs = utf8_of(folder / "sox_cd.wav");

  const auto frames = static_cast<std::int64_t>(minutes * 60.0 * kRate);
  write_source(source, frames);
  console::print("Source: {:.1f} min, {} Hz, 24-bit, {} channels, {:.0f} MB", minutes, kRate,
                 kChannels, static_cast<double>(fs::file_size(path_from_utf8(source))) / 1048576.0);

  const double our_cpu_before = cpu_seconds(RUSAGE_SELF);
  const auto our_start = std::chrono::steady_clock::now();
  const CdFileResult result = convert_file_to_cd(source, "source_unified_cd.wav", ours);
  const double our_wall = seconds_since(our_start);
  const double our_cpu = cpu_seconds(RUSAGE_SELF) - our_cpu_before;
  if (!result.success) {
    console::print("Conversion failed: {}", result.error);
    return 1;
  }

  const double sox_cpu_before = cpu_seconds(RUSAGE_CHILDREN);
  const auto sox_start = std::chrono::steady_clock::now();
  const ProcessOutput sox =
      run_process({"sox", source, "-b", "16", theirs, "rate", "-v", "44100", "dither"}, 3600);
  const double sox_wall = seconds_since(sox_start);
  const double sox_cpu = cpu_seconds(RUSAGE_CHILDREN) - sox_cpu_before;
  if (sox.exit_code != 0) {
    console::print("sox failed: {}", sox.err);
    return 1;
  }

  const SoundInfo ours_info = read_sound_info(ours);
  const SoundInfo theirs_info = read_sound_info(theirs);
  console::print("corvala: {:.2f} s CPU, {:.2f} s wall, {} frames", our_cpu, our_wall,
                 ours_info.frames);
  console::print("sox:     {:.2f} s CPU, {:.2f} s wall, {} frames", sox_cpu, sox_wall,
                 theirs_info.frames);
  console::print("CPU ratio corvala / sox: {:.2f}", our_cpu / sox_cpu);
  return 0;
}

}  // namespace
}  // namespace corvala

int main(int argc, char** argv) { return corvala::run(argc, argv); }
