/*
 * Checks two decisions made before files are processed: how a set of file sizes is classed for
 * choosing the worker count, and which inputs are dropped because their outputs would collide.
 * Both are pinned by tables of inputs and exact results, including the warnings printed for
 * dropped inputs.
 */
#include "engine/input_mapping.h"
#include "engine/worker_sizing.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

namespace corvala {
namespace {

constexpr std::uint64_t MB = 1048576;

// One file of 200 MB is enough for "very large": with a 1 MB file beside it the average is only
// 100.5 MB. An average of exactly 50 MB is "medium"; 50 MB and two bytes less average one byte
// under it, hence "small".
TEST(WorkerSizing, CategoriesAreReportedAndEveryOneKeepsTheBaseCount) {
  struct Case {
    std::vector<std::optional<std::uint64_t>> sizes;
    const char* category;
  } cases[] = {
      {{250 * MB}, "very large"},
      {{200 * MB, 1 * MB}, "very large"},
      {{200 * MB - 1, 199 * MB}, "large"},
      {{50 * MB, 50 * MB}, "medium"},
      {{50 * MB, 50 * MB - 2}, "small"},
      {{10 * MB, 10 * MB, 10 * MB}, "small"},
      {{std::nullopt, 120 * MB}, "medium"},  // unreadable paths count in the average
  };
  for (const Case& c : cases)
    for (int base = 1; base <= 4; ++base) {
      const auto sizing = size_workers(c.sizes, base);
      ASSERT_TRUE(sizing);
      EXPECT_EQ(sizing->category, c.category);
      EXPECT_EQ(sizing->workers, base) << c.category;
    }
  const auto mixed = size_workers({std::nullopt, 120 * MB}, 4);
  // The unreadable path counts as zero bytes: (0 + 120) / 2 = 60.
  EXPECT_DOUBLE_EQ(mixed->average_mb, 60.0);
  EXPECT_DOUBLE_EQ(mixed->largest_mb, 120.0);
  // No sizes, or sizes that add up to nothing, give no sizing at all.
  EXPECT_FALSE(size_workers({}, 4));
  EXPECT_FALSE(size_workers({0, std::nullopt}, 4));
}

TEST(InputMapping, LaterInputsThatWouldWriteTheSameFilesAreSkipped) {
  testing::ScratchFolder scratch;
  const std::string a = scratch.file("a"), b = scratch.file("b");
  // Only the folders are created, so the inputs are judged by their paths.
  fs::create_directories(path_from_utf8(a));
  fs::create_directories(path_from_utf8(b));
  const std::string out = join_path(a, "output_unified"), trimmed = join_path(a, "trimmed");
  const std::vector<std::string> inputs = {
      join_path(a, "x.wav"), join_path(a, "x.wav"),      // the same file twice
      join_path(b, "x.wav"),                             // one name in two folders
      join_path(a, "Song.wav"), join_path(a, "song.WAV"),  // letter case only
      join_path(a, "y.wav"), join_path(out, "y_unified.wav"),  // y's output would replace an input
      join_path(a, "keep.wav"),
  };
  testing::CapturedConsole console;
  const auto kept = drop_colliding_inputs(inputs, trimmed, out);
  // Of each colliding group the first input stays, except that y.wav gives way to the later
  // y_unified.wav, which its own output would overwrite.
  EXPECT_EQ(kept, (std::vector<std::string>{inputs[0], inputs[3], inputs[6], inputs[7]}));
  EXPECT_EQ(console.lines(), (std::vector<std::string>{
      "Warning: Skipping " + inputs[1] + ": it maps to the same output as " + inputs[0],
      "Warning: Skipping " + inputs[2] + ": it maps to the same output as " + inputs[0],
      "Warning: Skipping " + inputs[4] + ": it maps to the same output as " + inputs[3],
      "Warning: Skipping " + inputs[5] + ": its unified file would replace the input " + inputs[6],
  }));
}

}  // namespace
}  // namespace corvala
