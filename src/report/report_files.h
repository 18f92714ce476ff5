// The report files of a run: corvala_report_<date>_<time>.json and .csv beside the processing log,
// with the log's stamp.
#pragma once

#include "report/run_report.h"

#include <ctime>
#include <string>

namespace corvala {

// Raised whenever a field is added, renamed or changes its meaning.
inline constexpr int kReportSchema = 3;

// "corvala_report_YYYYMMDD_HHMMSS" for a local time.
std::string report_file_stem(const std::tm& local_time);

// The whole report as JSON: every field present, null where a stage did not reach the file.
std::string report_json(const RunReport& report);

// One row per file after a header row, RFC 4180: every field quoted, quotes doubled, CRLF line
// ends; line breaks inside a name stay inside its quotes.
std::string report_csv(const RunReport& report);

// Writes both files into `output_dir`, each under a temporary name and then renamed. Prints
// "Report save error: ..." and returns false when one could not be written. Never throws.
bool save_report_files(const RunReport& report, const std::string& output_dir,
                       const std::tm& stamp);

}  // namespace corvala
