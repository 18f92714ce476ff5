/*
 * Turns the argument list into a CommandLine, then lays its switches over the settings. Parsing
 * touches no settings: it only records what was given, and throws CommandLineError at the first
 * argument that does not fit. Values are checked while parsing, so applying them later needs no
 * checks of its own. When a switch that takes a value is repeated, the last one counts.
 */
#include "engine/switches.h"

#include "engine/presets.h"
#include "engine/setting_ranges.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <string_view>

namespace corvala {
namespace {

constexpr std::string_view kSeeHelp = " (corvala --help lists the switches)";

double number_switch(std::string_view name, std::string_view value, std::string_view example,
                     const SettingRange& range, std::string_view unit) {
  double number = 0.0;
  const char* end = value.data() + value.size();
  // from_chars takes no leading '+', which people write for levels.
  const char* begin = value.data() + (value.starts_with('+') ? 1 : 0);
  const auto [stop, error] = std::from_chars(begin, end, number);
  // The whole text must be a number: for "-14dB" parsing stops at the "d", short of the end, and
  // the value is refused. The finite test is needed because from_chars also accepts "inf" and
  // "nan".
  if (value.empty() || error != std::errc() || stop != end || !std::isfinite(number))
    throw CommandLineError(
        fmt::format("Error: {} needs a number, as in {} (found '{}')", name, example, value));
  if (!range.contains(number))
    throw CommandLineError(fmt::format("Error: {} must be {} {} (found {})", name,
                                       range.describe(), unit, value));
  return number;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  SettingSwitches& s = line.switches;
  bool switches_end = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Apart from -h, a single dash does not make a switch, so "-song.wav" is an input.
    if (switches_end || !(arg.starts_with("--") || arg == "-h")) {
      line.inputs.push_back(arg);
      continue;
    }
    const std::size_t equals = arg.find('=');
    // Without "=", equals is npos and substr returns the whole argument. "--ceiling=-2" splits
    // into "--ceiling" and "-2"; "--ceiling=" has a value, but an empty one, which number_switch
    // refuses.
    const std::string name = arg.substr(0, equals);
    const std::optional<std::string> value =
        equals == std::string::npos ? std::nullopt : std::optional(arg.substr(equals + 1));
    const auto takes_no_value = [&] {
      if (value) throw CommandLineError(fmt::format("Error: {} takes no value{}", name, kSeeHelp));
    };
    // Only text after "=" counts as the value, so "--ceiling -2" throws here instead of taking the
    // next argument.
    const auto needs_value = [&](std::string_view example) -> const std::string& {
      if (!value)
        throw CommandLineError(fmt::format("Error: {} needs a value, as in {}", name, example));
      return *value;
    };

    // Compares the whole argument, not the name, so "--=x" does not end the switches but is
    // refused as unknown.
    if (arg == "--") {
      switches_end = true;
    } else if (name == "--help" || name == "-h") {
      takes_no_value();
      line.help = true;
    } else if (name == "--version") {
      takes_no_value();
      line.version = true;
    } else if (name == "--alac-only") {
      takes_no_value();
      line.alac_only = true;
    } else if (name == "--output-dir") {
      // Written with a space before its folder, as it always was; a trailing one keeps the default.
      if (value)
        line.output_dir = *value;
      else if (i + 1 < args.size())
        line.output_dir = args[++i];
    } else if (name == "--target-lufs") {
      s.target_lufs = number_switch(name, needs_value("--target-lufs=-14"), "--target-lufs=-14",
                                    kTargetRangeLufs, "LUFS");
    } else if (name == "--ceiling") {
      s.ceiling_db =
          number_switch(name, needs_value("--ceiling=-1"), "--ceiling=-1", kCeilingRangeDb, "dBTP");
    } else if (name == "--preset") {
      const std::string& preset = needs_value("--preset=spotify");
      // apply_switches dereferences the result of find_preset unchecked, so an unknown name has to
      // be stopped here.
      if (find_preset(preset) == nullptr)
        throw CommandLineError(fmt::format("Error: unknown preset '{}'; the presets are {}", preset,
                                           preset_names()));
      s.preset = preset;
    } else if (name == "--balance") {
      takes_no_value();
      s.mode = LoudnessMode::balance;
    } else if (name == "--no-trim") {
      takes_no_value();
      s.trim_silence = false;
    } else if (name == "--cd" || name == "--no-cd") {
      takes_no_value();
      // Both spellings set the same field, so the later of the two wins; with neither, it stays
      // empty and the configured answer stands.
      s.convert_to_cd = name == "--cd";
    } else if (name == "--no-pause") {
      takes_no_value();
      s.no_pause = true;
    } else if (name == "--analyze-only") {
      takes_no_value();
      s.analyze_only = true;
    } else {
      throw CommandLineError(fmt::format("Error: unknown switch {}{}", name, kSeeHelp));
    }
  }
  return line;
}

void apply_switches(const SettingSwitches& switches, EngineSettings& settings) {
  // Must come first, since the preset writes target, ceiling and mode. With --preset=spotify
  // --ceiling=-2 the ceiling goes to -1 and then to -2, while the target stays at -14.
  if (switches.preset) apply_preset(*find_preset(*switches.preset), settings);
  if (switches.target_lufs) settings.target_lufs = switches.target_lufs;
  if (switches.ceiling_db) settings.target_tp_db = *switches.ceiling_db;
  if (switches.mode) settings.mode = *switches.mode;
  if (switches.trim_silence) settings.trim_silence = *switches.trim_silence;
  if (switches.convert_to_cd) settings.convert_to_cd = switches.convert_to_cd;
  // These two flags work one way: when not given they leave the configured value alone.
  if (switches.no_pause) settings.pause_at_exit = false;
  if (switches.analyze_only) settings.analyze_only = true;
}

}  // namespace corvala
