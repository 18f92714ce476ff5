// A strict syntax pass over a configuration file. yaml-cpp, which reads the values, lets some
// malformed files through (a quoted value that never closes reads as a value); libyaml, the
// reference parser, rejects them, so a file is parsed by it first.
#pragma once

#include <optional>
#include <string>

namespace corvala {

// The parser's description of the first syntax fault of `text` ("error at line 3, column 1: found
// unexpected end of stream while scanning a quoted scalar"), or nothing when there is none.
std::optional<std::string> yaml_syntax_fault(const std::string& text);

}  // namespace corvala
