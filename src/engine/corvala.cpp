#include "engine/corvala.h"

#include "engine/config.h"
#include "measure/ffmpeg.h"
#include "platform/console.h"
#include "platform/files.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace corvala {

Corvala::Corvala(bool verbose, const SettingSwitches& switches) {
  const FfmpegCheck ffmpeg = check_ffmpeg_availability();
  if (!ffmpeg.ok)
    throw std::runtime_error(fmt::format(
        "FFmpeg requirement not met: {}\nPlease install FFmpeg with ebur128 filter support.",
        ffmpeg.reason));

  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  settings.max_workers = static_cast<int>(std::min(4u, processors));

  const fs::path program_folder = executable_folder();
  std::vector<std::string> candidates = list_folder(utf8_of(program_folder), "*.yaml");
  if (!candidates.empty()) {
    std::sort(candidates.begin(), candidates.end());  // code-point order of UTF-8 text
    load_config(candidates.front(), verbose);
  } else if (verbose) {
    console::print("No .yaml config file found in script directory: {}", utf8_of(program_folder));
  }
  apply_switches(switches, settings);
  // The configuration file's worker count is the base of every stage's pool, so it is taken only
  // once the file has been read.
  _original_max_workers = settings.max_workers;
}

void Corvala::load_config(const std::string& path, bool verbose) {
  load_config_file(path, verbose, settings);
}

}  // namespace corvala
