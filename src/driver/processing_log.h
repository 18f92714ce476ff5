// The processing log: the console text of a normal run, saved beside the unified files.
#pragma once

#include <ctime>
#include <string>

namespace corvala {

// "LUFS_processing_log_YYYYMMDD_HHMMSS.txt" for a local time.
std::string log_file_name(const std::tm& local_time);

// Writes `captured` into `output_dir` under the name of `stamp` and prints one line about it;
// prints nothing when the text is blank. False when the log could not be saved. Never throws.
bool save_processing_log(const std::string& captured, const std::string& output_dir,
                         const std::tm& stamp);

// Writes exit_error.txt into `output_dir` when standard input failed at the exit pause; any failure
// of its own is ignored.
void save_exit_error(const std::string& output_dir, const std::string& error, const std::string& trace);

}  // namespace corvala
