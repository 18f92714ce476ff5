// Trimming of white space as the user and FFmpeg may write it: any Unicode white space, so a
// full-width space typed with an East Asian input method counts like an ASCII one.
#pragma once

#include <string>
#include <string_view>

namespace corvala {

// `text` (UTF-8) without the white space at both of its ends.
std::string strip_white_space(std::string_view text);

}  // namespace corvala
