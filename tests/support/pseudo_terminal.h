// Runs a program with a pseudo-terminal as its standard input and output, as a user's terminal
// would be, and collects everything it wrote there.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvala::testing {

// Nothing where no pseudo-terminal can be had (Windows); else the exit status and the output.
struct TerminalRun {
  int exit_code = -1;
  std::string output;  // as the terminal received it, carriage returns included
};
// `on_output`, when given, sees the whole output so far each time more arrives.
std::optional<TerminalRun> run_in_pseudo_terminal(
    const std::vector<std::string>& argv, double timeout_seconds,
    const std::function<void(const std::string&)>& on_output = {});

}  // namespace corvala::testing
