// Runs of the built program: its modes, its console lines, the folders and the log it leaves.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <system_error>
#include <thread>

#include "platform/process.h"
#include "platform/user_folders.h"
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
  // The advice names what the user of the platform can do (on Windows: keep ffmpeg.exe beside
  // corvala.exe). A run that never made its output folder has no log to save and says nothing
  // about one.
  std::vector<std::string> expected{
      kBanner, "Total WAV files to process: 2",
      "Direct execution error: FFmpeg requirement not met: FFmpeg not installed", ffmpeg_setup_advice()};
  for (const auto& line : failed_closing_lines()) expected.push_back(line);
  EXPECT_EQ(run.lines(), expected);
  EXPECT_EQ(run.exit_code, 1);
  // No output folder exists, so the closed input leaves no exit_error.txt either.
  EXPECT_FALSE(fs::exists(work.path() / "output_unified"));
}

// The output folder cannot be made beside the album: one line says why, and no log is missing.
TEST(NormalMode, AnOutputFolderThatCannotBeMadeIsOneLine) {
  ScratchFolder work;
  struct Case {
    const char* name;
    std::function<bool(const fs::path& album)> prepare;  // false: the case cannot be made here
    std::string reason;
  } cases[] = {
      {"a file in the way",
       [](const fs::path& album) {
         testing::write_file_bytes(utf8_of(album / "output_unified"), "x");
         return true;
       },
       ""},
      {"read-only album folder",
       [](const fs::path& album) {
         fs::permissions(album, fs::perms::owner_read | fs::perms::owner_exec);
         // An administrator writes anyway: then there is nothing to see.
         std::error_code error;
         const bool denied = !fs::create_directory(album / "probe", error) && error;
         fs::remove(album / "probe", error);
         return denied;
       },
       ": the album must be in a folder you can write to (copy it to your Music or Documents "
       "folder, for example)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder album;
    testing::write_wav(album.file("a.wav"), 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {{1.0, 0.5}});
    if (!c.prepare(album.path())) {
      fs::permissions(album.path(), fs::perms::owner_all, fs::perm_options::add);
      continue;
    }
    const auto run = testing::run_corvala({album.file("a.wav")});
    fs::permissions(album.path(), fs::perms::owner_all, fs::perm_options::add);
    const auto lines = run.lines();
    const std::string prefix =
        "Direct execution error: Cannot create the output folder " + album.file("output_unified");
    const auto error_line = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.rfind(prefix, 0) == 0;
    });
    ASSERT_NE(error_line, lines.end()) << run.out;
    if (!c.reason.empty()) {
      EXPECT_EQ(*error_line, prefix + c.reason);
    }
    EXPECT_GT(error_line->size(), prefix.size() + 2);  // a reason follows
    std::vector<std::string> rest(error_line + 1, lines.end());
    EXPECT_EQ(rest, failed_closing_lines()) << run.out;
    EXPECT_EQ(run.exit_code, 1);
  }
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

// The user's configuration folder lies under `root` for the life of the object (each system reads
// its own variable).
class UserConfigRoot {
 public:
  explicit UserConfigRoot(const fs::path& root)
      : xdg_("XDG_CONFIG_HOME", utf8_of(root)), app_data_("APPDATA", utf8_of(root)) {}

 private:
  testing::ScopedVariable xdg_;
  testing::ScopedVariable app_data_;
};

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
  ScratchFolder no_user_config;
  UserConfigRoot user_root(no_user_config.path());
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

// Beside the executable first (corvala.yaml before Explorer's copy of it), then the user's
// configuration folder, named in full; the files passed over are named on the next line.
TEST(Configuration, BesideTheExecutableThenTheUserFolder) {
  struct Case {
    std::vector<std::string> beside, in_user_folder;
    std::string loaded;       // "{user}/": the user folder's full path comes first
    std::string passed_over;  // empty: no such line
  } cases[] = {
      {{"corvala - Copy.yaml", "corvala.yaml"}, {"corvala.yaml"}, "Config loaded: corvala.yaml",
       "Config files not read (only one is used): corvala - Copy.yaml"},
      {{"a.yaml"}, {"corvala.yaml"}, "Config loaded: a.yaml", ""},
      {{}, {"old.yaml", "corvala.yaml"}, "Config loaded: {user}/corvala.yaml",
       "Config files not read (only one is used): old.yaml"},
      {{"settings.yml"}, {"notes.txt"}, "No .yaml config file found in script directory: ", ""},
  };
  testing::FakeFfmpeg fake(kFailingScanFfmpeg);
  for (const Case& c : cases) {
    ScratchFolder program, work, user_root;
    UserConfigRoot root(user_root.path());
    const fs::path user_folder = user_config_folder().value();
    fs::create_directories(user_folder);
    const fs::path exe = program.path() / testing::executable_file_name("corvala");
    fs::copy_file(CORVALA_EXE, exe);
    for (const std::string& name : c.beside)
      testing::write_file_bytes(utf8_of(program.path() / name), "processing: {}\n");
    for (const std::string& name : c.in_user_folder)
      testing::write_file_bytes(utf8_of(user_folder / name), "processing: {}\n");
    testing::write_wav(work.file("a.wav"), 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {{1.0, 0.5}});

    const ProcessOutput run = run_process({utf8_of(exe), work.file("a.wav")}, 120);
    const auto lines = testing::split_lines(run.out);
    ASSERT_GE(lines.size(), 4u) << run.out;
    std::string loaded = c.loaded;
    if (const auto at = loaded.find("{user}/"); at != std::string::npos)
      loaded.replace(at, 7, utf8_of(user_folder / ""));
    EXPECT_EQ(lines[2].rfind(loaded, 0), 0u) << lines[2];
    const bool named = lines[3].rfind("Config files not read", 0) == 0;
    EXPECT_EQ(named ? lines[3] : "", c.passed_over) << run.out;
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
