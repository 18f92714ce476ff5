/*
 * Runs load_config_file on YAML texts written to a scratch corvala.yaml and compares the resulting
 * settings and console lines with what is expected. The tests go through load(), which starts from
 * default settings, so a result equal to EngineSettings{} means that the file changed nothing. One
 * table holds faults that must leave the settings untouched, and a pair of documents holds the two
 * ends of the accepted ranges. Only the missing-file case calls load_config_file directly, since
 * there is no file to write first.
 */
#include "engine/config.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

namespace corvala {
namespace {

using testing::CapturedConsole;
using testing::ScratchFolder;

// Both results of one load, held by value so that they outlive the scratch folder and the console
// capture.
struct Loaded {
  EngineSettings settings;
  std::vector<std::string> lines;
};

// With verbose on, a good file prints its success line, which several tests rely on to tell that
// the file was accepted. Pass false to check that nothing is printed.
Loaded load(const std::string& yaml, bool verbose = true) {
  ScratchFolder folder;
  // The name matters: the success line shows it without its folder, as "Config loaded:
  // corvala.yaml".
  const std::string path = folder.file("corvala.yaml");
  testing::write_file_bytes(path, yaml);
  Loaded loaded;
  // The capture has to be in place before load_config_file prints, and its lines are taken while
  // it is still in scope.
  CapturedConsole console;
  load_config_file(path, verbose, loaded.settings);
  loaded.lines = console.lines();
  return loaded;
}

// Four sections set six values, while silence_trimming is absent from the file and still gets its
// default.
TEST(ConfigFile, AppliesSectionsAndFillsTheDefaultsOfSectionsItReached) {
  const Loaded l = load(
      "version: 1\nprocessing:\n  target_tp_db: -1.0\n  max_iterations: 5\n"
      "file_handling:\n  ambiguous_width: 2\n  min_valid_file_size: 2000\n"
      "ffmpeg:\n  alac_conversion_timeout: 300\nparallel_processing:\n  max_workers: 8\n");
  EXPECT_EQ(l.lines, std::vector<std::string>{"Config loaded: corvala.yaml"});
  EXPECT_EQ(l.settings.target_tp_db, -1.0);
  EXPECT_EQ(l.settings.max_iterations, 5);
  EXPECT_EQ(l.settings.ambiguous_width, 2);
  EXPECT_EQ(l.settings.MIN_VALID_FILE_SIZE, 2000);
  EXPECT_EQ(l.settings.alac_timeout, 300.0);
  EXPECT_EQ(l.settings.max_workers, 8);
  // Here silence_min_duration is an optional, so comparing it with a plain number also fails when
  // it is empty. The check therefore shows that the load filled it in. The same goes for
  // alac_timeout above.
  EXPECT_EQ(l.settings.silence_min_duration, 0.05);  // section missing but reached
}

// The filled-in defaults do not depend on where the file stops: with processing alone, both
// silence_trimming and ffmpeg still get theirs.
TEST(ConfigFile, OnlyAProcessingSection) {
  const Loaded l = load("processing:\n  target_tp_db: -1.0\n");
  EXPECT_EQ(l.settings.target_tp_db, -1.0);
  EXPECT_EQ(l.settings.silence_min_duration, 0.05);
  EXPECT_EQ(l.settings.alac_timeout, 120.0);
}

// The commented corvala.yaml that gets installed with the program: copied into place as it
// stands, it loads and every setting a stage reads keeps the value it has without a file.
TEST(ConfigFile, TheInstalledExampleChangesNothing) {
  // CORVALA_TEST_SOURCE_DIR has to be a string literal, because it is joined with the literal
  // after it when compiling. The example is read from the doc folder beside the test folder.
  const Loaded l = load(testing::read_file_bytes(CORVALA_TEST_SOURCE_DIR "/../doc/corvala.yaml"));
  EXPECT_EQ(l.lines, std::vector<std::string>{"Config loaded: corvala.yaml"});
  // The baseline is compared field by field, not as a whole, because the file may fill an optional
  // that the defaults leave empty.
  const EngineSettings none;
  EXPECT_EQ(l.settings.target_tp_db, none.target_tp_db);
  EXPECT_EQ(l.settings.max_iterations, none.max_iterations);
  EXPECT_EQ(l.settings.ambiguous_width, none.ambiguous_width);
  EXPECT_EQ(l.settings.max_workers, none.max_workers);
  EXPECT_EQ(l.settings.MIN_VALID_FILE_SIZE, none.MIN_VALID_FILE_SIZE);
  // An empty optional passes and so does one holding 0.1; another value fails. This 0.1 is not the
  // 0.05 filled in when the silence_trimming section is absent, so the example cannot simply drop
  // that section.
  EXPECT_EQ(l.settings.silence_min_duration.value_or(0.1), 0.1);
  EXPECT_EQ(l.settings.alac_timeout.value_or(120.0), 120.0);
}

// A file is applied whole or not at all: whatever the fault and wherever it stands, every
// setting keeps its value from before the file.
TEST(ConfigFile, AnyFaultLeavesEverySettingAsItWas) {
  // Each entry pairs a document with the one line it must produce. YAML that cannot be parsed
  // gives "YAML error"; a wrong shape, type or range gives "loading error".
  struct Case {
    const char* yaml;
    const char* line;  // the whole line, or its start when it ends in ": "
  } cases[] = {
      // A section with no entries is null, not a map.
      {"processing:\n  target_tp_db: -2.0\nfile_handling:\n", "Config file loading error: "},
      {"processing: [1, 2\n", "Config file YAML error: "},
      // Quoted values that never close: yaml-cpp alone reads them as values.
      {"processing:\n  target_tp_db: \"0.5\n", "Config file YAML error: "},
      {"processing:\n  target_tp_db: -2.0\nfile_handling:\n  ambiguous_width: '2\n",
       "Config file YAML error: "},
      {"processing:\n  target_tp_db: \"-2.0\n  max_iterations: 3\n", "Config file YAML error: "},
      {"", "Config file loading error: "},
      {"- a\n- b\n", "Config file loading error: "},
      {"processing:\n  target_tp_db: loud\n",
       "Config file loading error: 'target_tp_db' must be a finite number - using defaults"},
      {"processing:\n  target_tp_db: .inf\n", "Config file loading error: "},
      {"processing:\n  target_tp_db: -1.5\n  max_iterations: 2.5\n",
       "Config file loading error: 'max_iterations' must be a whole number - using defaults"},
      // A bad value after good ones, in a later section: the good ones are not kept either.
      {"processing:\n  target_tp_db: -6\nparallel_processing:\n  max_workers: -1\n",
       "Config file loading error: 'max_workers' must be between 1 and 64 (found -1) - using "
       "defaults"},
      {"file_handling:\n  ambiguous_width: 2\nsilence_trimming:\n  min_silence_duration: 0.2\n"
       "ffmpeg:\n  alac_conversion_timeout: 0\n",
       "Config file loading error: 'alac_conversion_timeout' must be above 0 and at most 86400 "
       "(found 0) - "
       "using defaults"},
      // Out of range.
      {"processing:\n  target_tp_db: +6\n",
       "Config file loading error: 'target_tp_db' must be between -20 and 0 (found 6) - using "
       "defaults"},
      {"processing:\n  target_tp_db: 1e308\n", "Config file loading error: 'target_tp_db' must be "},
      {"processing:\n  target_tp_db: -20.5\n", "Config file loading error: 'target_tp_db' must be "},
      {"processing:\n  max_iterations: -1\n", "Config file loading error: 'max_iterations' must be "},
      {"processing:\n  max_iterations: 1e308\n",
       "Config file loading error: 'max_iterations' must be between 0 and 100 (found 1e+308) - "
       "using defaults"},
      {"processing:\n  tp_convergence_margin: -0.1\n", "Config file loading error: "},
      {"file_handling:\n  ambiguous_width: 3\n", "Config file loading error: 'ambiguous_width' "},
      {"file_handling:\n  min_valid_file_size: 1e12\n", "Config file loading error: "},
      {"silence_trimming:\n  min_silence_duration: 10.5\n", "Config file loading error: "},
      {"silence_trimming:\n  hop_overlap: 1.5\n", "Config file loading error: "},
      {"silence_trimming:\n  frame_length: 0\n", "Config file loading error: "},
      {"ffmpeg:\n  alac_conversion_timeout: 1e10\n",
       "Config file loading error: 'alac_conversion_timeout' must be above 0 and at most 86400 "
       "(found 10000000000) - using defaults"},
      {"ffmpeg:\n  true_peak_timeout: -5\n", "Config file loading error: "},
      {"mp3tag_automation:\n  vbs_sleep: -1\n", "Config file loading error: "},
      {"parallel_processing:\n  max_workers: 0\n", "Config file loading error: "},
      {"parallel_processing:\n  max_workers: 65\n", "Config file loading error: 'max_workers' "},
  };
  for (const Case& c : cases) {
    const Loaded l = load(c.yaml);
    // Stops the test before lines[0] would index an empty vector. It also pins that a fault yields
    // one line, with no success line beside it.
    ASSERT_EQ(l.lines.size(), 1u) << c.yaml;
    const std::string line = c.line;
    // A text that does not end in " - using defaults" is only the start of the line, which covers
    // entries such as "'ambiguous_width' " as well as those ending in ": ". Searching with rfind
    // from position 0 can match only at the very start, so it works as a starts-with test.
    if (line.ends_with(": ") || !line.ends_with(" - using defaults"))
      EXPECT_EQ(l.lines[0].rfind(line, 0), 0u) << l.lines[0];
    else
      EXPECT_EQ(l.lines[0], line);
    EXPECT_TRUE(l.lines[0].ends_with(" - using defaults")) << l.lines[0];
    // The load began with defaults, so equality means that good values read before the fault were
    // dropped too: target_tp_db -6 must not survive a later max_workers of -1.
    EXPECT_EQ(l.settings, EngineSettings{}) << c.yaml;
  }
}

// The first document holds the lower ends and the second the upper ends. Where the range is "above
// 0", zero itself is refused, so frame_length and the ffmpeg timeouts use 0.001 instead. A range
// changed in the loader needs its new ends here and its refused neighbours in the fault table.
TEST(ConfigFile, TheBoundsOfEveryRangeAreAccepted) {
  for (const char* yaml :
       {"processing: {target_tp_db: -20, max_iterations: 0, tp_convergence_margin: 0}\n"
        "file_handling: {min_valid_file_size: 0, ambiguous_width: 1}\n"
        "silence_trimming: {threshold_db: -120, min_silence_duration: 0, head_keep_duration: 0,"
        " tail_keep_duration: 0, frame_length: 0.001, hop_overlap: 0}\n"
        "ffmpeg: {check_timeout: 0.001, true_peak_timeout: 0.001, alac_conversion_timeout: 0.001}\n"
        "mp3tag_automation: {startup_wait: 0, vbs_sleep: 0, save_wait: 0}\n"
        "parallel_processing: {max_workers: 1}\n",
        "processing: {target_tp_db: 0, max_iterations: 100, tp_convergence_margin: 1}\n"
        "file_handling: {min_valid_file_size: 104857600, ambiguous_width: 2}\n"
        "silence_trimming: {threshold_db: 0, min_silence_duration: 10, head_keep_duration: 60,"
        " tail_keep_duration: 60, frame_length: 10, hop_overlap: 1}\n"
        "ffmpeg: {check_timeout: 86400, true_peak_timeout: 86400, alac_conversion_timeout: 86400}\n"
        "mp3tag_automation: {startup_wait: 86400, vbs_sleep: 86400000, save_wait: 86400000}\n"
        "parallel_processing: {max_workers: 64}\n"}) {
    const Loaded l = load(yaml);
    // A single refused value would replace this line with an error, so one comparison answers for
    // all the keys in the document.
    EXPECT_EQ(l.lines, std::vector<std::string>{"Config loaded: corvala.yaml"}) << yaml;
  }
}

// Quiet mode silences success but not a missing file, which is reported with its whole path.
TEST(ConfigFile, MissingFileAndQuietMode) {
  EngineSettings settings;
  CapturedConsole console;
  load_config_file("/nonexistent/corvala.yaml", false, settings);
  EXPECT_EQ(console.lines(),
            std::vector<std::string>{"Config file not found: /nonexistent/corvala.yaml - using defaults"});
  // An empty map is a valid section, unlike a section with nothing after its colon, which is null
  // and counts as a fault.
  EXPECT_TRUE(load("processing: {}\n", false).lines.empty());
}

}  // namespace
}  // namespace corvala
