#include "text/white_space.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "text/utf8.h"

namespace corvala {
namespace {

// Unicode's White_Space property: a fixed set of 25 code points (PropList.txt), sorted.
constexpr char32_t kWhiteSpace[] = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};
static_assert(std::size(kWhiteSpace) == 25);

// Whether the character at `offset` is white space; `next` gets where the one after it begins.
bool white_space_at(std::string_view text, std::size_t offset, std::size_t& next) {
  next = offset;
  const auto code_point = next_code_point(text, next);
  return code_point &&
         std::binary_search(std::begin(kWhiteSpace), std::end(kWhiteSpace), *code_point);
}

}  // namespace

std::string strip_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t next = 0;
  while (begin < text.size() && white_space_at(text, begin, next)) begin = next;

  // Walk forward, remembering where the last character that is not white space ends.
  std::size_t end = begin;
  std::size_t offset = begin;
  while (offset < text.size()) {
    const bool space = white_space_at(text, offset, next);
    offset = next;
    if (!space) end = offset;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace corvala
