// The three-line banner that opens a stage: a rule, the stage's name set in "=", a rule.
#pragma once

#include <string>
#include <string_view>

namespace corvala {

// The rule of "=" that frames banners and the usage text, 73 characters.
std::string stage_rule();

// An empty line, then the banner, then an empty line.
void print_stage_banner(std::string_view stage_name);

}  // namespace corvala
