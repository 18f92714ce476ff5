// The program as a script runs it: help and version, runs that need nothing on standard input,
// and console text that reaches a redirected output as it is printed.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>

#include "platform/sound_file.h"
#include "support/fixtures.h"
#include "support/pseudo_terminal.h"

namespace corvala {
namespace {

using testing::RunOptions;
using testing::ScratchFolder;

TEST(ScriptRuns, HelpAndVersionAnswerAtOnceAndLeaveNothing) {
  ScratchFolder work;
  const RunOptions quiet =
      RunOptions().set(&RunOptions::input, "").set(&RunOptions::working_dir, utf8_of(work.path()));
  for (const char* help : {"--help", "-h"}) {
    const auto run = testing::run_corvala({help, "album"}, quiet);
    EXPECT_EQ(run.exit_code, 0) << help;
    const auto lines = run.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Usage: corvala [switches] <WAV files and folders ...>");
    for (const char* named : {"--target-lufs=X", "--no-pause", "--cd, --no-cd", "Exit status"})
      EXPECT_NE(run.out.find(named), std::string::npos) << named;
    EXPECT_EQ(run.out.find("Press Enter"), std::string::npos);
  }
  const auto version = testing::run_corvala({"--version"}, quiet);
  EXPECT_EQ(version.exit_code, 0);
  ASSERT_EQ(version.lines().size(), 1u) << version.out;
  EXPECT_TRUE(version.lines()[0].starts_with("corvala 1.")) << version.out;
  EXPECT_TRUE(fs::is_empty(work.path()));
}

TEST(ScriptRuns, CdAndNoPauseRunWithStandardInputClosed) {
  ScratchFolder work;
  fs::create_directories(work.path() / "album");
  testing::write_wav(work.file("album/01 Take.wav"), 48000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24,
                     {{0.5, 0.0}, {5.0, 0.4, 440.0}, {1.5, 0.0}});
  const auto run = testing::run_corvala({"--cd", "--no-pause", work.file("album")},
                                        RunOptions().set(&RunOptions::input, ""));
  EXPECT_EQ(run.exit_code, 0) << run.out;
  const auto lines = run.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Convert to CD format? (y/n): y (--cd)"),
            lines.end())
      << run.out;
  EXPECT_EQ(run.out.find("Press Enter to exit..."), std::string::npos);
  EXPECT_TRUE(testing::ends_with_lines(lines, {"All processing completed", ""})) << run.out;
  const fs::path out = work.path() / "album" / "output_unified";
  EXPECT_EQ(read_sound_info(utf8_of(out / "output_cd44" / "01 Take_unified_cd.wav")).sample_rate_hz,
            44100);
  EXPECT_TRUE(fs::exists(out / "alac" / "01 Take.m4a"));
}

// Redirected to a file, the console used to sit in a block buffer until the run ended. The fake
// ffmpeg copies the file as it stands when the unified file is measured: STEP1's lines are in it.
TEST(ScriptRuns, RedirectedLinesArriveWhileTheRunGoesOn) {
  ScratchFolder work;
  testing::write_wav(work.file("take.wav"), 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                     {{3.0, 0.4, 440.0}});
  testing::FakeFfmpeg fake(std::string(testing::kPassesTheChecks) +
                           "on-arg ipod copy-file console.txt snapshot.txt\nrun-real\n");
  testing::write_file_bytes(work.file("input.txt"), "");
  const std::optional<int> status = testing::run_with_files(
      {CORVALA_EXE, "--no-cd", "--no-pause", work.file("take.wav")},
      path_from_utf8(work.file("input.txt")), path_from_utf8(fake.file("console.txt")), {},
      work.path(), 300);
  ASSERT_TRUE(status.has_value());
  const std::string snapshot = testing::read_file_bytes(fake.file("snapshot.txt"));
  EXPECT_NE(snapshot.find("Total WAV files to process: 1"), std::string::npos) << snapshot;
  EXPECT_NE(snapshot.find("Silence trimming completed: 1 files"), std::string::npos) << snapshot;
  EXPECT_EQ(snapshot.find("Processing Report"), std::string::npos) << snapshot;
}

// Each file's analysis follows its trimming in the same task, while the other file is still
// being trimmed: both analysis scans (the second and third FFmpeg, after the check) start before
// STEP1 has ended, and STEP2 prints their outcome without measuring the files again.
TEST(ScriptRuns, TheAnalysisOfATrimmedFileRunsDuringTrimmingAndOnlyOnce) {
  ScratchFolder work;
  for (const char* name : {"a.wav", "b.wav"})
    testing::write_wav(work.file(name), 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                       {{0.5, 0.0}, {3.0, 0.4, 440.0}, {0.5, 0.0}});
  testing::FakeFfmpeg fake(std::string(testing::kPassesTheChecks) +
                           "log-args {call}.args\n"
                           "on-call 2 copy-file console.txt at-2.txt\n"
                           "on-call 3 copy-file console.txt at-3.txt\n"
                           "run-real\n");
  testing::write_file_bytes(work.file("input.txt"), "");
  const std::optional<int> status = testing::run_with_files(
      {CORVALA_EXE, "--no-cd", "--no-pause", work.file("a.wav"), work.file("b.wav")},
      path_from_utf8(work.file("input.txt")), path_from_utf8(fake.file("console.txt")), {},
      work.path(), 300);
  ASSERT_EQ(status, 0) << testing::read_file_bytes(fake.file("console.txt"));

  int analysis_scans = 0;
  for (int call = 1; call <= fake.calls(); ++call) {
    const std::string args = testing::read_file_bytes(fake.file(std::to_string(call) + ".args"));
    const bool scan = args.find("\nnull\n") != std::string::npos;
    if (scan && args.find("\nipod\n") == std::string::npos) {
      ++analysis_scans;
      EXPECT_TRUE(call == 2 || call == 3) << call << ":\n" << args;
    }
  }
  EXPECT_EQ(analysis_scans, 2);
  for (const char* snapshot : {"at-2.txt", "at-3.txt"}) {
    const std::string console = testing::read_file_bytes(fake.file(snapshot));
    EXPECT_NE(console.find("Silence trimming..."), std::string::npos) << console;
    EXPECT_EQ(console.find("Silence trimming completed"), std::string::npos) << console;
  }
  const std::string console = testing::read_file_bytes(fake.file("console.txt"));
  const auto step2 = console.find("STEP2");
  ASSERT_NE(step2, std::string::npos);
  for (const char* line : {"Completed (1/2): a_trimmed.wav", "Completed (2/2): b_trimmed.wav",
                           "Unified Target LUFS (T-LUFS):"})
    EXPECT_GT(console.find(line), step2) << line << "\n" << console;
}

}  // namespace
}  // namespace corvala

