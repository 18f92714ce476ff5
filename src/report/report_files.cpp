/*
 * Renders a RunReport as a JSON text and a CSV text and saves both under one stem built from the
 * run's time stamp. Rendering only reads the report, and each value goes through a small helper
 * that settles how a missing one looks: null in the JSON, an empty quoted field in the CSV. The
 * two renderers list their fields separately, so a new field has to be added to the JSON object,
 * to the CSV header and, in the same place, to the CSV row. The save step calls both renderers and
 * turns their exceptions into a printed line and a false result.
 */
#include "report/report_files.h"

#include "platform/console.h"
#include "platform/files.h"
#include "platform/output_file.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace corvala {
namespace {

using nlohmann::ordered_json;

// A value the stage did not reach, or one that is no number (the peak of silence), is null.
// Levels keep the thousandths the meter reads to; rounding keeps 0.1 from printing as
// 0.10000000000000001.
ordered_json number(const std::optional<double>& value, int decimals = 3) {
  // The check for a missing value comes first, because isfinite reads through the optional.
  if (!value || !std::isfinite(*value)) return nullptr;
  // Rounds by way of text: -9.87654 at three decimals becomes "-9.877", and the double nearest to
  // that prints as -9.877 again.
  return std::stod(fmt::format("{:.{}f}", *value, decimals));
}

// An empty string means nothing was recorded, so a reader of the JSON tests for null alone and
// does not meet "" here.
ordered_json text(const std::string& value) {
  if (value.empty()) return nullptr;
  return value;
}

// The ordered JSON type keeps the keys in the order they are listed here; the default type would
// sort them by name.
ordered_json file_json(const FileReport& file) {
  // Starts as null so that the "format" key is there even for an input whose header could not be
  // read.
  ordered_json format = nullptr;
  if (file.format) {
    format = ordered_json{{"sample_rate_hz", file.format->sample_rate_hz},
                          {"channels", file.format->channels},
                          {"bits", file.format->bits},
                          {"float", file.format->floating_point},
                          {"subtype", file.format->subtype},
                          {"duration_s", number(file.format->duration_seconds, 6)}};
  }
  // Null, not an empty array, when no offsets were recorded. Seven decimals because offsets are
  // small parts of full scale: 0.0000123 would round to 0 at the default three.
  ordered_json dc = nullptr;
  if (!file.dc_offsets.empty()) {
    dc = ordered_json::array();
    for (const double offset : file.dc_offsets) dc.push_back(number(offset, 7));
  }
  return ordered_json{
      {"input_path", file.input_path},
      {"status", file.status},
      {"error", text(file.error)},
      {"format", format},
      {"head_trimmed_s", number(file.head_trimmed_seconds)},
      {"tail_trimmed_s", number(file.tail_trimmed_seconds)},
      {"integrated_lufs", number(file.lufs)},
      {"true_peak_dbtp", number(file.true_peak_db)},
      {"loudness_range_lu", number(file.loudness_range_lu)},
      {"dc_offset", dc},
      {"gain_db", number(file.gain_db, 4)},
      {"predicted_true_peak_dbtp", number(file.predicted_true_peak_db)},
      {"final_lufs", number(file.final_lufs)},
      {"final_true_peak_dbtp", number(file.final_true_peak_db)},
      {"unified_file", text(file.unified_file)},
      {"alac_file", text(file.alac_file)},
      {"cd_file", text(file.cd_file)},
      {"cd_true_peak_dbtp", number(file.cd_true_peak_db)},
      {"cd_trim_db", number(file.cd_trim_db, 4)},
      {"replaygain_track_gain_db", number(file.replaygain_track_gain_db, 2)},
      {"replaygain_track_peak", number(file.replaygain_track_peak, 6)},
  };
}

// Doubles each inner quote, so a"b becomes "a""b"; a single one would end the field early. Commas
// and line breaks need nothing more inside the quotes. Going byte by byte is fine for UTF-8, where
// no byte of a longer character equals a quote.
std::string csv_field(const std::string& value) {
  std::string quoted = "\"";
  for (const char c : value) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// A missing value still gives a field, "", so the columns after it keep their places. Unlike the
// JSON numbers, the text stays as formatted: -14 is written as "-14.000".
std::string csv_number(const std::optional<double>& value, int decimals = 3) {
  if (!value || !std::isfinite(*value)) return csv_field("");
  return csv_field(fmt::format("{:.{}f}", *value, decimals));
}

}  // namespace

// A tm counts years from 1900 and months from 0, so tm_year 124 and tm_mon 0 give 202401. The zero
// padding makes the names sort by time.
std::string report_file_stem(const std::tm& t) {
  return fmt::format("corvala_report_{:04}{:02}{:02}_{:02}{:02}{:02}", t.tm_year + 1900,
                     t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

std::string report_json(const RunReport& report) {
  // Made an array at once, so that a run without files writes [] and not null.
  ordered_json files = ordered_json::array();
  for (const FileReport& file : report.files) files.push_back(file_json(file));
  // The ceiling and the iteration count are plain values that are there in every report, so they
  // skip the null check, and the ceiling is written unrounded.
  const ordered_json album{
      {"mode", report.mode},
      {"preset", report.preset ? ordered_json(*report.preset) : ordered_json(nullptr)},
      {"target_limit_lufs", number(report.target_limit_lufs)},
      {"ceiling_dbtp", report.ceiling_db},
      {"target_lufs", number(report.target_lufs)},
      {"target_set_by", text(report.target_set_by)},
      {"iterations", report.iterations},
      {"loudness_range_after_lu", number(report.loudness_range_after_lu)},
      {"highest_true_peak_dbtp", number(report.highest_true_peak_db)},
      {"replaygain_album_gain_db", number(report.replaygain_album_gain_db, 2)},
      {"replaygain_album_peak", number(report.replaygain_album_peak, 6)},
  };
  const ordered_json whole{
      {"schema", kReportSchema},
      {"program", {{"name", "corvala"}, {"version", report.version}}},
      {"started_at", report.started_at},
      {"ended_at", report.ended_at},
      {"analyze_only", report.analyze_only},
      {"album", album},
      {"files", files},
  };
  // Names that are not valid UTF-8 (possible on Linux) are replaced, not a reason to fail.
  return whole.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

std::string report_csv(const RunReport& report) {
  // The order here must match the order of the cells in each row below; nothing compares the two,
  // and a cell out of place would shift values under the wrong names.
  const char* const header[] = {
      "input_path",       "status",          "error",          "sample_rate_hz",
      "channels",         "bits",            "float",          "duration_s",
      "head_trimmed_s",   "tail_trimmed_s",  "integrated_lufs", "true_peak_dbtp",
      "loudness_range_lu", "dc_offset",      "gain_db",        "predicted_true_peak_dbtp",
      "final_lufs",       "final_true_peak_dbtp", "unified_file", "alac_file",
      "cd_file",          "cd_true_peak_dbtp", "replaygain_track_gain_db",
      "replaygain_track_peak", "replaygain_album_gain_db", "replaygain_album_peak",
      "cd_trim_db"};
  std::string csv;
  for (std::size_t i = 0; i < std::size(header); ++i) {
    if (i > 0) csv += ',';
    csv += csv_field(header[i]);
  }
  csv += "\r\n";
  for (const FileReport& file : report.files) {
    std::string dc;
    // The number of channels differs between files, so the offsets share one field, parted by
    // spaces: "0.0001234 -0.0000560". No offsets leave it empty.
    for (const double offset : file.dc_offsets) {
      if (!dc.empty()) dc += ' ';
      dc += fmt::format("{:.7f}", offset);
    }
    const std::optional<FileFormat>& format = file.format;
    // Every row has all its cells, whatever the file's stage or status; a file without a format
    // leaves its five format cells empty.
    const std::vector<std::string> row{
        csv_field(file.input_path),
        csv_field(file.status),
        csv_field(file.error),
        csv_field(format ? std::to_string(format->sample_rate_hz) : ""),
        csv_field(format ? std::to_string(format->channels) : ""),
        csv_field(format ? std::to_string(format->bits) : ""),
        csv_field(format ? (format->floating_point ? "true" : "false") : ""),
        csv_number(format ? std::optional(format->duration_seconds) : std::nullopt),
        csv_number(file.head_trimmed_seconds),
        csv_number(file.tail_trimmed_seconds),
        csv_number(file.lufs),
        csv_number(file.true_peak_db),
        csv_number(file.loudness_range_lu),
        csv_field(dc),
        csv_number(file.gain_db),
        csv_number(file.predicted_true_peak_db),
        csv_number(file.final_lufs),
        csv_number(file.final_true_peak_db),
        csv_field(file.unified_file),
        csv_field(file.alac_file),
        csv_field(file.cd_file),
        csv_number(file.cd_true_peak_db),
        csv_number(file.replaygain_track_gain_db, 2),
        csv_number(file.replaygain_track_peak, 6),
        // The album's values stand on the row of each file that carries them.
        csv_number(file.replaygain_track_gain_db ? report.replaygain_album_gain_db : std::nullopt,
                   2),
        csv_number(file.replaygain_track_peak ? report.replaygain_album_peak : std::nullopt, 6),
        csv_number(file.cd_trim_db, 4),
    };
    // A comma goes before every cell but the first, so none trails at the end of the row.
    for (std::size_t i = 0; i < row.size(); ++i) csv += (i ? "," : "") + row[i];
    csv += "\r\n";
  }
  return csv;
}

bool save_report_files(const RunReport& report, const std::string& output_dir,
                       const std::tm& stamp) {
  // Rendering and path conversion happen inside the try as well, so a failure there is reported in
  // the same way as a failed write.
  try {
    const fs::path folder = path_from_utf8(output_dir);
    const std::string stem = report_file_stem(stamp);
    // Binary: the CSV's CRLF is its own, and JSON's "\n" stays one byte on every platform.
    write_whole_file(folder / path_from_utf8(stem + ".json"), report_json(report), false);
    // The JSON is already in place here: if this write fails, the result is false but the JSON
    // file stays.
    write_whole_file(folder / path_from_utf8(stem + ".csv"), report_csv(report), false);
    return true;
  } catch (const std::exception& e) {
    console::print("Report save error: {}", e.what());
    return false;
  }
}

}  // namespace corvala
