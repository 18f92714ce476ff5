// The report files of a run, read back by a JSON parser and a CSV reader, against the console and
// FFmpeg's own figures; and runs that only analyse.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "platform/process.h"
#include "support/fixtures.h"

namespace corvala {
namespace {

using nlohmann::json;
using testing::RunOptions;
using testing::ScratchFolder;
using testing::Section;

// Names with a comma, a quote and a line break where the file system takes them.
std::string odd_name() {
  return testing::native_line_end() == "\n" ? "03 Live, \"Encore\"\nPart 2.wav" : "03 Live, Encore.wav";
}

// Tracks without DC offsets: a run's first iteration lands, so the analysis predicts its gains.
// The second alternates 5 s at two levels 10 dB apart: a loudness range FFmpeg can tell.
void make_album(const ScratchFolder& work) {
  fs::create_directories(work.path() / "album");
  testing::write_wav(work.file("album/01 Tone.wav"), 48000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24,
                     {{0.5, 0.0}, {6.0, 0.5, 440.0}, {1.0, 0.0}});
  std::vector<Section> steps;
  for (int i = 0; i < 4; ++i) {
    steps.push_back({5.0, 0.3, 1000.0});
    steps.push_back({5.0, 0.3 / std::sqrt(10.0), 1000.0});
  }
  testing::write_wav(work.file("album/02 Steps.wav"), 44100, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                     steps);
  testing::write_wav(work.file("album/" + odd_name()), 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                     {{6.0, 0.1, 220.0}, {1.0, 0.0}});
}

fs::path only_file(const fs::path& folder, const std::string& extension) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == extension) found.push_back(entry.path());
  EXPECT_EQ(found.size(), 1u) << extension;
  return found.empty() ? fs::path() : found.front();
}

const json& file_named(const json& report, const std::string& base) {
  for (const json& file : report["files"])
    if (base_name(file["input_path"].get<std::string>()) == base) return file;
  ADD_FAILURE() << base << " not in the report";
  static const json none;
  return none;
}

// The report table's row of a file: gain, RMS, loudness and true peak before and after.
struct Row {
  double gain, rms_before, rms_after, lufs_before, lufs_after, tp_before, tp_after;
};
std::optional<Row> console_row(const std::vector<std::string>& lines, const std::string& name) {
  const std::string start = name.substr(0, std::min<std::size_t>(name.size(), 12));
  for (const std::string& line : lines) {
    Row r{};
    if (!line.starts_with(start) || line.size() < 37) continue;
    if (std::sscanf(line.c_str() + 37, "%lf %lf -> %lf %lf -> %lf %lf -> %lf", &r.gain,
                    &r.rms_before, &r.rms_after, &r.lufs_before, &r.lufs_after, &r.tp_before,
                    &r.tp_after) == 7)
      return r;
  }
  return std::nullopt;
}

double console_value(const std::vector<std::string>& lines, const std::string& start) {
  for (const std::string& line : lines)
    if (line.starts_with(start)) return std::stod(line.substr(start.size()));
  ADD_FAILURE() << "no line " << start;
  return 0.0;
}

