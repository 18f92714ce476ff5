// The East Asian Width property of Unicode, as far as console columns need it.
#pragma once

namespace corvala {

enum class EastAsianWidth {
  other,      // N, Na and H: one column
  wide,       // W and F: two columns
  ambiguous,  // A: one or two columns, by the console's font
};

// The class of one code point, from the table generated out of Unicode's EastAsianWidth.txt.
EastAsianWidth east_asian_width(char32_t code_point);

}  // namespace corvala
