#include "text/banner.h"

#include <string>

#include "platform/console.h"

namespace corvala {

namespace {
constexpr int kWidth = 73;
}  // namespace

std::string stage_rule() { return std::string(kWidth, '='); }

void print_stage_banner(std::string_view stage_name) {
  const std::string rule = stage_rule();
  console::line("");
  console::line(rule);
  // fmt puts the odd "=" of an uneven split on the right: 33 + " STEP3 " + 33, 32 + " OPTION "
  // + 33.
  console::print("{:=^{}}", fmt::format(" {} ", stage_name), kWidth);
  console::line(rule);
  console::line("");
}

}  // namespace corvala
