#include "text/display_width.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/process.h"

namespace corvala {
namespace {

struct Truncation {
  std::string name;
  int max_width;
  int ambiguous_width;
  int name_width;
  std::string result;
  int result_width;
};

TEST(DisplayWidth, WorkedExamples) {
  const std::string long_jp = "春夏秋冬の歌とその他の曲たちのメドレー.wav";  // 19 wide + 4
  const std::string cafe = "Café Crème – Live.wav";  // é, è and the en dash are ambiguous
  const Truncation cases[] = {
      {"Track 01.wav", 30, 1, 12, "Track 01.wav", 12},
      {"01 - A Very Long Title Of A Song (Remastered).wav", 30, 1, 49,
       "01 - A Very Long Title Of A...", 30},
      {long_jp, 30, 1, 42, "春夏秋冬の歌とその他の曲た...", 29},
      {"夜の歌.wav", 30, 1, 10, "夜の歌.wav", 10},
      {cafe, 20, 1, 21, "Café Crème – Live...", 20},
      {cafe, 20, 2, 24, "Café Crème – L...", 20},
  };
  for (const Truncation& c : cases) {
    SCOPED_TRACE(c.name + " / ambiguous " + std::to_string(c.ambiguous_width));
    EXPECT_EQ(get_display_width(c.name, c.ambiguous_width), c.name_width);
    const std::string result = truncate_filename_display(c.name, c.max_width, c.ambiguous_width);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(get_display_width(result, c.ambiguous_width), c.result_width);
  }
}

TEST(DisplayWidth, EachCodePointCountsByItsClassAlone) {
  struct Case {
    const char* what;
    std::string text;
    int narrow;  // with ambiguous width 1
    int wide;    // with ambiguous width 2
  };
  const Case cases[] = {
      {"empty", "", 0, 0},
      {"halfwidth katakana (H)", "ｱｲｳ", 3, 3},
      {"fullwidth Latin (F)", "ＡＢ", 4, 4},
      {"emoji (W)", "😀", 2, 2},
      {"emoji and variation selector (A)", "😀\uFE0F", 3, 4},
      {"letter and combining accent (A)", "e\u0301", 2, 3},
      {"precomposed letter (A)", "é", 1, 2},
      {"zero-width joiner (N)", "a\u200Db", 3, 3},
      {"control character", "a\tb", 3, 3},
      {"degree sign, circled digit (A)", "°①", 2, 4},
      {"Hangul (W)", "한국", 4, 4},
      // A broken sequence counts as the U+FFFD a console shows for it (class A).
      {"invalid UTF-8", "a\xFF\xC3", 3, 5},
      // Each maximal broken piece is one U+FFFD: a cut-off sequence is one piece, a byte that
      // could never continue it (overlong, surrogate, beyond U+10FFFF) starts a new one.
      {"cut-off sequences", "\xE3\x81|\xF0\x9F\x98", 3, 5},
      {"overlong slash", "\xC0\xAF", 2, 4},
      {"encoded surrogate", "\xED\xA0\x80", 3, 6},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", 4, 8},
      // Unassigned code points of the ideograph planes are wide; private use is ambiguous.
      {"unassigned in plane 2 (W)", "\U0002A6E0", 2, 2},
      {"private use (A)", "\uE000", 1, 2},
      {"unassigned outside the wide blocks (N)", "\U000E0080", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(get_display_width(c.text, 1), c.narrow);
    EXPECT_EQ(get_display_width(c.text, 2), c.wide);
  }
}

TEST(DisplayWidth, CutsOnlyWhatDoesNotFit) {
  const std::string thirty(30, 'x');
  EXPECT_EQ(truncate_filename_display(thirty, 30, 1), thirty);  // exactly as wide: unchanged
  EXPECT_EQ(truncate_filename_display(thirty + "y", 30, 1), std::string(27, 'x') + "...");

  // Wide characters cut at an even maximum leave one column free.
  const std::string wide = "漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字";  // 20 wide
  const std::string cut = truncate_filename_display(wide, 30, 1);
  EXPECT_EQ(cut, "漢字漢字漢字漢字漢字漢字漢...");
  EXPECT_EQ(get_display_width(cut, 1), 29);

  // The walk stops at the first character that does not fit, even if narrower ones follow.
  EXPECT_EQ(truncate_filename_display("abcdef漢ghijklmnop", 10, 1), "abcdef...");

  // Ambiguous characters count double: the same name is cut earlier.
  const std::string accented = "Für Elise – °1 ①②③ Ü.wav";
  EXPECT_LT(truncate_filename_display(accented, 24, 2).size(),
            truncate_filename_display(accented, 24, 1).size());

  // A cut never splits a sequence: the result is valid UTF-8 when the name was.
  for (int max_width = 4; max_width < 30; ++max_width) {
    const std::string result =
        truncate_filename_display("ﾃｽﾄé漢😀\uFE0Fe\u0301-mix.wav", max_width, 1);
    EXPECT_EQ(decode_utf8_lossy(result), result);
    EXPECT_LE(get_display_width(result, 1), max_width);
  }
}

TEST(DisplayWidth, FitsNamesToTheirColumn) {
  EXPECT_EQ(fit_name_to_column("夜の歌.wav", 30, 32, 1), "夜の歌.wav" + std::string(22, ' '));
  EXPECT_EQ(fit_name_to_column(std::string(35, 'a'), 30, 32, 1),
            std::string(27, 'a') + "..." + "  ");
  // A column narrower than the name gets no padding, never a negative one.
  EXPECT_EQ(fit_name_to_column("Track 01.wav", 30, 5, 1), "Track 01.wav");
}

}  // namespace
}  // namespace corvala

#include "text/numbers.h"

namespace corvala {
namespace {

TEST(FormatPlain, ShortestTextThatReadsBackWithAPointOrAnExponent) {
  const std::pair<double, const char*> cases[] = {
      {-0.5, "-0.5"}, {-1.0, "-1.0"}, {0.2, "0.2"}, {1e-05, "1e-05"}, {-50.0, "-50.0"}, {0.1, "0.1"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_plain(value), text);
}

}  // namespace
}  // namespace corvala
