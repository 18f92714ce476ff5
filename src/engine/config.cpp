/*
 * Reads the YAML settings file into EngineSettings, checking values on the way. load_config_file
 * parses the text and passes the root node to apply, which goes through the sections; the small
 * readers turn one node into a number, word or flag, or throw. Those throws end in the outer
 * handler of load_config_file, which prints a line and leaves the caller's settings as they were.
 * apply raises nothing for keys it does not know.
 */
#include "engine/config.h"

#include "engine/config_location.h"
#include "engine/presets.h"
#include "engine/setting_ranges.h"
#include "engine/yaml_syntax.h"

#include "platform/console.h"
#include "platform/files.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace corvala {
namespace {

// A value that is present but unusable fails the file like any other section fault.
struct BadValue : std::runtime_error {
  using std::runtime_error::runtime_error;
};

YAML::Node section_of(const YAML::Node& root, const char* name) {
  const YAML::Node section = root[name];
  // An absent section reads as an empty map, so its keys take their fallbacks. A section name with
  // nothing under it is null, which counts as present, and is refused below.
  if (!section) return YAML::Node(YAML::NodeType::Map);
  if (!section.IsMap())
    throw std::runtime_error(fmt::format("section '{}' is not a map", name));
  return section;
}

double number_of(const YAML::Node& value, const char* key) {
  double number = 0.0;
  // yaml-cpp decodes .inf and .nan as doubles, so the finite test has to follow the conversion.
  if (!value.IsScalar() || !YAML::convert<double>::decode(value, number) || !std::isfinite(number))
    throw BadValue(fmt::format("'{}' must be a finite number", key));
  return number;
}

using Range = SettingRange;

double number_in(const YAML::Node& value, const char* key, const Range& range) {
  const double number = number_of(value, key);
  if (!range.contains(number))
    throw BadValue(fmt::format("'{}' must be {} (found {})", key, range.describe(), number));
  return number;
}

std::string text_of(const YAML::Node& value, const char* key) {
  if (!value.IsScalar()) throw BadValue(fmt::format("'{}' must be a word", key));
  return value.Scalar();
}

bool flag_of(const YAML::Node& value, const char* key) {
  bool flag = false;
  // yaml-cpp also takes yes/no and on/off here; 1 and 0 are refused.
  if (!value.IsScalar() || !YAML::convert<bool>::decode(value, flag))
    throw BadValue(fmt::format("'{}' must be true or false", key));
  return flag;
}

// A preset sets target, ceiling and mode together; the section's own keys then override it.
void apply_loudness_choices(const YAML::Node& processing, EngineSettings& s) {
  if (const YAML::Node value = processing["preset"]) {
    const std::string name = text_of(value, "preset");
    const LoudnessPreset* preset = find_preset(name);
    if (preset == nullptr)
      throw BadValue(fmt::format("'preset' must be one of {} (found '{}')", preset_names(), name));
    apply_preset(*preset, s);
  }
  if (const YAML::Node value = processing["target_lufs"])
    s.target_lufs = number_in(value, "target_lufs", kTargetRangeLufs);
  if (const YAML::Node value = processing["mode"]) {
    // The match is exact, so "Balance" is refused. A number is a scalar too: `mode: 5` passes
    // text_of and fails at the comparison.
    const std::string mode = text_of(value, "mode");
    if (mode == "unify")
      s.mode = LoudnessMode::unify;
    else if (mode == "balance")
      s.mode = LoudnessMode::balance;
    else
      throw BadValue(fmt::format("'mode' must be unify or balance (found '{}')", mode));
  }
}

// Checked against the range before any conversion, so that 1e308 never reaches an integer.
long long whole_in(const YAML::Node& value, const char* key, const Range& range) {
  const double number = number_in(value, key, range);
  // 3 and 3.0 both give 3; 2.5 lies inside a range such as 0 to 100 and is still refused.
  if (number != std::floor(number)) throw BadValue(fmt::format("'{}' must be a whole number", key));
  return static_cast<long long>(number);
}

// The ranges of the settings. The ceiling stays at or under full scale; the iteration limit, the
// worker count and the time limits stay where a run still ends in hours on the largest machines;
// the stored-only values are held to what their meaning allows.
constexpr Range kCeilingDb = kCeilingRangeDb;
constexpr Range kIterations{0.0, 100.0};
constexpr Range kMarginDb{0.0, 1.0};
constexpr Range kFileSize{0.0, 104857600.0};
constexpr Range kSilenceThresholdDb{-120.0, 0.0};
constexpr Range kSilenceSeconds{0.0, 10.0};
constexpr Range kKeepSeconds{0.0, 60.0};
constexpr Range kFrameSeconds{0.0, 10.0, true};
constexpr Range kOverlap{0.0, 1.0};
constexpr Range kTimeoutSeconds{0.0, 86400.0, true};
constexpr Range kWaitSeconds{0.0, 86400.0};
// The same span as kWaitSeconds, times 1000. Each key needs the range of its own unit:
// startup_wait is in seconds, vbs_sleep and save_wait in milliseconds.
constexpr Range kWaitMilliseconds{0.0, 86400000.0};
constexpr Range kWorkers{1.0, 64.0};

// The file's value of `key`, or `fallback` when the section has no such key.
double number_or(const YAML::Node& section, const char* key, const Range& range, double fallback) {
  // A key with no value after it is null yet present, so it fails the file instead of taking the
  // fallback.
  if (const YAML::Node value = section[key]) return number_in(value, key, range);
  return fallback;
}

long long whole_or(const YAML::Node& section, const char* key, const Range& range,
                   long long fallback) {
  if (const YAML::Node value = section[key]) return whole_in(value, key, range);
  return fallback;
}

void apply(const YAML::Node& root, EngineSettings& s) {
  if (!root.IsMap()) throw std::runtime_error("the top level is not a map");

  const YAML::Node processing = section_of(root, "processing");
  apply_loudness_choices(processing, s);
  // Has to follow the preset, whose ceiling is then the fallback: a preset with `target_tp_db: -1`
  // ends at -1. In the other order the preset would overwrite the file's own ceiling.
  s.target_tp_db = number_or(processing, "target_tp_db", kCeilingDb, s.target_tp_db);
  s.max_iterations =
      static_cast<int>(whole_or(processing, "max_iterations", kIterations, s.max_iterations));
  // The fallback is a literal, not the value already in `s`: a file without this key sets 0.01
  // whatever the caller held. The same goes for the other literal fallbacks below.
  s.tp_convergence_margin = number_or(processing, "tp_convergence_margin", kMarginDb, 0.01);

  const YAML::Node files = section_of(root, "file_handling");
  s.MIN_VALID_FILE_SIZE =
      whole_or(files, "min_valid_file_size", kFileSize, s.MIN_VALID_FILE_SIZE);
  if (const YAML::Node value = files["ambiguous_width"]) {
    const long long width = whole_in(value, "ambiguous_width", Range{1.0, 2.0});
    s.ambiguous_width = static_cast<int>(width);
  }

  const YAML::Node silence = section_of(root, "silence_trimming");
  if (const YAML::Node value = silence["enabled"]) s.trim_silence = flag_of(value, "enabled");
  s.DEFAULT_SILENCE_THRESHOLD =
      number_or(silence, "threshold_db", kSilenceThresholdDb, s.DEFAULT_SILENCE_THRESHOLD);
  s.silence_min_duration = number_or(silence, "min_silence_duration", kSilenceSeconds, 0.05);
  s.DEFAULT_HEAD_KEEP = number_or(silence, "head_keep_duration", kKeepSeconds, s.DEFAULT_HEAD_KEEP);
  s.DEFAULT_TAIL_KEEP = number_or(silence, "tail_keep_duration", kKeepSeconds, s.DEFAULT_TAIL_KEEP);
  s.silence_frame_length = number_or(silence, "frame_length", kFrameSeconds, 0.1);
  s.silence_hop_overlap = number_or(silence, "hop_overlap", kOverlap, 0.5);

  const YAML::Node ffmpeg = section_of(root, "ffmpeg");
  s.ffmpeg_check_timeout = number_or(ffmpeg, "check_timeout", kTimeoutSeconds, 10);
  s.true_peak_timeout = number_or(ffmpeg, "true_peak_timeout", kTimeoutSeconds, 30);
  s.alac_timeout = number_or(ffmpeg, "alac_conversion_timeout", kTimeoutSeconds, 120);

  const YAML::Node mp3tag = section_of(root, "mp3tag_automation");
  s.mp3tag_startup_wait = number_or(mp3tag, "startup_wait", kWaitSeconds, 4);
  s.mp3tag_vbs_sleep = number_or(mp3tag, "vbs_sleep", kWaitMilliseconds, 1000);
  s.mp3tag_save_wait = number_or(mp3tag, "save_wait", kWaitMilliseconds, 2000);

  const YAML::Node parallel = section_of(root, "parallel_processing");
  s.max_workers = static_cast<int>(whole_or(parallel, "max_workers", kWorkers, s.max_workers));
  (void)root["version"];
  (void)root["description"];
}

}  // namespace

