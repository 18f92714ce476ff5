// Which configuration file a run reads: the one beside the executable (a portable copy, as the
// Windows zip is used), else the one in the user's configuration folder (an installed program).
#pragma once

#include "platform/files.h"

#include <optional>
#include <string>
#include <vector>

namespace corvala {

struct ConfigSearch {
  fs::path program_folder;
  std::optional<std::string> file;       // the file to read, full path
  std::vector<std::string> passed_over;  // the other *.yaml files of its folder, by name
};

// The pick within one folder: corvala.yaml when the folder holds it, so that a copy Explorer
// made beside it ("corvala - Copy.yaml") cannot win; else the first *.yaml in code-point order.
ConfigSearch choose_config_in(const fs::path& folder);

// Beside the executable first, then the user's configuration folder.
ConfigSearch find_config_file();

// The lines that go with the file once it has been read (only with `verbose`): the files of its
// folder that were passed over, or that no file was found.
void report_config_search(const ConfigSearch& search, bool verbose);

// How the "Config loaded" line names `path`: by its full path when it lies in the user's
// configuration folder, which a user may not know of, else by its name alone.
std::string config_file_label(const std::string& path);

}  // namespace corvala
