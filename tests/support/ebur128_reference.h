// The ebur128 text patterns applied literally through std::regex: a slow, plainly correct
// reference that the hand-written scanners of the meter are compared with. ASCII text only
// (its `\s` knows only the ASCII white space).
#pragma once

#include <optional>
#include <string>

namespace corvala::testing {

struct ReferenceReading {
  std::optional<double> lufs;
  std::optional<double> true_peak;  // only looked for when the loudness was found
};

ReferenceReading reference_parse_ebur128(const std::string& text);

}  // namespace corvala::testing
