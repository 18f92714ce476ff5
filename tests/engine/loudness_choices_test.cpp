// Loudness choices through the configuration file and the command line: presets, targets, modes,
// which wins, and the errors that stop a run before it starts.
#include "engine/config.h"
#include "engine/presets.h"
#include "engine/switches.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

namespace corvala {
namespace {

using testing::CapturedConsole;
using testing::ScratchFolder;

// Loads the text over default settings. When lines is given it is replaced, not appended to, so
// one vector can serve several calls.
EngineSettings from_file(const std::string& yaml, std::vector<std::string>* lines = nullptr) {
  ScratchFolder folder;
  const std::string path = folder.file("corvala.yaml");
  testing::write_file_bytes(path, yaml);
  EngineSettings settings;
  CapturedConsole console;
  load_config_file(path, true, settings);
  if (lines != nullptr) *lines = console.lines();
  return settings;
}

// The base is taken by value, so a caller can apply different switches to the same settings
// without one call affecting the next. A CommandLineError is not caught here and fails the calling
// test.
EngineSettings from_switches(const std::vector<std::string>& args, EngineSettings base = {}) {
  apply_switches(parse_command_line(args).switches, base);
  return base;
}

// Each preset is tried through both the switch and the file, which must agree on the figures, the
// mode and the recorded name.
TEST(LoudnessChoices, EveryPresetResolvesToItsFigures) {
  struct Expected {
    const char* name;
    double target;
    double ceiling;
    LoudnessMode mode;
  } expected[] = {
      {"spotify", -14, -1, LoudnessMode::unify},      {"apple-music", -16, -1, LoudnessMode::unify},
      {"youtube", -14, -1, LoudnessMode::unify},      {"tidal", -14, -1, LoudnessMode::unify},
      {"amazon-music", -14, -2, LoudnessMode::unify}, {"deezer", -15, -1, LoudnessMode::unify},
      {"aes-album", -14, -1, LoudnessMode::balance},
  };
  // A preset added without a row here fails at this count, before the loop could pass without
  // noticing it.
  ASSERT_EQ(loudness_presets().size(), std::size(expected));
  for (const Expected& e : expected) {
    // The braces hold both results in a temporary list that lives until the loop ends, so the
    // reference stays valid.
    for (const EngineSettings& s :
         {from_switches({std::string("--preset=") + e.name}),
          from_file(std::string("processing:\n  preset: ") + e.name + "\n")}) {
      EXPECT_EQ(s.target_lufs, e.target) << e.name;
      EXPECT_EQ(s.target_tp_db, e.ceiling) << e.name;
      EXPECT_EQ(s.mode, e.mode) << e.name;
      EXPECT_EQ(s.preset, e.name);
    }
  }
}

// Within a source, the keys that name one setting override the preset's; the command line
// overrides the file.
TEST(LoudnessChoices, NamedSettingsOverrideThePresetAndTheCommandLineWins) {
  // The preset brings -14 LUFS, a ceiling of -1 and unify; the named keys then change the ceiling
  // to -2 and the mode to balance, leaving the target alone.
  const EngineSettings file = from_file(
      "processing:\n  preset: spotify\n  target_tp_db: -2.0\n  mode: balance\n"
      "silence_trimming:\n  enabled: false\n");
  EXPECT_EQ(file.target_lufs, -14.0);
  EXPECT_EQ(file.target_tp_db, -2.0);
  EXPECT_EQ(file.mode, LoudnessMode::balance);
  EXPECT_FALSE(file.trim_silence);

  // Overriding both figures does not clear the preset's name: spotify stays recorded from the
  // file.
  const EngineSettings both = from_switches({"--target-lufs=-18.5", "--ceiling=-1.5"}, file);
  EXPECT_EQ(both.target_lufs, -18.5);
  EXPECT_EQ(both.target_tp_db, -1.5);
  EXPECT_EQ(both.preset, "spotify");
  // The named switch stands before the preset here and still wins, so the order of the arguments
  // does not decide. Deezer's target of -15 and its unify mode replace the file's -14 and balance,
  // because a preset on the command line outranks even named keys of the file.
  const EngineSettings preset_over_file = from_switches({"--ceiling=-3", "--preset=deezer"}, file);
  EXPECT_EQ(preset_over_file.target_lufs, -15.0);
  EXPECT_EQ(preset_over_file.target_tp_db, -3.0);  // the named switch beats the preset
  EXPECT_EQ(preset_over_file.mode, LoudnessMode::unify);

  // A plain input is no switch and leaves the settings alone.
  const EngineSettings defaults = from_switches({"album"});
  EXPECT_EQ(defaults, EngineSettings{});
}

// The ceiling of -3 is valid in itself but is dropped along with the unknown preset, since a
// faulty file is not applied in part.
TEST(LoudnessChoices, BadFileValuesLeaveTheDefaultsAndNameWhatIsAllowed) {
  std::vector<std::string> lines;
  const EngineSettings s = from_file("processing:\n  preset: loud\n  target_tp_db: -3\n", &lines);
  EXPECT_EQ(s, EngineSettings{});
  ASSERT_EQ(lines.size(), 1u);
  // Searches for the list of presets inside the line, so a change to the presets or their order
  // has to be made here too.
  EXPECT_NE(lines[0].find("'preset' must be one of spotify, apple-music, youtube, tidal, "
                          "amazon-music, deezer, aes-album (found 'loud')"),
            std::string::npos)
      << lines[0];
  for (const char* yaml : {"processing:\n  mode: gentle\n", "processing:\n  target_lufs: -80\n",
                           "silence_trimming:\n  enabled: maybe\n"}) {
    EXPECT_EQ(from_file(yaml, &lines), EngineSettings{}) << yaml;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Config file loading error: ", 0), 0u) << lines[0];
  }
}

// After "--" every argument is an input, even one spelled like a switch: the second "--cd" ends up
// among the inputs, while the first one sets convert_to_cd.
TEST(CommandLine, SwitchesInputsAndTheEndOfSwitches) {
  const CommandLine line = parse_command_line(
      {"--cd", "a.wav", "--no-pause", "--balance", "--no-trim", "--", "--odd.wav", "--cd"});
  EXPECT_EQ(line.inputs, (std::vector<std::string>{"a.wav", "--odd.wav", "--cd"}));
  EXPECT_EQ(line.switches.convert_to_cd, true);
  EXPECT_TRUE(line.switches.no_pause);
  EXPECT_EQ(line.switches.mode, LoudnessMode::balance);
  EXPECT_EQ(line.switches.trim_silence, false);
  // Of two contradicting switches the later one holds.
  EXPECT_EQ(parse_command_line({"--cd", "--no-cd"}).switches.convert_to_cd, false);
  EXPECT_TRUE(parse_command_line({"-h"}).help);
  EXPECT_TRUE(parse_command_line({"x", "--version"}).version);
  // The value may also be the next argument, spaces included; it is then used up and does not
  // count as an input.
  const CommandLine alac = parse_command_line({"--alac-only", "--output-dir", "out dir"});
  EXPECT_TRUE(alac.alac_only);
  EXPECT_EQ(alac.output_dir, "out dir");
  EXPECT_TRUE(alac.inputs.empty());
  // A leading plus is accepted, and 0 is still within the range.
  EXPECT_EQ(parse_command_line({"--target-lufs=+0"}).switches.target_lufs, 0.0);
}

// A missing value, a value that is no number and a number out of range have separate messages.
// "-14dB" is refused for its trailing text instead of being read as -14, and nan is reported as no
// number, not as out of range.
TEST(CommandLine, BadSwitchesAreOneClearError) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--verbose"}, "Error: unknown switch --verbose (corvala --help lists the switches)"},
      {{"a.wav", "--target-lufs=loud"},
       "Error: --target-lufs needs a number, as in --target-lufs=-14 (found 'loud')"},
      {{"--target-lufs=-14dB"},
       "Error: --target-lufs needs a number, as in --target-lufs=-14 (found '-14dB')"},
      {{"--target-lufs"}, "Error: --target-lufs needs a value, as in --target-lufs=-14"},
      {{"--target-lufs=-75"}, "Error: --target-lufs must be between -70 and 0 LUFS (found -75)"},
      {{"--ceiling=5"}, "Error: --ceiling must be between -20 and 0 dBTP (found 5)"},
      {{"--ceiling=nan"}, "Error: --ceiling needs a number, as in --ceiling=-1 (found 'nan')"},
      {{"--preset=loud"},
       "Error: unknown preset 'loud'; the presets are spotify, apple-music, youtube, tidal, "
       "amazon-music, deezer, aes-album"},
      {{"--no-trim=yes"}, "Error: --no-trim takes no value (corvala --help lists the switches)"},
  };
  for (const auto& [args, message] : cases) {
    try {
      parse_command_line(args);
      // Reached only when parsing returned without throwing. The faulty switch is the last
      // argument in each case, so back() names it.
      ADD_FAILURE() << args.back() << " was taken";
    } catch (const CommandLineError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

}  // namespace
}  // namespace corvala
