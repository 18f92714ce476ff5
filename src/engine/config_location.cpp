/*
 * Chooses at most one YAML file for a run. A folder's *.yaml files are listed, sorted and reduced
 * to one, first beside the executable and, only if that gives nothing, in the user's configuration
 * folder. The result also carries the names left out, so that they can be reported after the file
 * has been read.
 */
#include "engine/config_location.h"

#include "platform/console.h"
#include "platform/user_folders.h"

#include <algorithm>

namespace corvala {
namespace {

constexpr const char* kPreferredName = "corvala.yaml";

}  // namespace

ConfigSearch choose_config_in(const fs::path& folder) {
  ConfigSearch search;
  std::vector<std::string> candidates = list_folder(utf8_of(folder), "*.yaml");
  if (candidates.empty()) return search;
  std::sort(candidates.begin(), candidates.end());  // code-point order of UTF-8 text
  // Letter case does not count, as with *.yaml: Windows would not tell Corvala.yaml apart.
  auto chosen = std::find_if(candidates.begin(), candidates.end(), [](const std::string& path) {
    return wildcard_match(kPreferredName, base_name(path));
  });
  // An empty list has already returned, so begin() is a real entry here.
  if (chosen == candidates.end()) chosen = candidates.begin();
  search.file = *chosen;
  for (const std::string& path : candidates)
    if (path != *chosen) search.passed_over.push_back(base_name(path));
  return search;
}

ConfigSearch find_config_file() {
  const fs::path program_folder = executable_folder();
  ConfigSearch search = choose_config_in(program_folder);
  if (!search.file) {
    if (const auto user_folder = user_config_folder()) search = choose_config_in(*user_folder);
  }
  // Set last, because the second search replaces the whole record and would wipe it.
  search.program_folder = program_folder;
  return search;
}

void report_config_search(const ConfigSearch& search, bool verbose) {
  if (!verbose) return;
  if (!search.file) {
    console::print("No .yaml config file found in script directory: {}", utf8_of(search.program_folder));
    return;
  }
  if (search.passed_over.empty()) return;
  std::string names;
  for (const std::string& name : search.passed_over) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  console::print("Config files not read (only one is used): {}", names);
}

std::string config_file_label(const std::string& path) {
  const fs::path file = path_from_utf8(path);
  const auto user_folder = user_config_folder();
  std::error_code error;
  // With an error code the comparison does not throw; when it fails it gives false and the bare
  // name is used.
  if (user_folder && fs::equivalent(file.parent_path(), *user_folder, error)) return utf8_of(file);
  return base_name(path);
}

}  // namespace corvala