TEST(ReportFiles, JsonAndCsvOfARealAlbumAgreeWithTheConsoleAndFfmpeg) {
  ScratchFolder work;
  make_album(work);
  const auto run = testing::run_corvala({"--cd", "--no-pause", work.file("album")},
                                        RunOptions().set(&RunOptions::input, ""));
  ASSERT_EQ(run.exit_code, 0) << run.out;
  const auto lines = run.lines();
  const fs::path out = work.path() / "album" / "output_unified";
  const fs::path json_path = only_file(out, ".json");
  const fs::path csv_path = only_file(out, ".csv");
  // One stamp for the log and both reports.
  const std::string stamp = utf8_of(json_path.stem()).substr(std::string("corvala_report_").size());
  EXPECT_EQ(utf8_of(csv_path.stem()), "corvala_report_" + stamp);
  EXPECT_TRUE(fs::exists(out / ("LUFS_processing_log_" + stamp + ".txt")));

  const json report = json::parse(testing::read_file_bytes(utf8_of(json_path)));
  EXPECT_EQ(report["schema"], 3);
  EXPECT_EQ(report["program"]["name"], "corvala");
  for (const char* key : {"started_at", "ended_at"}) EXPECT_TRUE(report[key].is_string()) << key;
  const json& album = report["album"];
  EXPECT_EQ(album["iterations"].get<int>() > 0, true);
  EXPECT_EQ(album["ceiling_dbtp"], -0.5);
  EXPECT_EQ(album["target_set_by"], "ceiling");
  EXPECT_NEAR(album["target_lufs"].get<double>(), console_value(lines, "  Target LUFS: "), 0.05);
  EXPECT_NEAR(album["highest_true_peak_dbtp"].get<double>(),
              console_value(lines, "  Max True Peak: "), 0.05);
  // The report's dBTP has thousandths: its ratio is as close as 1e-4.
  EXPECT_NEAR(album["replaygain_album_peak"].get<double>(),
              std::pow(10.0, album["highest_true_peak_dbtp"].get<double>() / 20.0), 1e-4);
  EXPECT_TRUE(album["replaygain_album_gain_db"].is_number());

  ASSERT_EQ(report["files"].size(), 3u);
  for (const json& file : report["files"]) {
    for (const char* key :
         {"input_path", "status", "error", "format", "head_trimmed_s", "tail_trimmed_s",
          "integrated_lufs", "true_peak_dbtp", "loudness_range_lu", "dc_offset", "gain_db",
          "predicted_true_peak_dbtp", "final_lufs", "final_true_peak_dbtp", "unified_file",
          "alac_file", "cd_file", "cd_true_peak_dbtp", "cd_trim_db"})
      EXPECT_TRUE(file.contains(key)) << key;
    // Each copy has a trim, the album's one (0 where no copy passed the ceiling).
    EXPECT_TRUE(file["cd_trim_db"].is_number()) << file.dump();
    EXPECT_EQ(file["cd_trim_db"], report["files"][0]["cd_trim_db"]);
    EXPECT_EQ(file["status"], "delivered");
    EXPECT_TRUE(file["error"].is_null());
    for (const char* key : {"alac_file", "cd_file", "unified_file"})
      EXPECT_TRUE(file[key].is_string()) << key;
    // ReplayGain of the unified file's last measurement: -18 LUFS minus its loudness, its peak as
    // a ratio.
    EXPECT_NEAR(file["replaygain_track_gain_db"].get<double>(),
                -18.0 - file["final_lufs"].get<double>(), 0.005 + 1e-4);
    EXPECT_NEAR(file["replaygain_track_peak"].get<double>(),
                std::pow(10.0, file["final_true_peak_dbtp"].get<double>() / 20.0), 1e-4);
    const std::string name = base_name(file["input_path"].get<std::string>());
    if (name.find('\n') != std::string::npos) continue;  // a console row cannot hold it whole
    const std::optional<Row> row = console_row(lines, name);
    ASSERT_TRUE(row.has_value()) << name << "\n" << run.out;
    EXPECT_NEAR(file["gain_db"].get<double>(), row->gain, 0.005 + 1e-4) << name;
    EXPECT_NEAR(file["integrated_lufs"].get<double>(), row->lufs_before, 0.05 + 1e-4) << name;
    EXPECT_NEAR(file["final_lufs"].get<double>(), row->lufs_after, 0.05 + 1e-4) << name;
    EXPECT_NEAR(file["final_true_peak_dbtp"].get<double>(), row->tp_after, 0.05 + 1e-4) << name;
  }
  const json& tone = file_named(report, "01 Tone.wav");
  EXPECT_EQ(tone["format"]["sample_rate_hz"], 48000);
  EXPECT_EQ(tone["format"]["bits"], 24);
  EXPECT_EQ(tone["format"]["float"], false);
  EXPECT_NEAR(tone["format"]["duration_s"].get<double>(), 7.5, 1e-6);
  EXPECT_NEAR(tone["head_trimmed_s"].get<double>(), 0.3, 0.05);
  EXPECT_EQ(tone["dc_offset"].size(), 2u);
  EXPECT_EQ(file_named(report, "02 Steps.wav")["format"]["float"], true);

  // The loudness range of the steps, as FFmpeg's own summary gives it for the input.
  const ProcessOutput scan = run_process(
      {"ffmpeg", "-hide_banner", "-nostats", "-i", work.file("album/02 Steps.wav"), "-af",
       "ebur128", "-f", "null", "-"},
      120);
  const std::string text = decode_utf8_lossy(scan.err);
  const std::size_t lra_at = text.rfind("LRA:");
  ASSERT_NE(lra_at, std::string::npos) << text;
  const double ffmpeg_lra = std::stod(text.substr(lra_at + 4));
  EXPECT_GT(ffmpeg_lra, 5.0);
  EXPECT_NEAR(file_named(report, "02 Steps.wav")["loudness_range_lu"].get<double>(), ffmpeg_lra,
              0.1);

  // The CSV, read by Python's csv module where Python is at hand.
  const std::string python = testing::program_on_path("python3");
  if (python.empty()) GTEST_SKIP() << "python3 is not on PATH: the CSV was not read back";
  const ProcessOutput read = run_process(
      {python, "-c",
       "import csv,json,sys\n"
       "rows=list(csv.reader(open(sys.argv[1],newline='',encoding='utf-8')))\n"
       "print(json.dumps(rows))",
       utf8_of(csv_path)},
      60);
  ASSERT_EQ(read.exit_code, 0) << read.err;
  const json rows = json::parse(read.out);
  ASSERT_EQ(rows.size(), 4u);
  for (const json& row : rows) EXPECT_EQ(row.size(), rows[0].size());
  EXPECT_EQ(rows[0][0], "input_path");
  EXPECT_NE(std::find(rows[0].begin(), rows[0].end(), "cd_trim_db"), rows[0].end()) << rows[0];
  // The album's ReplayGain gain on every file's row.
  const auto album_gain_column =
      std::find(rows[0].begin(), rows[0].end(), "replaygain_album_gain_db") - rows[0].begin();
  ASSERT_LT(album_gain_column, static_cast<std::ptrdiff_t>(rows[0].size())) << rows[0];
  for (std::size_t i = 1; i < rows.size(); ++i)
    EXPECT_EQ(std::stod(rows[i][album_gain_column].get<std::string>()),
              album["replaygain_album_gain_db"].get<double>());
  bool odd_found = false;
  for (const json& row : rows)
    odd_found = odd_found || base_name(row[0].get<std::string>()) == odd_name();
  EXPECT_TRUE(odd_found) << read.out;
}

