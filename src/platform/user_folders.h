// Where the operating system keeps a user's own settings for installed programs.
#pragma once

#include <filesystem>
#include <optional>

namespace corvala {

// Corvala's folder of settings for the user: $XDG_CONFIG_HOME/corvala (~/.config/corvala when
// that is unset) on Linux, %APPDATA%\Corvala on Windows. Nothing when the environment names no
// such place. The folder need not exist.
std::optional<std::filesystem::path> user_config_folder();

}  // namespace corvala
