// Where a run writes: everything goes beside the first input, whatever folders the others are in.
#pragma once

#include <string>

namespace corvala {

// `output_unified` beside the first input: unified files, album folders, CD copies, the log.
std::string output_folder_for(const std::string& first_input);
// `trimmed` beside the first input: the intermediate files of STEP1.
std::string trimmed_folder_for(const std::string& first_input);

}  // namespace corvala
