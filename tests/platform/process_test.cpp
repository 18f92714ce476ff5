#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>

namespace corvala {
namespace {

TEST(RunProcess, CapturesBothStreamsWholeWithoutDeadlock) {
  // Far more than a pipe buffer on each stream, interleaved, so a runner reading one stream at a
  // time would block forever.
  const ProcessOutput output = run_process(
      {"sh", "-c", "i=0; while [ $i -lt 2000 ]; do echo out-$i; echo err-$i >&2; i=$((i+1)); done; "
                   "head -c 300000 /dev/zero; exit 3"},
      60);
  EXPECT_EQ(output.exit_code, 3);
  // "out-0\n" ... "out-1999\n" add up to 16890 bytes.
  EXPECT_EQ(output.out.size(), 16890u + 300000u);
  EXPECT_NE(output.out.find("out-1999\n"), std::string::npos);
  EXPECT_NE(output.err.find("err-1999\n"), std::string::npos);
}

TEST(RunProcess, StandardInputIsTheNullDevice) {
  const ProcessOutput output = run_process({"sh", "-c", "cat; echo done"}, 10);
  EXPECT_EQ(output.out, "done\n");
}

TEST(RunProcess, TimeoutKillsAndReapsTheChild) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(run_process({"sleep", "30"}, 0.3), ProcessTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(RunProcess, MissingProgramIsToldApartFromOtherFailures) {
  EXPECT_THROW(run_process({"corvala-no-such-program"}, 5), ProcessNotFound);
  // A folder exists but cannot be executed: a start failure, not "not found".
  try {
    run_process({"/tmp"}, 5);
    FAIL() << "a folder cannot be started";
  } catch (const ProcessNotFound&) {
    FAIL() << "a folder is not a missing program";
  } catch (const std::runtime_error&) {
  }
}

TEST(RunProcess, ArgumentsReachTheChildUnchanged) {
  const ProcessOutput output =
      run_process({"printf", "%s|", "-i", "a b", "x;y", "$(z)", "夜の歌", "\"q\""}, 10);
  EXPECT_EQ(output.out, "-i|a b|x;y|$(z)|夜の歌|\"q\"|");
}

TEST(DecodeUtf8Lossy, ReplacesInvalidSequences) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"plain", "plain"},
      {"\xE5\xA4\x9C", "夜"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE5\xA4", "\xEF\xBF\xBD"},                 // cut short at the end
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},     // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace corvala
