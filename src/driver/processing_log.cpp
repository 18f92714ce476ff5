#include "driver/processing_log.h"

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/output_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace corvala {
namespace {

// Text mode: the platform's own line ends on disk (CR LF on Windows). The file takes its name only
// once it is whole, so a full disk leaves no empty or cut-off log behind.
void write_text_file(const fs::path& path, const std::string& text) {
  OutputFile output(utf8_of(path));
  errno = 0;
  std::ofstream out(path_from_utf8(output.path()), std::ios::out | std::ios::trunc);
  if (!out) throw std::system_error(errno, std::generic_category(), utf8_of(path));
  out << text;
  out.close();
  if (!out) throw std::system_error(errno, std::generic_category(), utf8_of(path));
  output.commit();
}

}  // namespace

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
    write_text_file(path_from_utf8(output_dir) / path_from_utf8(name), captured);
    console::print("Processing log saved: {}", name);
    return true;
  } catch (const std::exception& e) {
    console::print("Log save error: {}", e.what());
    return false;
  }
}

void save_exit_error(const std::string& output_dir, const std::string& error, const std::string& trace) {
  try {
    write_text_file(path_from_utf8(output_dir) / "exit_error.txt",
                    fmt::format("Exit error: {}\n{}\n", error, trace));
  } catch (const std::exception&) {
    // Nothing more can be told to a user whose console is gone.
  }
}

}  // namespace corvala
