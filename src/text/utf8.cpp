#include "text/utf8.h"

#include <cstdint>

namespace corvala {
namespace {

bool is_continuation(std::uint8_t byte, std::uint8_t low = 0x80, std::uint8_t high = 0xBF) {
  return byte >= low && byte <= high;
}

}  // namespace

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& offset) {
  const auto byte_at = [&](std::size_t index) { return static_cast<std::uint8_t>(text[index]); };
  const std::uint8_t lead = byte_at(offset++);
  if (lead < 0x80) return lead;

  int trail_count = 0;
  char32_t code_point = 0;
  // The bounds of the first continuation byte rule out overlong forms, surrogates and values
  // above U+10FFFF before they are decoded.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail_count = 1;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail_count = 2;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail_count = 3;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return std::nullopt;  // a continuation byte, C0, C1 or F5..FF: never a lead
  }

  for (int trail = 0; trail < trail_count; ++trail) {
    if (offset >= text.size() || !is_continuation(byte_at(offset), low, high)) return std::nullopt;
    code_point = (code_point << 6) | (byte_at(offset++) & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return code_point;
}

}  // namespace corvala
