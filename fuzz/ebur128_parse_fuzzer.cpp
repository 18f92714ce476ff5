// Any text FFmpeg could print: the scanners must neither crash nor disagree with the literal
// regular expressions (checked on ASCII texts, where the reference's `\s` is the same); the frame
// metadata, when the text has it, must give the values, and fail only where the summary does.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "measure/meter.h"
#include "support/ebur128_reference.h"

namespace {

bool same_number(double a, double b) {
  // strtod and from_chars may part on subnormals; nothing else may differ.
  return a == b || (std::fabs(a) < 1e-300 && std::fabs(b) < 1e-300);
}

bool same(const std::optional<double>& a, const std::optional<double>& b) {
  return a.has_value() == b.has_value() && (!a || same_number(*a, *b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::optional<double> lufs, true_peak;
  std::string error;
  try {
    const corvala::LoudnessMeasurement m = corvala::parse_ebur128_output(text);
    lufs = m.lufs_value;
    true_peak = m.true_peak_db;
  } catch (const corvala::MeterError& e) {
    error = e.what();
  }

  // The metadata refines the summary and never fails where the summary gives a loudness.
  const corvala::R128Metadata metadata = corvala::read_r128_metadata(text);
  for (const bool padded : {false, true}) {
    std::string scan_error;
    std::optional<double> scan_lufs;
    try {
      scan_lufs = corvala::parse_loudness_scan(text, padded).lufs_value;
    } catch (const corvala::MeterError& e) {
      scan_error = e.what();
    }
    const bool summary_lufs = lufs.has_value() || error != "Could not parse LUFS from FFmpeg output";
    if (summary_lufs == (scan_error == "Could not parse LUFS from FFmpeg output")) std::abort();
    if (lufs && !scan_lufs) std::abort();
    const std::optional<double>& frame_lufs = padded ? metadata.lufs_before_last : metadata.lufs;
    if (scan_lufs && frame_lufs && !same_number(*scan_lufs, *frame_lufs) &&
        !(std::isnan(*scan_lufs) && std::isnan(*frame_lufs)))
      std::abort();
    if (scan_lufs && !frame_lufs && lufs && !same_number(*scan_lufs, *lufs)) std::abort();
  }

  // std::regex recurses per character; keep the reference to texts it can take.
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
  if (!ascii || size > 2048) return 0;
  const auto expected = corvala::testing::reference_parse_ebur128(text);
  if (!expected.lufs) {
    if (error != "Could not parse LUFS from FFmpeg output") std::abort();
  } else if (!expected.true_peak) {
    if (error != "Could not parse True Peak from FFmpeg output") std::abort();
  } else if (!same(lufs, expected.lufs) || !same(true_peak, expected.true_peak)) {
    std::abort();
  }
  return 0;
}
