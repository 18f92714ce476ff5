#include "text/white_space.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace corvala {
namespace {

// Whether the character at `offset` is white space; `next` gets where the one after it begins.
bool white_space_at(std::string_view text, std::int32_t offset, std::int32_t& next) {
  UChar32 code_point = 0;
  next = offset;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), next,
          static_cast<std::int32_t>(text.size()), code_point);
  return code_point >= 0 && u_isUWhiteSpace(code_point);
}

}  // namespace

std::string strip_white_space(std::string_view text) {
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  std::int32_t next = 0;
  while (begin < length && white_space_at(text, begin, next)) begin = next;

  // Walk forward, remembering where the last character that is not white space ends.
  std::int32_t end = begin;
  std::int32_t offset = begin;
  while (offset < length) {
    const bool space = white_space_at(text, offset, next);
    offset = next;
    if (!space) end = offset;
  }
  return std::string(
      text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

}  // namespace corvala
