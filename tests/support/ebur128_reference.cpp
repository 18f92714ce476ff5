// GCC 12 warns falsely inside its own <regex> when it inlines deeply (-O2 and up, sanitizers).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <cstdlib>
#include <vector>

#include "support/ebur128_reference.h"

namespace corvala::testing {
namespace {

// ECMAScript's `.` also refuses "\r", and its `\s` is the ASCII white space; the patterns are
// spelled so that `.` refuses only the line feed.
constexpr const char* kSpace = R"([ \t\n\v\f\r])";
// Needs a digit before any decimal point, so "-70.0" and "5." match whole while "-inf" does not
// match at all.
constexpr const char* kNumber = R"(([-+]?\d+\.?\d*))";

// The number must stay capture group 1, because both match helpers read that group; `before` and
// `after` may therefore hold no capturing group of their own.
std::regex pattern(const std::string& before, const std::string& after) {
  return std::regex(before + kNumber + after, std::regex::ECMAScript);
}

double number_of(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// Searches the whole text at once, so white space in a pattern may span line ends. Each match
// overwrites the one before, and no match gives nullopt.
std::optional<double> last_match(const std::string& text, const std::regex& re) {
  std::optional<double> last;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
    last = number_of((*it)[1].str());
  return last;
}

// Goes from the bottom line up and takes the leftmost match of the first line that has one: "Peak:
// -3 dBFS Peak: -1 dBFS" gives -3, where last_match would give -1.
std::optional<double> last_line_match(const std::string& text, const std::regex& re) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    std::smatch match;
    if (std::regex_search(*line, match, re)) return number_of(match[1].str());
  }
  return std::nullopt;
}

}  // namespace

ReferenceReading reference_parse_ebur128(const std::string& text) {
  const std::string s = std::string(kSpace) + "*";
  static const std::regex lufs = pattern("I:" + s, s + "LUFS");
  static const std::regex peak = pattern("Peak:" + s, s + "dBFS");
  static const std::regex true_peak = pattern("True peak:" + s, s + "dBTP");
  static const std::regex tpk = pattern("TPK:" + s, s + "dBFS");
  // Here the number comes before the word, as in "-1.5 dBFS true peak", and both must stand on one
  // line.
  static const std::regex dbfs_peak = pattern("", s + "dBFS[^\\n]*[Pp]eak");

  ReferenceReading reading;
  reading.lufs = last_match(text, lufs);
  if (!reading.lufs) return reading;
  // The order is a priority: a later pattern is tried only when the earlier ones found nothing,
  // even if its match stands further down.
  reading.true_peak = last_line_match(text, peak);
  if (!reading.true_peak) reading.true_peak = last_match(text, true_peak);
  if (!reading.true_peak) reading.true_peak = last_match(text, tpk);
  if (!reading.true_peak) reading.true_peak = last_match(text, dbfs_peak);
  return reading;
}

}  // namespace corvala::testing
