/*
 * Turns the system clock into local time, as a struct or as text, filling its own structs rather
 * than the C library's shared one.
 */
#include "platform/clock.h"

#include <fmt/format.h>

namespace corvala {

std::tm local_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  return local;
}

std::string local_time_iso8601() {
  // One instant feeds both breakdowns, so their difference is purely the offset.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  std::tm utc{};
#ifdef _WIN32
  localtime_s(&local, &now);
  gmtime_s(&utc, &now);
#else
  localtime_r(&now, &local);
  gmtime_r(&now, &utc);
#endif
  // The offset is the local clock less UTC's, both read back as local times.
  utc.tm_isdst = local.tm_isdst;
  const long offset = static_cast<long>(std::difftime(std::mktime(&local), std::mktime(&utc)));
  // The sign is printed separately, so the digits need the magnitude: -12600 s gives 210 minutes,
  // shown as -03:30.
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

}  // namespace corvala
