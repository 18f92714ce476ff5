#include "engine/corvala.h"

#include "engine/config.h"
#include "engine/config_location.h"
#include "measure/ffmpeg.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace corvala {

Corvala::Corvala(bool verbose, const SettingSwitches& switches) {
  const FfmpegCheck ffmpeg = check_ffmpeg_availability();
  if (!ffmpeg.ok)
    throw std::runtime_error(fmt::format(
        "FFmpeg requirement not met: {}\n{}", ffmpeg.reason, ffmpeg_setup_advice()));

  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  settings.max_workers = static_cast<int>(std::min(4u, processors));

  const ConfigSearch config = find_config_file();
  if (config.file) load_config(*config.file, verbose);
  report_config_search(config, verbose);
  apply_switches(switches, settings);
  // The configuration file's worker count is the base of every stage's pool, so it is taken only
  // once the file has been read.
  _original_max_workers = settings.max_workers;
}

void Corvala::load_config(const std::string& path, bool verbose) {
  load_config_file(path, verbose, settings);
}

}  // namespace corvala
