#include "measure/ffmpeg.h"

#include "text/white_space.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <string_view>
#include <utility>

#include "platform/files.h"
#include "platform/interrupt.h"

namespace corvala {
namespace {

constexpr double kProbeTimeoutSeconds = 10.0;
constexpr double kAlacTestTimeoutSeconds = 30.0;
// The summary prints one decimal; the frame reports of ebur128's metadata carry the same meter's
// values to three, at the end of every 100 ms frame. ametadata prints them to standard output in
// FFmpeg's buffered writes (`file=-`); printed to the log instead, every line of a report is a
// write of its own to standard error, which cost FFmpeg 0.06 to 0.09 s of system time per five
// minutes of sound. One ametadata prints every key: two that wrote to the same output would mix
// their blocks mid-line.
constexpr const char* kScanFilters = "ebur128=peak=true:metadata=1,ametadata=mode=print:file=-";

// The full path as one UTF-8 argument; a relative name could start with "-" or look like a
// protocol ("concat:...") once FFmpeg sees it.
std::string absolute_argument(const std::string& path) {
  return utf8_of(fs::absolute(path_from_utf8(path)));
}

ProcessOutput run_ffmpeg(std::vector<std::string> arguments, double timeout_seconds) {
  arguments.insert(arguments.begin(), "ffmpeg");
  return run_process(arguments, timeout_seconds);
}

// "\r\n" and a lone "\r" both become "\n", as a text-mode reader would give them.
std::string with_newline_ends(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      result.push_back(text[i]);
      continue;
    }
    result.push_back('\n');
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return result;
}

ProcessOutput as_text(ProcessOutput output) {
  output.out = with_newline_ends(decode_utf8_lossy(output.out));
  output.err = with_newline_ends(decode_utf8_lossy(output.err));
  return output;
}

// A momentary reading as ametadata prints it ("%.3f"); NaN for anything else.
double momentary_value(std::string_view text) {
  double value = std::numeric_limits<double>::quiet_NaN();
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// What a scan prints, without the bulk of its frame reports: an hour of sound gives tens of
// thousands of them, and all that is read of most is the last. Kept: every line of standard error
// that is no frame report, the last two integrated-loudness and the last true-peak reports (just
// before the summary, as the scan printed them), and, where every frame's readings are wanted,
// every short-term reading (without the filter's name before it: the readers look for the keys,
// wherever a line has them). Every momentary reading is kept as its number, as it comes: the
// album's loudness gates them, and a number costs less than its line kept and read again. Other
// readings are dropped. The reports come on standard output (ametadata's `file=-`, written in
// large blocks) or, from an FFmpeg that logs them, on standard error; each stream is cut into
// lines of its own.
class ScanText {
 public:
  explicit ScanText(bool every_frame) : every_frame_(every_frame) {}
  void add_error(std::string_view bytes) { add(error_pending_, bytes, false); }
  void add_output(std::string_view bytes) { add(output_pending_, bytes, true); }
  std::string text() {
    if (!output_pending_.empty()) add_line(std::exchange(output_pending_, {}) + '\n', true);
    flush_latest();
    return kept_ + error_pending_;
  }
  std::vector<double> take_momentary() { return std::move(momentary_); }

 private:
  void add(std::string& pending, std::string_view bytes, bool output) {
    pending.append(bytes);
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
      add_line(std::string_view(pending).substr(start, end + 1 - start), output);
    pending.erase(0, start);
  }
  // Standard output carries nothing but frame reports: the summary is read on standard error only.
  void add_line(std::string_view line, bool output) {
    const std::size_t key = line.find("lavfi.r128.");
    if (key != std::string_view::npos) {
      const std::string_view reading = line.substr(key);
      constexpr std::string_view kMomentary = "lavfi.r128.M=";
      if (reading.starts_with(kMomentary)) {
        momentary_.push_back(momentary_value(reading.substr(kMomentary.size())));
      } else if (reading.starts_with("lavfi.r128.I=")) {
        latest_integrated_[0] = std::move(latest_integrated_[1]);
        latest_integrated_[1] = std::string(reading);
      } else if (reading.starts_with("lavfi.r128.true_peak=")) {
        latest_peak_ = std::string(reading);
      } else if (every_frame_ && reading.starts_with("lavfi.r128.S=")) {
        kept_.append(reading);
      }
      return;
    }
    if (output || line.find("] frame:") != std::string_view::npos) return;
    // The last reports go where the scan printed them: before its summary.
    if (line.find("Summary:") != std::string_view::npos) flush_latest();
    kept_.append(line);
  }
  void flush_latest() {
    for (std::string* line : {&latest_integrated_[0], &latest_integrated_[1], &latest_peak_}) {
      kept_.append(*line);
      line->clear();
    }
  }

  bool every_frame_;
  std::string kept_;
  std::string error_pending_;
  std::string output_pending_;
  std::string latest_integrated_[2];
  std::string latest_peak_;
  std::vector<double> momentary_;
};

// The scan's filters, after silence that completes the sound's last meter frame when it needs it.
std::string padded_filters(const std::string& filters, std::int64_t pad_frames) {
  return pad_frames > 0 ? fmt::format("apad=pad_len={},{}", pad_frames, filters) : filters;
}

// The output of the ALAC encode the ALAC step delivers, in whichever FFmpeg makes it.
std::vector<std::string> with_alac_output(std::vector<std::string> arguments,
                                          const std::string& m4a_path) {
  arguments.insert(arguments.end(),
                   {"-c:a", "alac", "-vn", "-f", "ipod", absolute_argument(m4a_path)});
  return arguments;
}

// A scan whose standard error and output are kept together as ScanText, decoded, in `err`.
ScanOutput run_scan(const std::vector<std::string>& arguments, double timeout_seconds,
                    const InputFeed* feed, FrameReports reports = FrameReports::last) {
  std::vector<std::string> argv{"ffmpeg"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ScanText text(reports == FrameReports::every_frame);
  ScanOutput output{
      run_process(
          argv, timeout_seconds, feed, [&text](std::string_view bytes) { text.add_error(bytes); },
          [&text](std::string_view bytes) { text.add_output(bytes); }),
      {}};
  output.err = decode_utf8_lossy(text.text());
  output.momentary_lufs = text.take_momentary();
  return output;
}

}  // namespace

FfmpegCheck check_ffmpeg_availability() {
  try {
    // An FFmpeg that lists its filters runs: the version probe is asked only to tell a program
    // that does not run from one that cannot list them. Each FFmpeg start costs a tenth of a
    // second of loading its libraries.
    const ProcessOutput filters = run_ffmpeg({"-filters"}, kProbeTimeoutSeconds);
    if (filters.exit_code != 0) {
      if (run_ffmpeg({"-version"}, kProbeTimeoutSeconds).exit_code != 0)
        return {false, "FFmpeg command not found"};
      return {false, "Cannot check FFmpeg filters"};
    }
    if (decode_utf8_lossy(filters.out).find("ebur128") == std::string::npos)
      return {false, "ebur128 filter not available in FFmpeg"};
    return {true, ""};
  } catch (const Interrupted&) {
    throw;  // the user's break is not a fault of FFmpeg
  } catch (const ProcessTimeout&) {
    return {false, "FFmpeg check timeout"};
  } catch (const ProcessNotFound&) {
    return {false, "FFmpeg not installed"};
  } catch (const std::exception& error) {
    return {false, "FFmpeg check error: " + std::string(error.what())};
  }
}

ScanOutput run_loudness_scan(const std::string& wav_path, double timeout_seconds,
                             std::int64_t pad_frames) {
  // -vn: a file scanned in place may carry its cover art, which FFmpeg would otherwise open as a
  // video stream and need an encoder for.
  return run_scan({"-i", absolute_argument(wav_path), "-vn", "-af",
                   padded_filters(kScanFilters, pad_frames), "-f", "null", "-"},
                  timeout_seconds, nullptr);
}

ScanOutput run_loudness_scan_of_stream(const InputFeed& feed, double timeout_seconds,
                                       std::int64_t pad_frames) {
  return run_stream_scan(feed, timeout_seconds, pad_frames, FrameReports::last);
}

ScanOutput run_loudness_scan_and_alac_of_stream(const InputFeed& feed, double timeout_seconds,
                                                std::int64_t pad_frames,
                                                const std::string& m4a_path) {
  // Output options stand before the output they belong to: the filters go to the scan's null
  // output only. -y: the .m4a is a temporary that already exists, and standard input is the sound.
  return run_scan(with_alac_output({"-y", "-f", "wav", "-i", "pipe:0", "-vn", "-af",
                                    padded_filters(kScanFilters, pad_frames), "-f",
                                    "null", "-"},
                                   m4a_path),
                  timeout_seconds, &feed);
}

ScanOutput run_stream_scan(const InputFeed& feed, double timeout_seconds, std::int64_t pad_frames,
                           FrameReports reports) {
  return run_scan({"-f", "wav", "-i", "pipe:0", "-vn", "-af", padded_filters(kScanFilters, pad_frames),
                   "-f", "null", "-"},
                  timeout_seconds, &feed, reports);
}

ProcessOutput run_alac_test_encode(const std::string& wav_path, const std::string& m4a_path) {
  return as_text(run_ffmpeg({"-y", "-v", "error", "-i", absolute_argument(wav_path), "-c:a", "alac",
                             absolute_argument(m4a_path)},
                            kAlacTestTimeoutSeconds));
}

ProcessOutput run_alac_encode(const std::string& source_path, const std::string& target_path,
                              double timeout_seconds) {
  return as_text(run_ffmpeg(
      with_alac_output({"-y", "-v", "error", "-i", absolute_argument(source_path)}, target_path),
      timeout_seconds));
}

ProcessOutput run_alac_encode_of_stream(const InputFeed& feed, const std::string& target_path,
                                        double timeout_seconds) {
  // -y: the target is a temporary that already exists, and standard input is the sound.
  return as_text(run_process(
      with_alac_output({"ffmpeg", "-y", "-v", "error", "-f", "wav", "-i", "pipe:0"}, target_path),
      timeout_seconds, feed));
}

std::string ffmpeg_reason(const std::string& err) {
  std::size_t end = err.size();
  while (end > 0) {
    const std::size_t start = err.find_last_of("\r\n", end - 1);
    const std::size_t first = start == std::string::npos ? 0 : start + 1;
    std::string line = strip_white_space(std::string_view(err).substr(first, end - first));
    if (!line.empty()) return line;
    if (start == std::string::npos) break;
    end = start;
  }
  return {};
}

}  // namespace corvala
