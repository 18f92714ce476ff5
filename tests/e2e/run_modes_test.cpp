// Runs of the built program: its modes, its console lines, the folders and the log it leaves.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "platform/process.h"
#include "support/fixtures.h"

namespace corvala {
namespace {

using testing::RunOptions;
using testing::ScratchFolder;

const char* const kBanner = "Corvala v1.6 (32bit/96kHz Support) - Starting...";

// The closing lines of a run that did not deliver every input.
std::vector<std::string> failed_closing_lines() {
  return {"", "Processing ended with failures: see the lines above", "", "Press Enter to exit..."};
}

using testing::ends_with_lines;

TEST(UsageMode, PrintsTheUsageTextAndCreatesNothing) {
  ScratchFolder work;
  const auto run =
      testing::run_corvala({}, RunOptions().set(&RunOptions::working_dir, utf8_of(work.path())));
  const auto lines = run.lines();
  ASSERT_EQ(lines.size(), 25u);
  EXPECT_EQ(lines[0], kBanner);
  EXPECT_EQ(lines[3], "How to use this program:");
  EXPECT_EQ(lines[6], "Please drag and drop WAV files or folders onto this EXE file.");
  EXPECT_EQ(lines[20], "located in the same directory as your input files.");
  EXPECT_EQ(lines[24], "Press Enter to exit...");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(fs::is_empty(work.path()));
}

TEST(NormalMode, ArgumentsThatAreNoWavFilesLeaveAnEmptyListAndNoLog) {
  ScratchFolder work;
  fs::create_directories(work.path() / "only_sub" / "deeper");
  testing::write_file_bytes(work.file("only_sub/deeper/x.wav"), "RIFF");
  testing::write_file_bytes(work.file("cover.jpg"), "x");
  testing::write_file_bytes(work.file("Take1.wav.bak"), "x");
  const auto run = testing::run_corvala(
      {"only_sub", "cover.jpg", "Take1.wav.bak", "missing.wav"},
      RunOptions().set(&RunOptions::working_dir, utf8_of(work.path())));
  // A named input that is not there, or a file of another kind, is dropped with its line.
  const std::string missing =
      std::make_error_code(std::errc::no_such_file_or_directory).message();
  std::vector<std::string> expected{kBanner, "Folder dropped but no WAV files found: only_sub",
                                    "Warning: Skipping cover.jpg: not a WAV file (its name does not end in .wav)",
                                    "Warning: Skipping Take1.wav.bak: not a WAV file (its name does not end in .wav)",
                                    "Warning: Skipping missing.wav: " + missing,
                                    "Total WAV files to process: 0", "No WAV files to process"};
  for (const auto& line : failed_closing_lines()) expected.push_back(line);
  EXPECT_EQ(run.lines(), expected);
  EXPECT_FALSE(fs::exists(work.path() / "output_unified"));
}

TEST(NormalMode, MissingFfmpegIsReportedAndTheClosingStepsStillRun) {
  ScratchFolder work, empty_path;
  testing::write_wav(work.file("Take1.WAV"), 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                     {{1.0, 0.5}});
  const auto run = testing::run_corvala(
      {"Take1.WAV", "Take1.WAV"}, RunOptions()
                                      .set(&RunOptions::input, "")
                                      .set(&RunOptions::working_dir, utf8_of(work.path()))
                                      .set(&RunOptions::path_prefix, utf8_of(empty_path.path()))
                                      .set(&RunOptions::only_prefix_on_path, true));
  const auto lines = run.lines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[1], "Total WAV files to process: 2");
  EXPECT_EQ(lines[2], "Direct execution error: FFmpeg requirement not met: FFmpeg not installed");
  EXPECT_EQ(lines[3], "Please install FFmpeg with ebur128 filter support.");
  EXPECT_EQ(lines[4].rfind("Log save error: ", 0), 0u) << lines[4];
  EXPECT_TRUE(ends_with_lines(lines, failed_closing_lines()));
  // No output folder exists, so the closed input leaves no exit_error.txt either.
  EXPECT_FALSE(fs::exists(work.path() / "output_unified"));
}

TEST(AlacOnlyMode, FolderChecksWithoutPauseOrLog) {
  ScratchFolder work;
  fs::create_directories(work.path() / "other");
  testing::write_wav(work.file("other/plain.wav"), 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                     {{0.5, 0.5}});
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;
  } cases[] = {
      {{"--alac-only"},
       {kBanner, "ALAC-only mode detected, output dir: output_unified",
        "Output directory not found: output_unified"}},
      {{"x.wav", "--alac-only", "--output-dir", "other"},
       {kBanner, "ALAC-only mode detected, output dir: other",
        "No unified WAV files found for ALAC conversion"}},
      {{"--alac-only", "--output-dir"},
       {kBanner, "ALAC-only mode detected, output dir: output_unified",
        "Output directory not found: output_unified"}},
  };
  for (const Case& c : cases) {
    const auto run = testing::run_corvala(
        c.args, RunOptions().set(&RunOptions::working_dir, utf8_of(work.path())));
    EXPECT_EQ(run.lines(), c.lines);
    EXPECT_EQ(run.exit_code, 1);  // nothing delivered
  }
}

}  // namespace
}  // namespace corvala

