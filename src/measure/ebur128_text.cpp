// Reading the two values out of the text FFmpeg's ebur128 filter prints. A one-hour file gives
// some 36000 progress lines before the summary, so the five patterns are matched by hand-written
// scanners rather than a backtracking regex engine. Each scanner gives exactly the matches the
// regular expression would:
//
//   loudness  I:\s*(N)\s*LUFS             every match in the text, the last one wins
//   peak 1    Peak:\s*(N)\s*dBFS          line by line from the last line; first match in a line
//   peak 2    True peak:\s*(N)\s*dBTP     every match in the text, the last one wins
//   peak 3    TPK:\s*(N)\s*dBFS           as peak 2
//   peak 4    (N)\s*dBFS.*[Pp]eak         as peak 2
//
// with N = [-+]?\d+\.?\d*, `\s` any white space including the line feed (so a whole-text match may
// run over line ends), and `.` any character but the line feed ("\r" included).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "measure/meter.h"

namespace corvala {
namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr const char* kNoLufs = "Could not parse LUFS from FFmpeg output";
constexpr const char* kNoPeak = "Could not parse True Peak from FFmpeg output";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_sign(char c) { return c == '-' || c == '+'; }

// Bytes of the white-space character (Unicode White_Space) that starts at `pos`, 0 for none.
std::size_t space_length(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
  };
  const unsigned c = byte(pos);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2) return byte(pos + 1) == 0x85 || byte(pos + 1) == 0xA0 ? 2 : 0;  // NEL, NBSP
  if (c == 0xE1) return byte(pos + 1) == 0x9A && byte(pos + 2) == 0x80 ? 3 : 0;  // U+1680
  if (c == 0xE2) {
    const unsigned c1 = byte(pos + 1), c2 = byte(pos + 2);
    if (c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) && c2 >= 0x80)
      return 3;                               // U+2000..200A, U+2028/2029, U+202F
    return c1 == 0x81 && c2 == 0x9F ? 3 : 0;  // U+205F
  }
  if (c == 0xE3) return byte(pos + 1) == 0x80 && byte(pos + 2) == 0x80 ? 3 : 0;  // U+3000
  return 0;
}

std::size_t skip_spaces(std::string_view text, std::size_t pos) {
  while (const std::size_t length = space_length(text, pos)) pos += length;
  return pos;
}

std::size_t skip_digits(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  return pos;
}

// End of the number N that starts at `pos`, or npos. Only the longest reading can be followed by
// white space or a unit, so the backtracking of the regex never yields a shorter one.
std::size_t number_end(std::string_view text, std::size_t pos) {
  if (pos < text.size() && is_sign(text[pos])) ++pos;
  if (pos >= text.size() || !is_digit(text[pos])) return npos;
  pos = skip_digits(text, pos);
  if (pos < text.size() && text[pos] == '.') pos = skip_digits(text, pos + 1);
  return pos;
}

double to_double(std::string_view number) {
  if (number.front() == '+') number.remove_prefix(1);
  double value = 0.0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  (void)end;
  if (error == std::errc::result_out_of_range) {
    // Hundreds of digits: the nearest double is infinity, or zero for a long run of zeros first
    // (or a negative exponent, which only the metadata's numbers can have).
    const bool negative = number.front() == '-';
    const std::size_t exponent = number.find_first_of("eE");
    const bool large = exponent != npos ? number.find('-', exponent) == npos
                                        : number.find_first_of("123456789") < number.find('.');
    value = large ? std::numeric_limits<double>::infinity() : 0.0;
    if (negative) value = -value;
  }
  return value;
}

struct Match {
  double value = 0.0;
  std::size_t end = 0;
};

// `label\s*(N)\s*unit` with the label at `pos` in `text`.
std::optional<Match> labelled_at(std::string_view text, std::size_t pos, std::string_view label,
                                 std::string_view unit) {
  const std::size_t start = skip_spaces(text, pos + label.size());
  const std::size_t end = number_end(text, start);
  if (end == npos) return std::nullopt;
  const std::size_t unit_at = skip_spaces(text, end);
  if (text.substr(unit_at, unit.size()) != unit) return std::nullopt;
  return Match{to_double(text.substr(start, end - start)), unit_at + unit.size()};
}

