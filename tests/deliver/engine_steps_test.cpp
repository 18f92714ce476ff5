// The engine's STEP3 and OPTION methods: the once-only guard and the pool sizes drawn from the
// engine's run state.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>

#include "deliver_fixtures.h"
#include "engine/corvala.h"

namespace corvala {
namespace {

using testing::CapturedConsole;
using testing::FakeFfmpeg;
using testing::ScratchFolder;

// The whole line has to match, so the leading spaces of a line such as "  Converted: 2 file(s)"
// count.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class EngineSteps : public ::testing::Test {
 protected:
  // Each file is 0.2 s long, so real encodes stay quick, and all share one album tag, which makes
  // "Night Songs" the folder the steps choose.
  std::vector<SaveResult> make_files(int count, int rate_hz = 44100) {
    std::vector<SaveResult> records;
    for (int i = 0; i < count; ++i) {
      const std::string path = utf8_of(output_ / fmt::format("t{}_unified.wav", i));
      testing::make_unified(path, rate_hz, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 0.2,
                            testing::UnifiedTag{"Night Songs"});
      records.push_back(testing::saved_record(path));
    }
    return records;
  }

  Corvala engine_{false};  // built with the real ffmpeg, before any fake goes on PATH
  ScratchFolder scratch_;
  // Initialised from scratch_, and members are built in declaration order, so it has to stay below
  // scratch_.
  fs::path output_ = scratch_.path() / "output_unified";
  void SetUp() override { fs::create_directory(output_); }
};

TEST_F(EngineSteps, SecondAlacStepOnOneEngineOnlySaysSo) {
  const auto records = make_files(1);
  const FakeFfmpeg fake("exit 1");  // the capability test fails: the step still counts as run
  {
    CapturedConsole console;
    EXPECT_EQ(engine_.perform_final_alac_conversion(records, utf8_of(output_)),
              std::make_optional(std::make_pair(0, 1)));
  }
  // A fresh capture, so the exact comparison below sees the second call's lines without those of
  // the first.
  CapturedConsole console;
  // An empty optional tells a skipped step from one that ran and converted nothing, which gave (0,
  // 1) above.
  EXPECT_EQ(engine_.perform_final_alac_conversion(records, utf8_of(output_)), std::nullopt);
  EXPECT_EQ(console.lines(),
            std::vector<std::string>{
                "[ALAC] ALAC conversion already completed, skipping duplicate execution."});
}

TEST_F(EngineSteps, PoolSizesFollowTheRunState) {
  struct Case {
    int files;
    std::optional<int> dynamic_workers;
    int max_workers;
    int threads;
  };
  const auto records = make_files(6);
  const FakeFfmpeg fake("run-real");  // every encode is read back: only a real one passes
  // The pool is the smallest of the file count, the worker limit and 4, where dynamic_workers, if
  // set, is the limit in place of max_workers. Six files with 3 dynamic and 4 configured workers
  // give 3; six files with no dynamic value and 8 configured stop at 4.
  for (const Case c : {Case{6, 3, 4, 3}, Case{2, 4, 4, 2}, Case{6, std::nullopt, 8, 4},
                       Case{6, std::nullopt, 2, 2}}) {
    engine_.dynamic_workers = c.dynamic_workers;
    engine_.settings.max_workers = c.max_workers;
    const std::vector<SaveResult> some(records.begin(), records.begin() + c.files);
    CapturedConsole console;
    // All four passes convert on the same engine, so the once-only guard belongs to
    // perform_final_alac_conversion and not to this method.
    EXPECT_EQ(engine_.create_album_folders_and_convert_to_alac(some, utf8_of(output_)),
              std::make_pair(c.files, 0))
        << console.text();
    const auto lines = console.lines();
    EXPECT_TRUE(has_line(
        lines, "Converting to ALAC... (Parallel: " + std::to_string(c.threads) + " threads)"))
        << console.text();
    EXPECT_TRUE(has_line(lines, "Album folder: Night Songs")) << console.text();
  }
}

// Two good records and a failed one, with a limit of 4, give 3 threads: the pool is sized before
// failed records are left out, while the converted count is 2.
TEST_F(EngineSteps, CdPoolCountsEveryRecord) {
  auto records = make_files(2, 48000);
  SaveResult failed;
  failed.file_name = "x_trimmed.wav";
  records.push_back(failed);
  engine_.dynamic_workers = 4;
  const testing::FedInput input("y\n");
  CapturedConsole console;
  engine_.convert_to_cd_format(records, utf8_of(output_));
  EXPECT_TRUE(has_line(console.lines(), "Converting to CD format... (Parallel: 3 threads)"))
      << console.text();
  EXPECT_TRUE(has_line(console.lines(), "  Converted: 2 file(s)")) << console.text();
}

}  // namespace
}  // namespace corvala