void load_config_file(const std::string& path, bool verbose, EngineSettings& settings) {
  try {
    // This form of exists throws when the path cannot be examined, which goes to the outer
    // handler. A file that is merely missing returns here, its line printed whatever `verbose`
    // says.
    if (!fs::exists(path_from_utf8(path))) {
      console::print("Config file not found: {} - using defaults", path);
      return;
    }
    std::ifstream in(path_from_utf8(path), std::ios::binary);
    if (!in) throw std::runtime_error(fmt::format("cannot open {}", path));
    std::stringstream text;
    text << in.rdbuf();
    YAML::Node root;
    try {
      if (const auto fault = yaml_syntax_fault(text.str())) {
        console::print("Config file YAML error: {} - using defaults", *fault);
        return;
      }
      root = YAML::Load(text.str());
    } catch (const YAML::ParserException& e) {
      console::print("Config file YAML error: {} - using defaults", e.what());
      return;
    }
    // An empty file, or one of comments alone, loads as null.
    if (!root || root.IsNull()) throw std::runtime_error("the file holds no document");
    // Every section is read into a copy first: a file with one bad value changes nothing.
    EngineSettings read = settings;
    // With a good preset and `max_workers: 100`, the preset is already in the copy when the last
    // section throws; the assignment is skipped and the preset goes with it.
    apply(root, read);
    settings = read;
    if (verbose) console::print("Config loaded: {}", config_file_label(path));
  } catch (const std::exception& e) {
    // Also takes the yaml-cpp exceptions that are not ParserException. "Defaults" here means
    // whatever `settings` held on entry.
    console::print("Config file loading error: {} - using defaults", e.what());
  }
}

}  // namespace corvala