// The last match of `label\s*(N)\s*unit` in the whole text. No match can hold a second label, so
// matches never overlap and the last label that starts a match gives the last match.
std::optional<double> last_labelled(std::string_view text, std::string_view label,
                                    std::string_view unit) {
  for (std::size_t pos = text.rfind(label); pos != npos; pos = text.rfind(label, pos - 1)) {
    if (const auto match = labelled_at(text, pos, label, unit)) return match->value;
    if (pos == 0) break;
  }
  return std::nullopt;
}

// `Peak:\s*(N)\s*dBFS` within single lines, the last line that holds a match winning, and within
// it the first match.
std::optional<double> peak_of_last_peak_line(std::string_view text) {
  constexpr std::string_view kLabel = "Peak:";
  std::size_t pos = text.rfind(kLabel);
  while (pos != npos) {
    const std::size_t newline_before = pos == 0 ? npos : text.rfind('\n', pos - 1);
    const std::size_t line_begin = newline_before == npos ? 0 : newline_before + 1;
    const std::size_t line_end = std::min(text.find('\n', pos), text.size());
    const std::string_view line = text.substr(line_begin, line_end - line_begin);
    for (std::size_t at = line.find(kLabel); at != npos; at = line.find(kLabel, at + 1))
      if (const auto match = labelled_at(line, at, kLabel, "dBFS")) return match->value;
    if (line_begin == 0) break;
    pos = text.rfind(kLabel, line_begin - 1);
  }
  return std::nullopt;
}

// Where the last "Peak" or "peak" of a line starts, for the greedy `.*[Pp]eak`. Asked for
// positions that never go back, so each line is searched once.
class LastPeakOfLine {
 public:
  explicit LastPeakOfLine(std::string_view text) : text_(text) {}

  // The last [Pp]eak that starts at `from` or later on the line of `from`.
  std::optional<std::size_t> at_or_after(std::size_t from) {
    if (!(from >= begin_ && from <= end_)) {
      begin_ = from;
      end_ = std::min(text_.find('\n', from), text_.size());
      last_ = npos;
      const std::string_view rest = text_.substr(from, end_ - from);
      for (std::size_t eak = rest.rfind("eak"); eak != npos && eak > 0;
           eak = rest.rfind("eak", eak - 1)) {
        if (rest[eak - 1] == 'P' || rest[eak - 1] == 'p') {
          last_ = from + eak - 1;
          break;
        }
      }
    }
    if (last_ != npos && last_ >= from) return last_;
    return std::nullopt;
  }

 private:
  std::string_view text_;
  std::size_t begin_ = npos;
  std::size_t end_ = 0;
  std::size_t last_ = npos;
};

// The last match of `(N)\s*dBFS.*[Pp]eak`, found by searching from left to right as the regex
// engine does, each search going on after the end of the previous match.
std::optional<double> last_number_before_dbfs_and_peak(std::string_view text) {
  std::optional<double> last;
  LastPeakOfLine peaks(text);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const bool signed_start =
        is_sign(text[pos]) && pos + 1 < text.size() && is_digit(text[pos + 1]);
    if (!signed_start && !is_digit(text[pos])) {
      ++pos;
      continue;
    }
    const std::size_t end = number_end(text, pos);
    const std::size_t unit_at = skip_spaces(text, end);
    if (text.substr(unit_at, 4) == "dBFS") {
      if (const auto peak = peaks.at_or_after(unit_at + 4)) {
        last = to_double(text.substr(pos, end - pos));
        pos = *peak + 4;
        continue;
      }
    }
    // A start further inside the same run of digits ends its number at the same place, so it
    // fails in the same way: go on after the run.
    pos = skip_digits(text, signed_start ? pos + 1 : pos);
  }
  return last;
}

std::optional<double> true_peak_of(std::string_view text) {
  if (auto value = peak_of_last_peak_line(text)) return value;
  if (auto value = last_labelled(text, "True peak:", "dBTP")) return value;
  if (auto value = last_labelled(text, "TPK:", "dBFS")) return value;
  return last_number_before_dbfs_and_peak(text);
}

