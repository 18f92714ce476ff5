// Loudness presets: a target and a ceiling together, as the places an album goes to publish them.
// The one table of them; the README names the source of each row.
#pragma once

#include "engine/settings.h"

#include <span>
#include <string>
#include <string_view>

namespace corvala {

struct LoudnessPreset {
  std::string_view name;
  double target_lufs;
  double ceiling_db;
  LoudnessMode mode;
};

std::span<const LoudnessPreset> loudness_presets();

// Nothing when no preset has that name.
const LoudnessPreset* find_preset(std::string_view name);

// "spotify, apple-music, ...": for the error that names an unknown preset.
std::string preset_names();

// Sets target, ceiling and mode, and records the preset's name.
void apply_preset(const LoudnessPreset& preset, EngineSettings& settings);

}  // namespace corvala
