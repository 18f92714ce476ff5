// The three-line banner that opens a stage: a rule, the stage's name set in "=", a rule.
#pragma once

#include <string_view>

namespace corvala {

// An empty line, then the banner, then an empty line.
void print_stage_banner(std::string_view stage_name);

}  // namespace corvala
