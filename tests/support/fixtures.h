// Test helpers: generated WAV fixtures, a scratch folder per test, console capture, a fake ffmpeg
// first on PATH, and a runner for the built program.
#pragma once

#include "platform/files.h"
#include "support/fake_ffmpeg.h"
#include "support/system.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace corvala::testing {

// One stretch of a generated signal: a sine (0 Hz: a constant) at a peak amplitude.
struct Section {
  double seconds = 0.0;
  double amplitude = 0.0;
  double frequency_hz = 440.0;
};

// Writes a WAV file through libsndfile; `format` is SF_FORMAT_* major | subtype. Every channel
// carries the same signal unless `channel_gains` says otherwise.
void write_wav(const std::string& path, int sample_rate_hz, int channels, int format,
               const std::vector<Section>& sections, std::vector<double> channel_gains = {});
// Writes given interleaved samples.
void write_samples(const std::string& path, int sample_rate_hz, int channels, int format,
                   const std::vector<float>& interleaved);
// All samples, interleaved, as 32-bit float.
std::vector<float> read_samples(const std::string& path);

std::string read_file_bytes(const std::string& path);

// The chunks of a RIFF WAV file's bytes that say what its sound is: the "fmt " chunk whole, and
// the data chunk's samples (to the end of the bytes where its size is empty, as in a stream whose
// header went out before its length was known). Empty when there is none.
struct WavSound {
  std::string format;
  std::string samples;
};
WavSound wav_sound_of(const std::string& bytes);
void write_file_bytes(const std::string& path, const std::string& bytes);

// Sends the console to a string for the life of the object.
class CapturedConsole {
 public:
  CapturedConsole();
  ~CapturedConsole();
  std::string text() const { return stream_.str(); }
  std::vector<std::string> lines() const;

 private:
  std::ostringstream stream_;
};

// Runs the built corvala program with `args` and returns its exit status and standard output.
struct RunOptions {
  std::string input = "\n";   // standard input
  std::string working_dir;    // empty: the test's own
  std::string path_prefix;    // put before PATH
  bool only_prefix_on_path = false;  // PATH is the prefix alone (no real ffmpeg)
  std::string temp_dir;       // the system's temporary folder for the run
  double timeout_seconds = 600;
  // When set (only where testing::break_key_available()): standard input stays open after
  // `input`, and the break key is pressed for the user as soon as this says so, given the output
  // so far (which the program flushes when it reads its input).
  std::function<bool(const std::string& output)> press_break_when;
  std::string executable;     // empty: the built program; else a copy of it (with a .yaml beside)

  // RunOptions().set(&RunOptions::input, "y\n\n").set(&RunOptions::temp_dir, folder)
  template <typename Field, typename Value>
  RunOptions& set(Field RunOptions::*field, Value&& value) {
    this->*field = std::forward<Value>(value);
    return *this;
  }
};
struct ProgramRun {
  int exit_code = 0;
  std::string out;      // line ends as "\n", whatever the system writes
  std::string raw_out;  // as written
  std::vector<std::string> lines() const;
};
ProgramRun run_corvala(const std::vector<std::string>& args, const RunOptions& options = {});

// Splits text at "\n", a "\r" before it dropped.
std::vector<std::string> split_lines(const std::string& text);
// The tab-separated columns of a row (loudgain's output).
std::vector<std::string> split_at_tabs(const std::string& row);
// Text with every "\r\n" as "\n".
std::string with_newlines(const std::string& text);
// Whether every line of `text` ends with `line_end` ("\n" or "\r\n").
bool line_ends_are(const std::string& text, std::string_view line_end);
// Whether `lines` end with `tail`.
bool ends_with_lines(const std::vector<std::string>& lines, const std::vector<std::string>& tail);
// Loudness and true peak of a file as the real ffmpeg measures it, to the thousandth its frame
// reports carry.
struct Measured {
  double lufs = 0.0;
  double true_peak_db = 0.0;
};
Measured measure_with_ffmpeg(const std::string& path);

}  // namespace corvala::testing
