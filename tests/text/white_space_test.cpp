#include "text/white_space.h"

#include <gtest/gtest.h>

#include <string>

namespace corvala {
namespace {

TEST(StripWhiteSpace, TakesEveryUnicodeSpaceFromBothEndsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  Track 01  ", "Track 01"},
      // Ideographic space (typed by East Asian input methods), no-break space, next line.
      {"\u3000夜の歌\u00A0\u0085", "夜の歌"},
      {"\u2028y\u205F", "y"},
      // Spaces inside stay; zero-width space and joiner are not white space.
      {"\tA  B\t", "A  B"},
      {"\u200Bx\u200D", "\u200Bx\u200D"},
      // A broken sequence is kept as it is, never taken for space.
      {" \xC2 ", "\xC2"},
  };
  for (const auto& [text, stripped] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(strip_white_space(text), stripped);
  }
}

}  // namespace
}  // namespace corvala
