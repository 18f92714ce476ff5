/*
 * Holds the fixed preset table and the functions that list it, search it and copy a row into the
 * settings. The span and pointers handed out refer to the table itself, which lasts as long as the
 * program.
 */
#include "engine/presets.h"

#include <array>

namespace corvala {
namespace {

constexpr std::array kPresets{
    LoudnessPreset{"spotify", -14.0, -1.0, LoudnessMode::unify},
    LoudnessPreset{"apple-music", -16.0, -1.0, LoudnessMode::unify},
    LoudnessPreset{"youtube", -14.0, -1.0, LoudnessMode::unify},
    LoudnessPreset{"tidal", -14.0, -1.0, LoudnessMode::unify},
    LoudnessPreset{"amazon-music", -14.0, -2.0, LoudnessMode::unify},
    LoudnessPreset{"deezer", -15.0, -1.0, LoudnessMode::unify},
    // Album playback: the loudest track at the target, the others keeping their distance to it.
    LoudnessPreset{"aes-album", -14.0, -1.0, LoudnessMode::balance},
};

}  // namespace

std::span<const LoudnessPreset> loudness_presets() { return kPresets; }

// The match is exact, letter case included: "Spotify" is not found.
const LoudnessPreset* find_preset(std::string_view name) {
  for (const LoudnessPreset& preset : kPresets)
    if (preset.name == name) return &preset;
  return nullptr;
}

std::string preset_names() {
  std::string names;
  for (const LoudnessPreset& preset : kPresets) {
    if (!names.empty()) names += ", ";
    names += preset.name;
  }
  return names;
}

// Overwrites target, ceiling and mode together, so a single setting meant to differ from the
// preset must be applied afterwards.
void apply_preset(const LoudnessPreset& preset, EngineSettings& settings) {
  settings.target_lufs = preset.target_lufs;
  settings.target_tp_db = preset.ceiling_db;
  settings.mode = preset.mode;
  settings.preset = std::string(preset.name);
}

}  // namespace corvala