namespace corvala {
namespace {

// An ffmpeg that passes the requirement check and fails every measurement, so a run stops right
// after the analysis.
const std::string kFailingScanFfmpeg =
    std::string(testing::kPassesTheChecks) + "stderr no measurement\\n\nexit 1";

TEST(Configuration, TheFirstYamlBesideTheExecutableInCodePointOrderIsLoaded) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string line;
  } cases[] = {
      {{{"b.yaml", "processing: {}\n"}, {"a.yaml", "processing: {}\n"}}, "Config loaded: a.yaml"},
      {{{"a.yaml", "processing: {}\n"}, {"Z.yaml", "processing: {}\n"}}, "Config loaded: Z.yaml"},
      {{{"settings.yml", "processing: {}\n"}}, "No .yaml config file found in script directory: "},
      {{{"a.yaml", "processing: [\n"}}, "Config file YAML error: "},
  };
  testing::FakeFfmpeg fake(kFailingScanFfmpeg);
  for (const Case& c : cases) {
    ScratchFolder program, work;
    const fs::path exe = program.path() / testing::executable_file_name("corvala");
    fs::copy_file(CORVALA_EXE, exe);
    for (const auto& [name, text] : c.files)
      testing::write_file_bytes(utf8_of(program.path() / name), text);
    testing::write_wav(work.file("a.wav"), 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                       {{1.0, 0.5}});

    std::vector<std::string> argv{utf8_of(exe), work.file("a.wav")};
    const ProcessOutput run = run_process(argv, 120);
    const auto lines = testing::split_lines(run.out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2].rfind(c.line, 0), 0u) << lines[2];
    EXPECT_NE(std::find(lines.begin(), lines.end(), "No processable files available."), lines.end())
        << run.out;
  }
}

// The configuration file's worker count sizes every stage's pool; a file with a bad value leaves
// the count of the machine.
TEST(Configuration, MaxWorkersSizesThePoolsOfTheRun) {
  const int machine = static_cast<int>(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
  struct Case {
    std::string yaml;
    int workers;
  } cases[] = {
      {"parallel_processing: {max_workers: 1}\n", 1},
      {"parallel_processing: {max_workers: 7}\n", 7},
      {"processing: {target_tp_db: -6}\nparallel_processing: {max_workers: 65}\n", machine},
  };
  testing::FakeFfmpeg fake(kFailingScanFfmpeg);
  for (const Case& c : cases) {
    ScratchFolder program, work;
    const fs::path exe = program.path() / testing::executable_file_name("corvala");
    fs::copy_file(CORVALA_EXE, exe);
    testing::write_file_bytes(utf8_of(program.path() / "corvala.yaml"), c.yaml);
    testing::write_wav(work.file("a.wav"), 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                       {{1.0, 0.5}});
    const ProcessOutput run = run_process({utf8_of(exe), work.file("a.wav")}, 120);
    const auto lines = testing::split_lines(run.out);
    const std::string threads =
        fmt::format("MEMORY SAFE: Using {} threads for all processing stages", c.workers);
    EXPECT_NE(std::find(lines.begin(), lines.end(), threads), lines.end()) << c.yaml << run.out;
  }
}

}  // namespace
}  // namespace corvala
