#pragma once

#include <string>

namespace corvala {

// A number as the program prints it where no format is fixed: the shortest text that reads back
// to the same value, always with a decimal point or an exponent (-0.5, -1.0, 0.2, 1e-05).
std::string format_plain(double value);

}  // namespace corvala
