/*
 * Keeps one status text on the terminal's current line, with the shown width, guarded by one
 * mutex, telling the next rewrite or erase how much to blank.
 */
#include "platform/status_line.h"

#include <iostream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace corvala::status_line {
namespace {

std::size_t g_shown_width = 0;  // columns of the status on screen; 0: none

}  // namespace

bool available() {
  static const bool terminal = [] {
#ifdef _WIN32
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
#else
    return isatty(STDOUT_FILENO) == 1;
#endif
  }();
  return terminal;
}

std::mutex& mutex() {
  static std::mutex instance;
  return instance;
}

// The caller already holds mutex(), which is not recursive, so erase() or show() must not be
// called there.
void erase_locked() {
  if (g_shown_width == 0) return;
  // Spaces rather than an escape sequence: every console takes them.
  std::cout << '\r' << std::string(g_shown_width, ' ') << '\r' << std::flush;
  g_shown_width = 0;
}

void show(std::string_view text) {
  if (!available()) return;
  std::lock_guard lock(mutex());
  const std::size_t old_width = g_shown_width;
  std::cout << '\r' << text;
  // Going from 10 columns to 4 writes 6 blanks, then the text again so the cursor ends right
  // behind it.
  if (old_width > text.size()) std::cout << std::string(old_width - text.size(), ' ') << '\r' << text;
  std::cout << std::flush;
  // At least 1, since 0 means no status.
  g_shown_width = std::max<std::size_t>(text.size(), 1);
}

void erase() {
  std::lock_guard lock(mutex());
  erase_locked();
}

}  // namespace corvala::status_line
