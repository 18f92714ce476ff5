// Width of text in console columns, by the East Asian Width property of each code point, so that
// tables stay aligned for Japanese, Chinese and Korean names.
#pragma once

#include <string>
#include <string_view>

namespace corvala {

// Columns of a UTF-8 text: F and W count 2, A counts `ambiguous_width`, everything else 1.
int get_display_width(std::string_view text, int ambiguous_width);

// The name itself when it fits `max_width`, else its longest prefix that fits `max_width` - 3
// followed by "...".
std::string truncate_filename_display(std::string_view name, int max_width, int ambiguous_width);

// `name` cut to `max_width` and padded with spaces to `column` display columns.
std::string fit_name_to_column(std::string_view name, int max_width, int column, int ambiguous_width);

}  // namespace corvala
