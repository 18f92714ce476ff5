#include "driver/processing_log.h"

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/output_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace corvala {
std::string log_file_name(const std::tm& t) {
  return fmt::format("LUFS_processing_log_{:04}{:02}{:02}_{:02}{:02}{:02}.txt", t.tm_year + 1900,
                     t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

bool save_processing_log(const std::string& captured, const std::string& output_dir,
                         const std::tm& stamp) {
  const bool blank = std::all_of(captured.begin(), captured.end(),
                                 [](unsigned char c) { return std::isspace(c) != 0; });
  if (blank) return true;
  try {
    const std::string name = log_file_name(stamp);
    // Text mode: CR LF on Windows, as Notepad expects. Whole or not at all: a full disk leaves
    // no cut-off log behind.
    write_whole_file(path_from_utf8(output_dir) / path_from_utf8(name), captured, true);
    console::print("Processing log saved: {}", name);
    return true;
  } catch (const std::exception& e) {
    console::print("Log save error: {}", e.what());
    return false;
  }
}

void save_exit_error(const std::string& output_dir, const std::string& error, const std::string& trace) {
  try {
    write_whole_file(path_from_utf8(output_dir) / "exit_error.txt",
                     fmt::format("Exit error: {}\n{}\n", error, trace), true);
  } catch (const std::exception&) {
    // Nothing more can be told to a user whose console is gone.
  }
}

}  // namespace corvala
