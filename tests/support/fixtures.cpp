#include "support/fixtures.h"

#include "measure/meter.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/sound_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <random>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvala::testing {

ScratchFolder::ScratchFolder() {
  std::random_device seed;
  for (;;) {
    fs::path candidate = fs::temp_directory_path() / fmt::format("corvala_test_{:08x}{:08x}", seed(), seed());
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

std::string ScratchFolder::file(const std::string& name) const { return utf8_of(path_ / path_from_utf8(name)); }

void write_wav(const std::string& path, int sample_rate_hz, int channels, int format,
               const std::vector<Section>& sections, std::vector<double> channel_gains) {
  channel_gains.resize(static_cast<std::size_t>(channels), 1.0);
  std::vector<float> samples;
  for (const Section& section : sections) {
    const auto frames = static_cast<std::int64_t>(std::llround(section.seconds * sample_rate_hz));
    for (std::int64_t i = 0; i < frames; ++i) {
      const double value =
          section.frequency_hz == 0.0
              ? section.amplitude
              : section.amplitude * std::sin(2.0 * std::numbers::pi * section.frequency_hz *
                                             static_cast<double>(i) / sample_rate_hz);
      for (int c = 0; c < channels; ++c)
        samples.push_back(static_cast<float>(value * channel_gains[static_cast<std::size_t>(c)]));
    }
  }
  write_samples(path, sample_rate_hz, channels, format, samples);
}

void write_samples(const std::string& path, int sample_rate_hz, int channels, int format,
                   const std::vector<float>& interleaved) {
  SoundWriter writer(path, format, sample_rate_hz, channels);
  writer.write(interleaved);
  writer.close();
}

std::vector<float> read_samples(const std::string& path) {
  SoundReader reader(path);
  std::vector<float> all, block;
  while (reader.read(block) > 0) all.insert(all.end(), block.begin(), block.end());
  return all;
}

std::string read_file_bytes(const std::string& path) {
  std::ifstream in(path_from_utf8(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path_from_utf8(path), std::ios::binary);
  out << bytes;
}

CapturedConsole::CapturedConsole() { console::redirect(&stream_); }
CapturedConsole::~CapturedConsole() { console::redirect(nullptr); }
std::vector<std::string> CapturedConsole::lines() const { return split_lines(text()); }

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool ends_with_lines(const std::vector<std::string>& lines, const std::vector<std::string>& tail) {
  return lines.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), lines.rbegin());
}

FakeFfmpeg::FakeFfmpeg(const std::string& script_body) {
  const fs::path script = folder_.path() / "ffmpeg";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n" << script_body << "\n";
  }
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const char* path = std::getenv("PATH");
  saved_path_ = path != nullptr ? path : "";
  setenv("PATH", (utf8_of(folder_.path()) + ":" + saved_path_).c_str(), 1);
}

FakeFfmpeg::~FakeFfmpeg() { setenv("PATH", saved_path_.c_str(), 1); }

std::vector<std::string> ProgramRun::lines() const { return split_lines(out); }

ProgramRun run_corvala(const std::vector<std::string>& args, const RunOptions& options) {
  ScratchFolder io;
  const std::string input_file = io.file("stdin.txt");
  const std::string output_file = io.file("stdout.txt");
  write_file_bytes(input_file, options.input);

  // A shell would do, but names with quotes and dashes are exactly what these runs test, so the
  // argument vector goes to the program untouched.
  std::vector<std::string> argv{CORVALA_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);

  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind("PATH=", 0) == 0 && options.only_prefix_on_path) entry = "PATH=" + options.path_prefix;
    else if (entry.rfind("PATH=", 0) == 0 && !options.path_prefix.empty())
      entry = "PATH=" + options.path_prefix + ":" + entry.substr(5);
    if (entry.rfind("TMPDIR=", 0) == 0 && !options.temp_dir.empty()) continue;
    env_storage.push_back(entry);
  }
  if (!options.temp_dir.empty()) env_storage.push_back("TMPDIR=" + options.temp_dir);
  std::vector<char*> env;
  for (auto& entry : env_storage) env.push_back(entry.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!options.working_dir.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  pid_t pid = 0;
  const int started = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) throw std::runtime_error("cannot start corvala");
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.timeout_seconds);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "corvala did not finish in time";
      break;
    }
    usleep(20000);
  }
  ProgramRun run;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = read_file_bytes(output_file);
  return run;
}

Measured measure_with_ffmpeg(const std::string& path) {
  const ProcessOutput scan = run_process(
      {"ffmpeg", "-hide_banner", "-nostats", "-i", fs::absolute(path_from_utf8(path)).string(), "-af",
       "ebur128=peak=true", "-f", "null", "-"},
      120);
  const LoudnessMeasurement m = parse_ebur128_output(decode_utf8_lossy(scan.err));
  return {m.lufs_value, m.true_peak_db};
}

}  // namespace corvala::testing
