#include "engine/config.h"

#include "engine/yaml_syntax.h"

#include "platform/console.h"
#include "platform/files.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace corvala {
namespace {

// A value that is present but unusable fails its section like any other section fault.
struct BadValue : std::runtime_error {
  using std::runtime_error::runtime_error;
};

YAML::Node section_of(const YAML::Node& root, const char* name) {
  const YAML::Node section = root[name];
  if (!section) return YAML::Node(YAML::NodeType::Map);
  if (!section.IsMap())
    throw std::runtime_error(fmt::format("section '{}' is not a map", name));
  return section;
}

double number_of(const YAML::Node& value, const char* key) {
  double number = 0.0;
  if (!value.IsScalar() || !YAML::convert<double>::decode(value, number) || !std::isfinite(number))
    throw BadValue(fmt::format("'{}' must be a finite number", key));
  return number;
}

double positive_number(const YAML::Node& value, const char* key) {
  const double number = number_of(value, key);
  if (number <= 0.0) throw BadValue(fmt::format("'{}' must be a positive number", key));
  return number;
}

long long whole_number(const YAML::Node& value, const char* key) {
  const double number = number_of(value, key);
  if (number != std::floor(number)) throw BadValue(fmt::format("'{}' must be a whole number", key));
  return static_cast<long long>(number);
}

// Reads `key` of `section` when present and hands the checked value to `store`.
template <typename Read, typename Store>
void read_key(const YAML::Node& section, const char* key, Read read, Store store) {
  if (const YAML::Node value = section[key]) store(read(value, key));
}

// A stored setting that exists once its section is reached: the file's value, or `fallback`.
template <typename Read>
double number_or(const YAML::Node& section, const char* key, Read read, double fallback) {
  if (const YAML::Node value = section[key]) return read(value, key);
  return fallback;
}

void apply(const YAML::Node& root, EngineSettings& s) {
  if (!root.IsMap()) throw std::runtime_error("the top level is not a map");

  const YAML::Node processing = section_of(root, "processing");
  s.target_tp_db = number_or(processing, "target_tp_db", number_of, s.target_tp_db);
  read_key(processing, "max_iterations", whole_number, [&](long long v) {
    if (v < 0) throw BadValue("'max_iterations' must not be negative");
    s.max_iterations = static_cast<int>(std::min<long long>(v, std::numeric_limits<int>::max()));
  });
  s.tp_convergence_margin = number_or(processing, "tp_convergence_margin", number_of, 0.01);

  const YAML::Node files = section_of(root, "file_handling");
  read_key(files, "min_valid_file_size", whole_number, [&](long long v) {
    if (v < 0) throw BadValue("'min_valid_file_size' must not be negative");
    s.MIN_VALID_FILE_SIZE = v;
  });
  read_key(files, "ambiguous_width", whole_number, [&](long long v) {
    if (v != 1 && v != 2) throw BadValue("'ambiguous_width' must be 1 or 2");
    s.ambiguous_width = static_cast<int>(v);
  });

  const YAML::Node silence = section_of(root, "silence_trimming");
  s.DEFAULT_SILENCE_THRESHOLD =
      number_or(silence, "threshold_db", number_of, s.DEFAULT_SILENCE_THRESHOLD);
  s.silence_min_duration = 0.05;
  read_key(silence, "min_silence_duration", number_of, [&](double v) {
    if (v < 0.0) throw BadValue("'min_silence_duration' must not be negative");
    s.silence_min_duration = v;
  });
  s.DEFAULT_HEAD_KEEP = number_or(silence, "head_keep_duration", number_of, s.DEFAULT_HEAD_KEEP);
  s.DEFAULT_TAIL_KEEP = number_or(silence, "tail_keep_duration", number_of, s.DEFAULT_TAIL_KEEP);
  s.silence_frame_length = number_or(silence, "frame_length", number_of, 0.1);
  s.silence_hop_overlap = number_or(silence, "hop_overlap", number_of, 0.5);

  const YAML::Node ffmpeg = section_of(root, "ffmpeg");
  s.ffmpeg_check_timeout = number_or(ffmpeg, "check_timeout", positive_number, 10);
  s.true_peak_timeout = number_or(ffmpeg, "true_peak_timeout", positive_number, 30);
  s.alac_timeout = number_or(ffmpeg, "alac_conversion_timeout", positive_number, 120);

  const YAML::Node mp3tag = section_of(root, "mp3tag_automation");
  s.mp3tag_startup_wait = number_or(mp3tag, "startup_wait", number_of, 4);
  s.mp3tag_vbs_sleep = number_or(mp3tag, "vbs_sleep", number_of, 1000);
  s.mp3tag_save_wait = number_or(mp3tag, "save_wait", number_of, 2000);

  const YAML::Node parallel = section_of(root, "parallel_processing");
  read_key(parallel, "max_workers", whole_number, [&](long long v) {
    if (v < 1) throw BadValue("'max_workers' must be at least 1");
    s.max_workers = static_cast<int>(std::min<long long>(v, std::numeric_limits<int>::max()));
  });
  (void)root["version"];
  (void)root["description"];
}

}  // namespace

void load_config_file(const std::string& path, bool verbose, EngineSettings& settings) {
  try {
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
    if (!root || root.IsNull()) throw std::runtime_error("the file holds no document");
    apply(root, settings);
    if (verbose) console::print("Config loaded: {}", base_name(path));
  } catch (const std::exception& e) {
    console::print("Config file loading error: {} - using defaults", e.what());
  }
}

}  // namespace corvala
