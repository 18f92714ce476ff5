// The per-file progress lines that the analysis and every iteration print as results arrive.
#pragma once

#include <cstddef>
#include <string>

namespace corvala {

void print_file_completed(int index, std::size_t total, const std::string& file_name);
// `file` is the path in the analysis and the name in the iterations.
void print_file_error(const std::string& file, const std::string& error);

}  // namespace corvala
