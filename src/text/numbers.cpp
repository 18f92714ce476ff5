#include "text/numbers.h"

#include <fmt/format.h>

namespace corvala {

std::string format_plain(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";  // 'n': inf and nan
  return text;
}

}  // namespace corvala
