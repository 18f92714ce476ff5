/*
 * Finds a code point's width class by binary search in a table of ranges.
 */
#include "text/east_asian_width.h"

#include <algorithm>
#include <iterator>

namespace corvala {
namespace {

// Both ends belong to the range.
struct WidthRange {
  char32_t first;
  char32_t last;
  EastAsianWidth width;
};

// Sorted, non-overlapping; code points outside every range are `other`.
constexpr WidthRange kRanges[] = {
#include "east_asian_width_table.inc"
};

}  // namespace

EastAsianWidth east_asian_width(char32_t code_point) {
  // Only the range before the first one starting past the code point can hold it. With ranges
  // 10-20 and 30-40, 25 finds 30-40, steps back to 10-20 and, lying past 20, is `other`.
  const auto after = std::upper_bound(
      std::begin(kRanges), std::end(kRanges), code_point,
      [](char32_t value, const WidthRange& range) { return value < range.first; });
  if (after == std::begin(kRanges)) return EastAsianWidth::other;
  const WidthRange& range = *std::prev(after);
  return code_point <= range.last ? range.width : EastAsianWidth::other;
}

}  // namespace corvala
