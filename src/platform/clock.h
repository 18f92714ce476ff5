#pragma once

#include <ctime>
#include <string>

namespace corvala {

// The local date and time now.
std::tm local_time_now();

// The local time now as ISO 8601 with its offset from UTC ("2026-12-15T19:25:00+01:00").
std::string local_time_iso8601();

}  // namespace corvala
