// Walking UTF-8 text one code point at a time, the way a console decodes it.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace corvala {

// The code point that starts at `offset` (which must be inside `text`), moving `offset` past it.
// A broken sequence gives nothing and moves past its longest prefix that could have begun a
// valid one (at least one byte): each such piece is one U+FFFD on the screen.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& offset);

}  // namespace corvala
