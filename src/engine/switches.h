// The command line: switches that are laid over the configuration file, the run's mode, and the
// inputs. Parsed once, before anything is printed or written.
#pragma once

#include "engine/settings.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvala {

// What the switches set, each only when given; laid over the settings after the configuration
// file, so that the command line wins.
struct SettingSwitches {
  std::optional<std::string> preset;
  std::optional<double> target_lufs;
  std::optional<double> ceiling_db;
  std::optional<LoudnessMode> mode;
  std::optional<bool> trim_silence;
  std::optional<bool> convert_to_cd;
  bool no_pause = false;
  bool analyze_only = false;
};

struct CommandLine {
  std::vector<std::string> inputs;  // files and folders, in order
  bool help = false;
  bool version = false;
  bool alac_only = false;
  std::optional<std::string> output_dir;  // --alac-only's folder
  SettingSwitches switches;
};

// A switch that does not exist or a value that does not fit; what() is the whole error line.
struct CommandLineError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Everything after a lone "--" is an input, so that a file whose name starts with "--" can still
// be named.
CommandLine parse_command_line(const std::vector<std::string>& args);

// A preset first, then the switches that name one setting, so `--preset=spotify --ceiling=-2`
// keeps the preset's target with the given ceiling.
void apply_switches(const SettingSwitches& switches, EngineSettings& settings);

}  // namespace corvala
