/*
 * Derives a file's format from its sound header and finds a file's record by the name a stage
 * knows it by. The lookups scan the records in order and return the first match; only the lookup
 * by input path adds a record when there is none.
 */
#include "report/run_report.h"

#include "platform/sound_file.h"


namespace corvala {

FileFormat file_format_of(const SoundInfo& info) {
  FileFormat format;
  format.sample_rate_hz = info.sample_rate_hz;
  format.channels = info.channels;
  format.subtype = info.subtype_name();
  format.floating_point = format.subtype == "FLOAT" || format.subtype == "DOUBLE";
  // The digits after the prefix are the width: "PCM_24" gives 24.
  if (format.subtype.starts_with("PCM_")) format.bits = std::stoi(format.subtype.substr(4));
  if (format.subtype == "FLOAT") format.bits = 32;
  if (format.subtype == "DOUBLE") format.bits = 64;
  if (info.sample_rate_hz > 0)
    format.duration_seconds = static_cast<double>(info.frames) / info.sample_rate_hz;
  return format;
}

FileReport& RunReport::input(const std::string& input_path) {
  for (FileReport& file : files)
    if (file.input_path == input_path) return file;
  // Adding a record may move the others in memory, so references and pointers from earlier lookups
  // must not be used after it.
  files.push_back(FileReport{});
  files.back().input_path = input_path;
  return files.back();
}

FileReport* RunReport::analysed(const std::string& analysed_name) {
  // An empty name must not match, or it would find the first file that has no analysed name yet.
  for (FileReport& file : files)
    if (!analysed_name.empty() && file.analysed_name == analysed_name) return &file;
  return nullptr;
}

FileReport* RunReport::unified(const std::string& unified_name) {
  for (FileReport& file : files)
    if (!unified_name.empty() && file.unified_file == unified_name) return &file;
  return nullptr;
}

void RunReport::fail(FileReport& file, const std::string& error) {
  if (file.status == "failed" || file.status == "skipped") return;
  file.status = "failed";
  file.error = error;
}

}  // namespace corvala
