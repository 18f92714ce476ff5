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
#include <limits>
#include <optional>

#include "measure/meter.h"

namespace corvala {
namespace {

constexpr std::size_t npos = std::string_view::npos;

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
    // Hundreds of digits: the nearest double is infinity, or zero for a long run of zeros first.
    const bool negative = number.front() == '-';
    const bool large = number.find_first_of("123456789") < number.find('.');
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

}  // namespace

LoudnessMeasurement parse_ebur128_output(std::string_view text) {
  const std::optional<double> lufs = last_labelled(text, "I:", "LUFS");
  if (!lufs) throw MeterError("Could not parse LUFS from FFmpeg output");
  const std::optional<double> true_peak = true_peak_of(text);
  if (!true_peak) throw MeterError("Could not parse True Peak from FFmpeg output");
  return {*lufs, *true_peak};
}

}  // namespace corvala
