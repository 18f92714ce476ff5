/*
 * Prints a file's outcome line, then calls progress::file_done(), for failures as well as
 * completions.
 */
#include "unify/progress.h"
#include "report/progress.h"

#include "platform/console.h"

namespace corvala {

void print_file_completed(int index, std::size_t total, const std::string& file_name) {
  // `index` counts from 0: index 0 of 12 prints (1/12).
  console::print("  Completed ({}/{}): {}", index + 1, total, file_name);
  progress::file_done();
}

void print_file_error(const std::string& file, const std::string& error) {
  console::print("  Error: {} - {}", file, error);
  progress::file_done();
}

}  // namespace corvala
