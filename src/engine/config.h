// The optional YAML configuration file beside the executable.
#pragma once

#include "engine/settings.h"

#include <string>

namespace corvala {

// Applies the file to `settings` whole, or not at all: a fault anywhere in it (syntax, a section
// that is not a map, a value of the wrong kind or out of its range) leaves `settings` as they were,
// with one console line. Never throws.
void load_config_file(const std::string& path, bool verbose, EngineSettings& settings);

}  // namespace corvala
