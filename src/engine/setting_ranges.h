// The ranges of the settings that the configuration file and the command line both set.
#pragma once

#include <fmt/format.h>

#include <string>

namespace corvala {

// `low_open` leaves the lower bound itself out ("a positive number").
struct SettingRange {
  double low;
  double high;
  bool low_open = false;

  bool contains(double value) const {
    return (low_open ? value > low : value >= low) && value <= high;
  }
  std::string describe() const {
    if (low_open) return fmt::format("above {} and at most {}", low, high);
    return fmt::format("between {} and {}", low, high);
  }
};

// The ceiling stays at or under full scale; a target under -70 LUFS would sit under the meter's
// absolute gate.
inline constexpr SettingRange kCeilingRangeDb{-20.0, 0.0};
inline constexpr SettingRange kTargetRangeLufs{-70.0, 0.0};

}  // namespace corvala