// The value of the `{key}={value}` line that starts at `at`, read from the key to the end of its
// line. The number must fill the value (white space after it aside): FFmpeg prints it with "%.3f".
// Anything else reads as NaN.
double metadata_value_at(std::string_view text, std::size_t at, std::string_view key) {
  const std::size_t start = at + key.size();
  std::size_t end = std::min(text.find('\n', start), text.size());
  while (end > start && space_length(text, end - 1) == 1) --end;
  const std::string_view value = text.substr(start, end - start);
  const std::string_view digits = value.substr(!value.empty() && value.front() == '+' ? 1 : 0);
  double number = 0.0;
  const auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (digits.empty() || stop != digits.data() + digits.size() ||
      error == std::errc::invalid_argument)
    return std::numeric_limits<double>::quiet_NaN();
  return error == std::errc::result_out_of_range ? to_double(value) : number;
}

// The values of the last `count` lines of `key`, the last one first.
std::vector<double> last_metadata_values(std::string_view text, std::string_view key,
                                         std::size_t count) {
  std::vector<double> values;
  for (std::size_t at = text.rfind(key); at != npos && values.size() < count;
       at = at == 0 ? npos : text.rfind(key, at - 1))
    values.push_back(metadata_value_at(text, at, key));
  return values;
}

}  // namespace

R128Metadata read_r128_metadata(std::string_view text) {
  R128Metadata metadata;
  const std::vector<double> lufs = last_metadata_values(text, "lavfi.r128.I=", 2);
  if (!lufs.empty()) metadata.lufs = lufs[0];
  if (lufs.size() > 1) metadata.lufs_before_last = lufs[1];
  const std::vector<double> peak = last_metadata_values(text, "lavfi.r128.true_peak=", 1);
  if (!peak.empty()) metadata.true_peak_linear = peak[0];
  return metadata;
}

double finer_true_peak_db(double summary_db, double linear) {
  // Half a unit of the last printed digit either way, and a hair more for the rounding of the
  // conversions themselves.
  constexpr double kHalfTenthDb = 0.05 + 1e-9;
  constexpr double kHalfThousandth = 0.0005 + 1e-12;
  const auto to_linear = [](double db) { return std::pow(10.0, db / 20.0); };
  const auto to_db = [](double amplitude) { return 20.0 * std::log10(amplitude); };
  if (!std::isfinite(summary_db) || !std::isfinite(linear)) return to_db(linear);
  const double low = std::max(linear - kHalfThousandth, to_linear(summary_db - kHalfTenthDb));
  const double high = std::min(linear + kHalfThousandth, to_linear(summary_db + kHalfTenthDb));
  // Readings that cannot both hold come from a text that is not one scan's; a ceiling is only
  // safe with the highest peak either could mean.
  if (low > high) return std::max(summary_db + kHalfTenthDb, to_db(linear + kHalfThousandth));
  return to_db((low + high) / 2.0);
}

LoudnessMeasurement parse_loudness_scan(std::string_view text, bool last_frame_padded) {
  std::optional<double> lufs = last_labelled(text, "I:", "LUFS");
  if (!lufs) throw MeterError(kNoLufs);
  std::optional<double> true_peak = true_peak_of(text);
  const R128Metadata metadata = read_r128_metadata(text);
  const std::optional<double>& frame_lufs =
      last_frame_padded ? metadata.lufs_before_last : metadata.lufs;
  if (frame_lufs) lufs = frame_lufs;
  // Digital silence has a summary peak of -inf, which is no number to the summary's patterns; its
  // frame report still reads 0.000.
  if (metadata.true_peak_linear) {
    const double linear = *metadata.true_peak_linear;
    true_peak = true_peak ? finer_true_peak_db(*true_peak, linear) : 20.0 * std::log10(linear);
  }
  if (!true_peak) throw MeterError(kNoPeak);
  return {*lufs, *true_peak, last_labelled(text, "LRA:", "LU"), {}};
}

LoudnessMeasurement parse_ebur128_output(std::string_view text) {
  const std::optional<double> lufs = last_labelled(text, "I:", "LUFS");
  if (!lufs) throw MeterError(kNoLufs);
  const std::optional<double> true_peak = true_peak_of(text);
  if (!true_peak) throw MeterError(kNoPeak);
  return {*lufs, *true_peak, std::nullopt, {}};
}

}  // namespace corvala
