#include "engine/config.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

namespace corvala {
namespace {

using testing::CapturedConsole;
using testing::ScratchFolder;

struct Loaded {
  EngineSettings settings;
  std::vector<std::string> lines;
};

Loaded load(const std::string& yaml, bool verbose = true) {
  ScratchFolder folder;
  const std::string path = folder.file("corvala.yaml");
  testing::write_file_bytes(path, yaml);
  Loaded loaded;
  CapturedConsole console;
  load_config_file(path, verbose, loaded.settings);
  loaded.lines = console.lines();
  return loaded;
}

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
  EXPECT_EQ(l.settings.silence_min_duration, 0.05);  // section missing but reached
}

TEST(ConfigFile, OnlyAProcessingSection) {
  const Loaded l = load("processing:\n  target_tp_db: -1.0\n");
  EXPECT_EQ(l.settings.target_tp_db, -1.0);
  EXPECT_EQ(l.settings.silence_min_duration, 0.05);
  EXPECT_EQ(l.settings.alac_timeout, 120.0);
}

TEST(ConfigFile, FaultsStopTheReadingAndKeepWhatCameBefore) {
  struct Case {
    const char* yaml;
    const char* line_start;
    double target_tp_db;
    int ambiguous_width;
    bool silence_reached;
  } cases[] = {
      // A section with no entries is null, not a map.
      {"processing:\n  target_tp_db: -2.0\nfile_handling:\n", "Config file loading error: ", -2.0, 1, false},
      {"processing: [1, 2\n", "Config file YAML error: ", -0.5, 1, false},
      // Quoted values that never close: yaml-cpp alone reads them as values.
      {"processing:\n  target_tp_db: \"0.5\n", "Config file YAML error: ", -0.5, 1, false},
      {"processing:\n  target_tp_db: -2.0\nfile_handling:\n  ambiguous_width: '2\n",
       "Config file YAML error: ", -0.5, 1, false},
      {"processing:\n  target_tp_db: \"-2.0\n  max_iterations: 3\n", "Config file YAML error: ",
       -0.5, 1, false},
      {"", "Config file loading error: ", -0.5, 1, false},
      {"- a\n- b\n", "Config file loading error: ", -0.5, 1, false},
      // Values that are there but unusable fail their section like any other fault.
      {"processing:\n  target_tp_db: loud\n", "Config file loading error: ", -0.5, 1, false},
      {"processing:\n  target_tp_db: .inf\n", "Config file loading error: ", -0.5, 1, false},
      {"processing:\n  target_tp_db: -1.5\n  max_iterations: 2.5\n", "Config file loading error: ", -1.5, 1, false},
      {"processing:\n  max_iterations: -1\n", "Config file loading error: ", -0.5, 1, false},
      {"file_handling:\n  ambiguous_width: 3\n", "Config file loading error: ", -0.5, 1, false},
      {"file_handling:\n  ambiguous_width: 2\nsilence_trimming:\n  min_silence_duration: 0.2\n"
       "ffmpeg:\n  alac_conversion_timeout: 0\n", "Config file loading error: ", -0.5, 2, true},
      {"parallel_processing:\n  max_workers: 0\n", "Config file loading error: ", -0.5, 1, true},
  };
  for (const Case& c : cases) {
    const Loaded l = load(c.yaml);
    ASSERT_EQ(l.lines.size(), 1u) << c.yaml;
    EXPECT_EQ(l.lines[0].rfind(c.line_start, 0), 0u) << l.lines[0];
    EXPECT_TRUE(l.lines[0].ends_with(" - using defaults")) << l.lines[0];
    EXPECT_EQ(l.settings.target_tp_db, c.target_tp_db) << c.yaml;
    EXPECT_EQ(l.settings.ambiguous_width, c.ambiguous_width) << c.yaml;
    EXPECT_EQ(l.settings.silence_min_duration.has_value(), c.silence_reached) << c.yaml;
  }
}

TEST(ConfigFile, MissingFileAndQuietMode) {
  EngineSettings settings;
  CapturedConsole console;
  load_config_file("/nonexistent/corvala.yaml", false, settings);
  EXPECT_EQ(console.lines(),
            std::vector<std::string>{"Config file not found: /nonexistent/corvala.yaml - using defaults"});
  EXPECT_TRUE(load("processing: {}\n", false).lines.empty());
}

}  // namespace
}  // namespace corvala