// A run that only analyses leaves the album as it was but for output_unified/ with the log and
// the reports, and its gains are the ones a delivering run then applies.
TEST(ReportFiles, AnalyzeOnlyDeliversNothingAndPredictsTheGains) {
  ScratchFolder work, temp;
  make_album(work);
  const fs::path album = work.path() / "album";
  const auto analysed = testing::run_corvala(
      {"--analyze-only", "--no-pause", work.file("album")},
      RunOptions().set(&RunOptions::input, "").set(&RunOptions::temp_dir, utf8_of(temp.path())));
  ASSERT_EQ(analysed.exit_code, 0) << analysed.out;
  EXPECT_NE(analysed.out.find("Unified Target LUFS (T-LUFS): "), std::string::npos);
  EXPECT_EQ(analysed.out.find("STEP3"), std::string::npos);
  std::set<std::string> in_album, in_output;
  for (const auto& entry : fs::directory_iterator(album)) in_album.insert(utf8_of(entry.path().filename()));
  for (const auto& entry : fs::directory_iterator(album / "output_unified"))
    in_output.insert(utf8_of(entry.path().extension()));
  EXPECT_EQ(in_album, (std::set<std::string>{"01 Tone.wav", "02 Steps.wav", odd_name(), "output_unified"}));
  EXPECT_EQ(in_output, (std::set<std::string>{".txt", ".json", ".csv"}));
  EXPECT_TRUE(fs::is_empty(temp.path()));
  const json predicted =
      json::parse(testing::read_file_bytes(utf8_of(only_file(album / "output_unified", ".json"))));
  EXPECT_EQ(predicted["analyze_only"], true);
  // Nothing delivered, nothing tagged: no ReplayGain figures.
  EXPECT_TRUE(predicted["album"]["replaygain_album_gain_db"].is_null());
  EXPECT_TRUE(predicted["album"]["replaygain_album_peak"].is_null());

  fs::remove_all(album / "output_unified");
  const auto delivered = testing::run_corvala({"--no-cd", "--no-pause", work.file("album")},
                                              RunOptions().set(&RunOptions::input, ""));
  ASSERT_EQ(delivered.exit_code, 0) << delivered.out;
  const json applied =
      json::parse(testing::read_file_bytes(utf8_of(only_file(album / "output_unified", ".json"))));
  for (const json& file : predicted["files"]) {
    const std::string name = base_name(file["input_path"].get<std::string>());
    EXPECT_EQ(file["status"], "analysed") << name;
    EXPECT_TRUE(file["unified_file"].is_null()) << name;
    EXPECT_TRUE(file["replaygain_track_gain_db"].is_null()) << name;
    EXPECT_TRUE(file["replaygain_track_peak"].is_null()) << name;
    EXPECT_NEAR(file["gain_db"].get<double>(), file_named(applied, name)["gain_db"].get<double>(),
                0.01)
        << name;
  }
}

}  // namespace
}  // namespace corvala
