#include "text/display_width.h"

#include <algorithm>
#include <cstddef>

#include "text/east_asian_width.h"
#include "text/utf8.h"

namespace corvala {
namespace {

// Columns of one code point by its East Asian Width class alone: no exception for combining
// marks, joiners or controls, so a table lays out the same way whatever the name holds.
int columns_of(char32_t code_point, int ambiguous_width) {
  switch (east_asian_width(code_point)) {
    case EastAsianWidth::wide:
      return 2;
    case EastAsianWidth::ambiguous:
      return ambiguous_width;
    case EastAsianWidth::other:
      break;
  }
  return 1;
}

// One step of a UTF-8 walk: the code point at `offset`, moving `offset` past it. A broken
// sequence counts as U+FFFD, the character a console shows in its place.
char32_t next_shown_code_point(std::string_view text, std::size_t& offset) {
  return next_code_point(text, offset).value_or(U'\uFFFD');
}

}  // namespace

int get_display_width(std::string_view text, int ambiguous_width) {
  int width = 0;
  for (std::size_t offset = 0; offset < text.size();)
    width += columns_of(next_shown_code_point(text, offset), ambiguous_width);
  return width;
}

std::string truncate_filename_display(std::string_view name, int max_width, int ambiguous_width) {
  if (get_display_width(name, ambiguous_width) <= max_width) return std::string(name);
  const int budget = max_width - 3;  // room left for "..."
  int width = 0;
  std::size_t offset = 0;
  while (offset < name.size()) {
    std::size_t next = offset;
    const int columns = columns_of(next_shown_code_point(name, next), ambiguous_width);
    // The walk stops at the first character that does not fit, never skipping it for a
    // narrower one further on.
    if (width + columns > budget) break;
    width += columns;
    offset = next;
  }
  return std::string(name.substr(0, offset)) + "...";
}

std::string fit_name_to_column(std::string_view name, int max_width, int column,
                               int ambiguous_width) {
  std::string fitted = truncate_filename_display(name, max_width, ambiguous_width);
  const int width = get_display_width(fitted, ambiguous_width);
  fitted.append(static_cast<std::size_t>(std::max(0, column - width)), ' ');
  return fitted;
}

}  // namespace corvala
