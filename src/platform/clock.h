#pragma once

#include <ctime>

namespace corvala {

// The local date and time now.
std::tm local_time_now();

}  // namespace corvala
