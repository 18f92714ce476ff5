#pragma once

#include <string>
#include <vector>

namespace corvala {

// The arguments after the program's own path, as UTF-8 text on every platform.
std::vector<std::string> command_line_arguments(int argc, char** argv);

}  // namespace corvala
