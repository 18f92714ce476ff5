#include "engine/config.h"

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

void apply(const YAML::Node& root, EngineSettings& s) {
  if (!root.IsMap()) throw std::runtime_error("the top level is not a map");

  const YAML::Node processing = section_of(root, "processing");
  read_key(processing, "target_tp_db", number_of, [&](double v) { s.target_tp_db = v; });
  read_key(processing, "max_iterations", whole_number, [&](long long v) {
    if (v < 0) throw BadValue("'max_iterations' must not be negative");
    s.max_iterations = static_cast<int>(std::min<long long>(v, std::numeric_limits<int>::max()));
  });
  s.tp_convergence_margin = 0.01;
  read_key(processing, "tp_convergence_margin", number_of, [&](double v) { s.tp_convergence_margin = v; });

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
  read_key(silence, "threshold_db", number_of, [&](double v) { s.DEFAULT_SILENCE_THRESHOLD = v; });
  s.silence_min_duration = 0.05;
  read_key(silence, "min_silence_duration", number_of, [&](double v) {
    if (v < 0.0) throw BadValue("'min_silence_duration' must not be negative");
    s.silence_min_duration = v;
  });
  read_key(silence, "head_keep_duration", number_of, [&](double v) { s.DEFAULT_HEAD_KEEP = v; });
  read_key(silence, "tail_keep_duration", number_of, [&](double v) { s.DEFAULT_TAIL_KEEP = v; });
  s.silence_frame_length = 0.1;
  read_key(silence, "frame_length", number_of, [&](double v) { s.silence_frame_length = v; });
  s.silence_hop_overlap = 0.5;
  read_key(silence, "hop_overlap", number_of, [&](double v) { s.silence_hop_overlap = v; });

  const YAML::Node ffmpeg = section_of(root, "ffmpeg");
  s.ffmpeg_check_timeout = 10;
  read_key(ffmpeg, "check_timeout", positive_number, [&](double v) { s.ffmpeg_check_timeout = v; });
  s.true_peak_timeout = 30;
  read_key(ffmpeg, "true_peak_timeout", positive_number, [&](double v) { s.true_peak_timeout = v; });
  s.alac_timeout = 120;
  read_key(ffmpeg, "alac_conversion_timeout", positive_number, [&](double v) { s.alac_timeout = v; });

  const YAML::Node mp3tag = section_of(root, "mp3tag_automation");
  s.mp3tag_startup_wait = 4;
  read_key(mp3tag, "startup_wait", number_of, [&](double v) { s.mp3tag_startup_wait = v; });
  s.mp3tag_vbs_sleep = 1000;
  read_key(mp3tag, "vbs_sleep", number_of, [&](double v) { s.mp3tag_vbs_sleep = v; });
  s.mp3tag_save_wait = 2000;
  read_key(mp3tag, "save_wait", number_of, [&](double v) { s.mp3tag_save_wait = v; });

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
