/*
 * Generates sound files for tests, runs the built program and reads back what either left. Signals
 * are computed as interleaved floats and written through one writer; files come back as samples or
 * as plain bytes. A program run keeps its input and output in files of a scratch folder, and its
 * text is returned both as written and with plain line ends, ready for the line helpers. Loudness
 * comes from parsing what an ffmpeg run prints.
 */
#include "support/fixtures.h"

#include "measure/meter.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/sound_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace corvala::testing {

void write_wav(const std::string& path, int sample_rate_hz, int channels, int format,
               const std::vector<Section>& sections, std::vector<double> channel_gains) {
  // Missing gains become 1.0 and surplus ones are dropped, so {0.5} with two channels gives 0.5
  // and 1.0.
  channel_gains.resize(static_cast<std::size_t>(channels), 1.0);
  std::vector<float> samples;
  for (const Section& section : sections) {
    // Rounded to the nearest frame, so 0.5 s at 44100 Hz gives 22050 frames. The index starts
    // again at 0 here, so each sine section begins at phase zero.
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

// The destructor redirects to nullptr, not to an earlier target, so captures must not be nested.
CapturedConsole::CapturedConsole() { console::redirect(&stream_); }
CapturedConsole::~CapturedConsole() { console::redirect(nullptr); }
std::vector<std::string> CapturedConsole::lines() const { return split_lines(text()); }

std::vector<std::string> split_at_tabs(const std::string& row) {
  std::vector<std::string> columns;
  std::size_t start = 0;
  for (std::size_t tab = row.find('\t'); tab != std::string::npos; tab = row.find('\t', start)) {
    columns.push_back(row.substr(start, tab - start));
    start = tab + 1;
  }
  // What follows the last tab is a column too, even when empty: "a\t\tb" gives "a", "" and "b",
  // and an empty row gives one empty column.
  columns.push_back(row.substr(start));
  return columns;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // Only a last line without "\n" gets here, and it keeps a "\r" at its end. Text that ends in
    // "\n" adds no empty line after it.
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    // The test end > start keeps an empty line from looking at the character before it. For
    // "ab\r\n", end is 3 and the length 2.
    const std::size_t length = end > start && text[end - 1] == '\r' ? end - 1 - start : end - start;
    lines.push_back(text.substr(start, length));
    start = end + 1;
  }
  return lines;
}

// A "\r" goes only when "\n" follows directly, so "a\r\r\n" becomes "a\r\n" and a lone "\r" stays.
std::string with_newlines(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) result.push_back(text[i]);
  return result;
}

bool line_ends_are(const std::string& text, std::string_view line_end) {
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    const bool after_cr = at > 0 && text[at - 1] == '\r';
    // Any line_end other than "\r\n" counts as "\n". Text without a "\n" passes, and an
    // unterminated last line is not looked at.
    if (after_cr != (line_end == "\r\n")) return false;
  }
  return true;
}

bool ends_with_lines(const std::vector<std::string>& lines, const std::vector<std::string>& tail) {
  // Compared from the back; the size test must come first, since std::equal would otherwise read
  // past the front of the shorter list.
  return lines.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), lines.rbegin());
}

std::vector<std::string> ProgramRun::lines() const { return split_lines(out); }

ProgramRun run_corvala(const std::vector<std::string>& args, const RunOptions& options) {
  ScratchFolder io;
  const std::string input_file = io.file("stdin.txt");
  const std::string output_file = io.file("stdout.txt");
  write_file_bytes(input_file, options.input);

  // A shell would do, but names with quotes and dashes are exactly what these runs test, so the
  // argument vector goes to the program untouched.
  std::vector<std::string> argv{options.executable.empty() ? CORVALA_EXE : options.executable};
  argv.insert(argv.end(), args.begin(), args.end());
  EnvironmentChanges changes;
  // With only_prefix_on_path an empty prefix still replaces PATH, by an empty one; without it, an
  // empty prefix leaves PATH out of the changes.
  if (options.only_prefix_on_path) {
    changes.emplace_back("PATH", options.path_prefix);
  } else if (!options.path_prefix.empty()) {
    const std::string rest = environment_variable("PATH").value_or("");
    changes.emplace_back("PATH", options.path_prefix + kPathListSeparator + rest);
  }
  if (!options.temp_dir.empty())
    for (const std::string& name : temporary_folder_variables()) changes.emplace_back(name, options.temp_dir);

  // The break-key run takes the input text itself rather than the input file, and its condition
  // reads the output file afresh at each call, so it sees everything written so far.
  const std::optional<int> status =
      options.press_break_when
          ? run_with_break_key(argv, options.input, path_from_utf8(output_file), changes,
                               path_from_utf8(options.working_dir), options.timeout_seconds,
                               [&] { return options.press_break_when(read_file_bytes(output_file)); })
          : run_with_files(argv, path_from_utf8(input_file), path_from_utf8(output_file), changes,
                           path_from_utf8(options.working_dir), options.timeout_seconds);
  // ADD_FAILURE does not leave the function, so a run that timed out still returns its output so
  // far, with exit code -1.
  if (!status) ADD_FAILURE() << "corvala did not finish in time";
  ProgramRun run;
  run.exit_code = status.value_or(-1);
  run.raw_out = read_file_bytes(output_file);
  run.out = with_newlines(run.raw_out);
  return run;
}

Measured measure_with_ffmpeg(const std::string& path) {
  // The meter's own scan, with any cover picture of the file left out.
  const ProcessOutput scan = run_process(
      {"ffmpeg", "-hide_banner", "-nostats", "-i", utf8_of(fs::absolute(path_from_utf8(path))), "-vn",
       "-af",
       "ebur128=peak=true:metadata=1,ametadata=mode=print:file=-", "-f", "null", "-"},
      120);
  // ametadata prints the frame reports to standard output, while ffmpeg logs to standard error, so
  // the parser is given both.
  const LoudnessMeasurement m = parse_loudness_scan(decode_utf8_lossy(scan.out + scan.err));
  return {m.lufs_value, m.true_peak_db};
}

WavSound wav_sound_of(const std::string& bytes) {
  const auto u32 = [&](std::size_t at) {
    std::uint32_t value = 0;
    // RIFF sizes are little-endian, so the highest byte is taken first: 10 01 00 00 in hex gives
    // 0x110.
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  WavSound sound;
  // Skips "RIFF", the file size and "WAVE", 4 bytes each; the first chunk follows.
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::string id = bytes.substr(at, 4);
    const std::uint32_t size = u32(at + 4);
    // The 8 bytes of id and size are kept with the body, so comparing two formats compares their
    // chunk sizes too.
    if (id == "fmt ") sound.format = bytes.substr(at, 8 + size);
    if (id == "data") {
      const bool open_ended = size == 0 || size == 0xFFFFFFFF;
      sound.samples = bytes.substr(at + 8, open_ended ? std::string::npos : size);
      break;
    }
    // Chunks start at even offsets, so an odd size has a pad byte that it does not count: size 5
    // moves on by 8 + 5 + 1 = 14.
    at += 8 + size + (size % 2);
  }
  return sound;
}

}  // namespace corvala::testing
