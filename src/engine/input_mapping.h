// Inputs that would write over one another: the same file twice, one name in two folders, names
// that differ only in letter case, or an input that another input's output would replace. The
// first of such inputs is kept; no two tasks ever write one file and no input is ever overwritten.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace corvala {

// Prints one warning per skipped input and returns the kept inputs in their order. `duplicates`,
// when given, counts the skipped inputs that are the very file of a kept one: that file still
// goes through once, so nothing of the album is lost by skipping them.
std::vector<std::string> drop_colliding_inputs(const std::vector<std::string>& file_paths,
                                               const std::string& trimmed_dir,
                                               const std::string& output_dir,
                                               std::size_t* duplicates = nullptr);

}  // namespace corvala
