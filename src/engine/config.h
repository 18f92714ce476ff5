// The optional YAML configuration file beside the executable.
#pragma once

#include "engine/settings.h"

#include <string>

namespace corvala {

// Applies the file to `settings`, section by section; a fault stops the reading with one console
// line and keeps what was stored before it. Never throws.
void load_config_file(const std::string& path, bool verbose, EngineSettings& settings);

}  // namespace corvala
