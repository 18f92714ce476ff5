#include "report/progress.h"

#include "platform/sound_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace corvala::progress {
namespace {

struct Stage {
  std::mutex mutex;
  std::string name;
  std::size_t files = 0;
  double audio_seconds = 0.0;  // the stage's files, times their passes
  double read_at_start = 0.0;
};

Stage& stage() {
  static Stage instance;
  return instance;
}

std::atomic<std::size_t> g_files_done{0};

double read_seconds() { return seconds_of_audio_read(); }

}  // namespace

void begin_stage(const std::string& name, const std::vector<std::string>& files, double passes) {
  double seconds = 0.0;
  for (const std::string& file : files) {
    try {
      const SoundInfo info = read_sound_info(file);
      if (info.sample_rate_hz > 0)
        seconds += static_cast<double>(info.frames) / info.sample_rate_hz;
    } catch (const std::exception&) {
      // A file that cannot be read fails in the stage itself; it adds nothing to wait for.
    }
  }
  Stage& s = stage();
  std::lock_guard lock(s.mutex);
  s.name = name;
  s.files = files.size();
  s.audio_seconds = seconds * passes;
  s.read_at_start = read_seconds();
  g_files_done = 0;
}

void file_done() { ++g_files_done; }

void end_stage() {
  Stage& s = stage();
  std::lock_guard lock(s.mutex);
  s.name.clear();
}

std::string status_text() {
  Stage& s = stage();
  std::lock_guard lock(s.mutex);
  if (s.name.empty()) return {};
  const std::size_t done = std::min(g_files_done.load(), s.files);
  // The reads of the stage where it reads the audio itself; where FFmpeg does the reading, the
  // files finished.
  double share = s.files > 0 ? static_cast<double>(done) / static_cast<double>(s.files) : 0.0;
  if (s.audio_seconds > 0.0)
    share = std::max(share, std::min(1.0, (read_seconds() - s.read_at_start) / s.audio_seconds));
  return fmt::format("{}: {}/{} files, {:.0f}% of the audio", s.name, done, s.files, share * 100.0);
}

}  // namespace corvala::progress
