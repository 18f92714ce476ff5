/*
 * Both folders derive from the first input's parent, so a different first input can move them.
 */
#include "engine/run_folders.h"

#include "platform/files.h"

namespace corvala {

std::string output_folder_for(const std::string& first_input) {
  return join_path(parent_of(first_input), "output_unified");
}

std::string trimmed_folder_for(const std::string& first_input) {
  return join_path(parent_of(first_input), "trimmed");
}

}  // namespace corvala