namespace corvala {
namespace {

// On a terminal a status line shows the stage at work and is erased before the next line; it
// never reaches the log. The fake ffmpeg holds the measuring of the unified file until the test
// has seen the line.
TEST(ScriptRuns, StatusLineOnATerminalOnlyAndNeverInTheLog) {
  ScratchFolder work;
  testing::write_wav(work.file("take.wav"), 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                     {{0.2, 0.0}, {3.0, 0.4, 440.0}, {0.5, 0.0}});
  testing::FakeFfmpeg fake(std::string(testing::kPassesTheChecks) +
                           "on-arg ipod wait-file release\nrun-real\n");
  const std::string release = fake.file("release");
  const auto run = testing::run_in_pseudo_terminal(
      {CORVALA_EXE, "--no-cd", "--no-pause", work.file("take.wav")}, 300,
      [&](const std::string& output) {
        if (output.find("\rSTEP2 iteration 1: 0/1 files") != std::string::npos &&
            !fs::exists(release))
          testing::write_file_bytes(release, "");
      });
  if (!run) GTEST_SKIP() << "no pseudo-terminal on this system";
  EXPECT_EQ(run->exit_code, 0) << run->output;
  EXPECT_TRUE(fs::exists(release)) << "the status line never showed:\n" << run->output;
  // Erased with spaces before the next line: no line of text starts with the status.
  EXPECT_NE(run->output.find("% of the audio"), std::string::npos);
  for (const std::string& line : testing::split_lines(run->output))
    EXPECT_FALSE(line.starts_with("STEP2 iteration 1:")) << line;

  const fs::path out = work.path() / "output_unified";
  for (const auto& entry : fs::directory_iterator(out)) {
    if (entry.path().extension() != ".txt") continue;
    EXPECT_EQ(testing::read_file_bytes(utf8_of(entry.path())).find("% of the audio"),
              std::string::npos);
  }
  // Redirected, there is no status at all.
  fs::remove_all(out);
  const auto redirected = testing::run_corvala({"--no-cd", "--no-pause", work.file("take.wav")},
                                               RunOptions().set(&RunOptions::input, ""));
  EXPECT_EQ(redirected.raw_out.find("% of the audio"), std::string::npos);
  EXPECT_EQ(redirected.raw_out.find('\r' + std::string("STEP")), std::string::npos);
}

}  // namespace
}  // namespace corvala
