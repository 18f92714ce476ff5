#include "platform/user_folders.h"

#include <cstdlib>
#include <string>

namespace corvala {

#ifdef _WIN32

std::optional<std::filesystem::path> user_config_folder() {
  // The wide variable: a user name outside the ANSI code page must survive.
  const wchar_t* app_data = _wgetenv(L"APPDATA");
  if (app_data == nullptr || *app_data == L'\0') return std::nullopt;
  return std::filesystem::path(app_data) / L"Corvala";
}

#else

std::optional<std::filesystem::path> user_config_folder() {
  // A relative XDG_CONFIG_HOME is no valid setting and would depend on the working folder.
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  if (config_home != nullptr && std::filesystem::path(config_home).is_absolute())
    return std::filesystem::path(config_home) / "corvala";
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::filesystem::path(home) / ".config" / "corvala";
}

#endif

}  // namespace corvala
