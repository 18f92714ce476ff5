// One line at the bottom of a terminal, rewritten in place while long work runs. It is written to
// the terminal alone (never to a capture, so never to the log) and erased before the next real
// line; where standard output is no terminal it does nothing at all.
#pragma once

#include <mutex>
#include <string_view>

namespace corvala::status_line {

// Whether standard output is a terminal (a console window on Windows).
bool available();

// Replaces the shown status with `text`; does nothing when no terminal is there.
void show(std::string_view text);
// Takes the status away, if one is shown.
void erase();

// Held by the console while it writes a line, which it does only after erase_locked(): so a
// status never lands inside a line.
std::mutex& mutex();
void erase_locked();

}  // namespace corvala::status_line
