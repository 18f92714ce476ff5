// Whole runs on generated albums with the real ffmpeg: what lands on disk, what the console and the
// log say, and that nothing of the user's is touched.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <numbers>
#include <set>

#include "platform/process.h"
#include "platform/sound_file.h"
#include "support/fixtures.h"

namespace corvala {
namespace {

using testing::ends_with_lines;
using testing::RunOptions;
using testing::ScratchFolder;

void make_album(const std::string& folder, const std::string& mode = "") {
  std::vector<std::string> argv{CORVALA_MAKE_ALBUM, folder};
  if (!mode.empty()) argv.push_back(mode);
  const ProcessOutput made = run_process(argv, 300);
  ASSERT_EQ(made.exit_code, 0) << made.err;
}

std::map<std::string, std::string> file_contents(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_regular_file())
      files[utf8_of(entry.path().filename())] = testing::read_file_bytes(utf8_of(entry.path()));
  return files;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(utf8_of(entry.path().filename()));
  return names;
}

std::string find_line(const std::vector<std::string>& lines, const std::string& start) {
  for (const auto& line : lines)
    if (line.rfind(start, 0) == 0) return line;
  return {};
}

TEST(AlbumRun, DemoAlbumGoesThroughEveryStep) {
  ScratchFolder work, temp;
  const std::string album = work.file("album");
  make_album(album);
  const auto inputs_before = file_contents(path_from_utf8(album));

  const auto run =
      testing::run_corvala({album}, RunOptions()
                                        .set(&RunOptions::input, "y\n\n")
                                        .set(&RunOptions::temp_dir, utf8_of(temp.path())));
  const auto lines = run.lines();
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(lines[1], "Folder dropped: " + album);
  EXPECT_EQ(lines[2], "  Found 3 WAV file(s) in folder (subfolders excluded)");
  EXPECT_EQ(lines[3], "Total WAV files to process: 3");
  EXPECT_NE(
      find_line(lines, "Settings: Threshold -50.0dB, Head protection 0.2s, Tail protection 1.0s"),
      "");
  EXPECT_NE(find_line(lines, "  -> Converged in iteration "), "") << run.out;
  EXPECT_NE(find_line(lines, "  -> Within limit: OK"), "") << run.out;
  EXPECT_NE(find_line(lines, "Main LUFS processing completed successfully."), "");
  EXPECT_NE(find_line(lines, "Testing conversion capability... OK"), "") << run.out;
  EXPECT_NE(find_line(lines, "Successfully converted 3 files with metadata preservation"), "")
      << run.out;

  // Inputs untouched; the intermediate folder gone; no temporary file left.
  EXPECT_EQ(file_contents(path_from_utf8(album)), inputs_before);
  EXPECT_FALSE(fs::exists(path_from_utf8(album) / "trimmed"));
  EXPECT_TRUE(fs::is_empty(temp.path())) << *names_in(temp.path()).begin();

  const fs::path out = path_from_utf8(album) / "output_unified";
  for (const char* name :
       {"01 Dawn_unified.wav", "02 夜の歌_unified.wav", "03 Café Crème_unified.wav"})
    EXPECT_TRUE(fs::exists(out / path_from_utf8(name))) << name;
  EXPECT_EQ(read_sound_info(utf8_of(out / "01 Dawn_unified.wav")).subtype_name(), "PCM_16");
  EXPECT_EQ(read_sound_info(utf8_of(out / path_from_utf8("02 夜の歌_unified.wav"))).subtype_name(),
            "PCM_24");
  EXPECT_EQ(
      read_sound_info(utf8_of(out / path_from_utf8("03 Café Crème_unified.wav"))).subtype_name(),
      "FLOAT");

  // One common loudness under the ceiling, as an independent measurement sees it.
  const std::string target_line = find_line(lines, "Unified Target LUFS (T-LUFS): ");
  ASSERT_NE(target_line, "");
  std::vector<testing::Measured> measured;
  for (const auto& entry : fs::directory_iterator(out))
    if (entry.path().extension() == ".wav")
      measured.push_back(testing::measure_with_ffmpeg(utf8_of(entry.path())));
  ASSERT_EQ(measured.size(), 3u);
  double highest_peak = -100.0;
  for (const auto& m : measured) {
    EXPECT_NEAR(m.lufs, measured[0].lufs, 0.02);
    highest_peak = std::max(highest_peak, m.true_peak_db);
  }
  // Just under the ceiling (0.01 to 0.05 dB), not merely under it; the thousandths FFmpeg prints
  // are rounded.
  EXPECT_LE(highest_peak, -0.5 - 0.01 + 0.0005);
  EXPECT_GE(highest_peak, -0.5 - 0.05 - 0.0005);
  // A second meter (libebur128's, which reads true peaks a little higher than FFmpeg's) finds
  // every peak at or under the ceiling too.
  if (const std::string loudgain = testing::program_on_path("loudgain"); !loudgain.empty()) {
    std::vector<std::string> argv{loudgain, "-q", "-O"};
    for (const auto& entry : fs::directory_iterator(out))
      if (entry.path().extension() == ".wav") argv.push_back(utf8_of(entry.path()));
    const ProcessOutput scan = run_process(argv, 300);
    ASSERT_EQ(scan.exit_code, 0) << scan.err;
    int files = 0;
    for (const std::string& row : testing::split_lines(scan.out)) {
      const std::vector<std::string> columns = testing::split_at_tabs(row);
      if (columns.size() < 5 || columns[0] == "File" || columns[0] == "Album") continue;
      ++files;
      // True_Peak, linear to six decimals: the dBTP column has only two.
      EXPECT_LE(20.0 * std::log10(std::stod(columns[3])), -0.5) << row;
    }
    EXPECT_EQ(files, 3) << scan.out;
  }

  // ALAC in the album's folder with its tags; CD copies at 44.1 kHz / 16 bit.
  EXPECT_EQ(names_in(out / "Night Songs"),
            (std::set<std::string>{"01 Dawn.m4a", "02 夜の歌.m4a", "03 Café Crème.m4a"}));
  TagLib::FileRef m4a((out / "Night Songs" / path_from_utf8("02 夜の歌.m4a")).c_str());
  ASSERT_FALSE(m4a.isNull());
  EXPECT_EQ(m4a.tag()->title().to8Bit(true), "夜の歌");
  EXPECT_EQ(m4a.tag()->album().to8Bit(true), "Night Songs");
  for (const char* name :
       {"01 Dawn_unified_cd.wav", "02 夜の歌_unified_cd.wav", "03 Café Crème_unified_cd.wav"}) {
    const SoundInfo info = read_sound_info(utf8_of(out / "output_cd44" / path_from_utf8(name)));
    EXPECT_EQ(info.sample_rate_hz, 44100) << name;
    EXPECT_EQ(info.subtype_name(), "PCM_16") << name;
  }

  // The log holds the console text from the first line after the banner to the last line of the
  // CD step, and nothing after it.
  std::string log_name;
  for (const auto& name : names_in(out))
    if (name.rfind("LUFS_processing_log_", 0) == 0) log_name = name;
  ASSERT_NE(log_name, "");
  EXPECT_EQ(find_line(lines, "Processing log saved: "), "Processing log saved: " + log_name);
  // Line ends on disk are the system's own (CR LF on Windows, as Notepad expects), like the
  // console's; the text is the same.
  const std::string raw_log = testing::read_file_bytes(utf8_of(out / log_name));
  EXPECT_TRUE(testing::line_ends_are(raw_log, testing::native_line_end()));
  EXPECT_TRUE(testing::line_ends_are(run.raw_out, testing::native_line_end()));
  const std::string log = testing::with_newlines(raw_log);
  const std::size_t after_banner = run.out.find('\n') + 1;
  const std::size_t saved_line = run.out.find("Processing log saved: ");
  EXPECT_EQ(log, run.out.substr(after_banner, saved_line - after_banner));
  EXPECT_NE(log.find("Convert to CD format? (y/n): "), std::string::npos);
}

TEST(AlbumRun, BadFilesCostTheirLineAndTheOthersGoOn) {
  ScratchFolder work, temp;
  const std::string good = work.file("-01 [Intro] 夜.wav");
  testing::write_wav(good, 48000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24,
                     {{0.5, 0.0}, {3.0, 0.3, 330}, {0.5, 0.0}});
  testing::write_file_bytes(work.file("zero.wav"), "");
  std::string noise(50000, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919) % 251);
  testing::write_file_bytes(work.file("noise.wav"), noise);
  const std::string whole = testing::read_file_bytes(good);
  testing::write_file_bytes(work.file("truncated.wav"), whole.substr(0, 30));
  const auto before = file_contents(work.path());

  const auto run = testing::run_corvala(
      {good, work.file("zero.wav"), work.file("noise.wav"), work.file("truncated.wav")},
      RunOptions()
          .set(&RunOptions::input, "n\n\n")
          .set(&RunOptions::temp_dir, utf8_of(temp.path())));
  const auto lines = run.lines();
  EXPECT_EQ(run.exit_code, 1);  // three inputs dropped
  EXPECT_EQ(lines[1], "Total WAV files to process: 4");
  int trim_errors = 0;
  for (const auto& line : lines)
    if (line.rfind("    Error: Silence trimming failed - ", 0) == 0) ++trim_errors;
  EXPECT_EQ(trim_errors, 3) << run.out;
  EXPECT_NE(find_line(lines, "Silence trimming completed: 1 files"), "") << run.out;
  EXPECT_TRUE(
      fs::exists(work.path() / "output_unified" / path_from_utf8("-01 [Intro] 夜_unified.wav")))
      << run.out;
  EXPECT_TRUE(
      fs::exists(work.path() / "output_unified" / "alac" / path_from_utf8("-01 [Intro] 夜.m4a")) ||
      fs::exists(work.path() / "output_unified" / "alac"))
      << run.out;
  EXPECT_NE(find_line(lines, "Convert to CD format? (y/n): CD format conversion skipped"), "")
      << run.out;
  EXPECT_EQ(file_contents(work.path()), before);
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

// A track too short to have a loudness and one that is silent leave the album at the analysis with
// their reason; they do not set the target, so the other tracks still reach the ceiling.
TEST(AlbumRun, TracksWithoutALoudnessDoNotSetTheTarget) {
  ScratchFolder work, temp;
  testing::write_wav(work.file("a.wav"), 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                     {{0.5, 0.0}, {4.0, 0.5, 440}, {0.5, 0.0}});
  testing::write_wav(work.file("b.wav"), 48000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24,
                     {{4.0, 0.2, 660}});
  testing::write_wav(work.file("short.wav"), 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                     {{0.3, 0.5, 1000}});
  testing::write_wav(work.file("silent.wav"), 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                     {{3.0, 0.0}});
  const auto run = testing::run_corvala(
      {work.file("a.wav"), work.file("b.wav"), work.file("short.wav"), work.file("silent.wav")},
      RunOptions()
          .set(&RunOptions::input, "n\n\n")
          .set(&RunOptions::temp_dir, utf8_of(temp.path())));
  const auto lines = run.lines();
  // The folder's separator is the system's own.
  const auto trimmed = [&](const char* name) { return utf8_of(work.path() / "trimmed" / name); };
  const std::string failed = " - Analysis failed: LUFS and True Peak calculation failed: ";
  EXPECT_NE(find_line(lines, "  Error: " + trimmed("short_trimmed.wav") + failed +
                                 "Too short to measure (0.30 s; a loudness needs 0.4 s)"),
            "")
      << run.out;
  EXPECT_NE(find_line(lines, "  Error: " + trimmed("silent_trimmed.wav") + failed +
                                 "No sound above the gate (-70 LUFS)"),
            "")
      << run.out;
  EXPECT_NE(find_line(lines, "Successfully saved: 2"), "") << run.out;
  const fs::path out = work.path() / "output_unified";
  EXPECT_EQ(names_in(out).count("short_unified.wav") + names_in(out).count("silent_unified.wav"),
            0u);
  const testing::Measured a = testing::measure_with_ffmpeg(utf8_of(out / "a_unified.wav"));
  const testing::Measured b = testing::measure_with_ffmpeg(utf8_of(out / "b_unified.wav"));
  EXPECT_NEAR(a.lufs, b.lufs, 0.02);
  EXPECT_NEAR(std::max(a.true_peak_db, b.true_peak_db), -0.5, 0.05);
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

TEST(AlbumRun, ClosedInputIsReportedAndTheClosingStepsStillRun) {
  ScratchFolder work;
  testing::write_wav(work.file("take.wav"), 48000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24,
                     {{0.5, 0.0}, {3.0, 0.4, 440}, {0.5, 0.0}});
  const auto run =
      testing::run_corvala({work.file("take.wav")}, RunOptions().set(&RunOptions::input, ""));
  const auto lines = run.lines();
  // No answer can come to the CD question: the driver reports it and the log is still written.
  EXPECT_NE(find_line(lines, "Convert to CD format? (y/n): Direct execution error: "), "") << run.out;
  EXPECT_NE(find_line(lines, "Processing log saved: "), "") << run.out;
  EXPECT_FALSE(fs::exists(work.path() / "output_unified" / "output_cd44"));
  const std::string exit_error =
      testing::read_file_bytes(work.file("output_unified/exit_error.txt"));
  EXPECT_EQ(exit_error.rfind("Exit error: ", 0), 0u) << exit_error;
}

TEST(AlbumRun, InterruptionEndsFfmpegRemovesTemporariesAndStillWritesTheLog) {
  ScratchFolder work, temp;
  testing::write_wav(work.file("a.wav"), 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {{2.0, 0.5}});
  // An ffmpeg that passes the checks, then, while measuring, presses Ctrl+C for the user.
  testing::FakeFfmpeg fake(std::string(testing::kPassesTheChecks) + "interrupt-parent\nsleep 30");
  const auto run = testing::run_corvala({work.file("a.wav")},
                                        RunOptions()
                                            .set(&RunOptions::path_prefix, utf8_of(fake.folder()))
                                            .set(&RunOptions::temp_dir, utf8_of(temp.path()))
                                            .set(&RunOptions::timeout_seconds, 25));
  EXPECT_EQ(run.exit_code, 130) << run.out;
  EXPECT_TRUE(fs::is_empty(temp.path()));
  EXPECT_NE(find_line(run.lines(), "Processing log saved: "), "") << run.out;
  EXPECT_EQ(find_line(run.lines(), "Direct execution error"), "") << run.out;
  const auto lines = run.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Processing interrupted by user."), 1) << run.out;
  EXPECT_TRUE(ends_with_lines(lines, {"", "Press Enter to exit..."})) << run.out;
  EXPECT_EQ(find_line(lines, "All processing completed"), "") << run.out;
}

// Two deliveries of one album with the same settings are the same files to the bit, whatever
// the number of workers: the dither noise of the 16-bit files and of the CD copies comes from
// what each file is, not from the clock or the thread that made it.
TEST(AlbumRun, TwoRunsWithOneOrFourWorkersDeliverIdenticalFiles) {
  std::map<std::string, std::string> first;
  for (const int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    ScratchFolder program, work, temp;
    const fs::path exe = program.path() / testing::executable_file_name("corvala");
    fs::copy_file(CORVALA_EXE, exe);
    testing::write_file_bytes(utf8_of(program.path() / "corvala.yaml"),
                              fmt::format("parallel_processing: {{ max_workers: {} }}\n", workers));
    const std::string album = work.file("album");
    make_album(album);
    const auto run = testing::run_corvala({album}, RunOptions()
                                                       .set(&RunOptions::input, "y\n\n")
                                                       .set(&RunOptions::executable, utf8_of(exe))
                                                       .set(&RunOptions::temp_dir, utf8_of(temp.path())));
    ASSERT_EQ(run.exit_code, 0) << run.out;
    const fs::path out = path_from_utf8(album) / "output_unified";
    std::map<std::string, std::string> delivered;
    for (const fs::path& folder : {out, out / "output_cd44"})
      for (const auto& [name, bytes] : file_contents(folder))
        if (name.ends_with(".wav")) delivered[name] = bytes;
    ASSERT_EQ(delivered.size(), 6u);  // three unified files, three CD copies
    if (first.empty())
      first = delivered;
    else
      for (const auto& [name, bytes] : first) EXPECT_TRUE(delivered[name] == bytes) << name;
  }
}

// A bright 96 kHz master: a quiet bed, and once a second a burst of an 8 kHz tone whose crests a
// 24 kHz overtone, in phase against them, holds down. Its bursts give it the album's highest peak
// for its loudness, so it sets the target; the resampler removes the overtone, so its CD copy's
// peaks rise over those of its unified file.
void write_bright_master(const std::string& path) {
  constexpr int kRateHz = 96000;
  constexpr double kSeconds = 6.0;
  const auto frames = static_cast<std::size_t>(kSeconds * kRateHz);
  std::vector<float> samples(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRateHz;
    const double turn = 2 * std::numbers::pi * t;
    const double in_second = std::fmod(t, 1.0);
    const double burst =
        in_second < 0.1 ? 0.5 - 0.5 * std::cos(2 * std::numbers::pi * in_second * 10) : 0.0;
    const double x = 0.02 * std::sin(turn * 200) +
                     0.4 * burst * (std::cos(turn * 8000) - 0.05 * std::cos(turn * 24000));
    samples[2 * i] = samples[2 * i + 1] = static_cast<float>(x);
  }
  testing::write_samples(path, kRateHz, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, samples);
}

// The copies a disc is made of, from a bright track and a mono one: the run trims every copy alike
// so that none passes the ceiling, the mono track's copy has the two channels a disc needs, and
// cdrdao takes the cue sheet. The run ends as a good run does.
TEST(AlbumRun, CdCopiesOfABrightAndAMonoTrackFitTheCeilingAndTheDisc) {
  ScratchFolder work;
  fs::create_directories(work.path() / "album");
  write_bright_master(work.file("album/01 Bright.wav"));
  testing::write_wav(work.file("album/02 Mono.wav"), 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                     {{6.0, 0.2, 330.0}});
  const auto run = testing::run_corvala({"--cd", "--no-pause", work.file("album")},
                                        RunOptions().set(&RunOptions::input, ""));
  ASSERT_EQ(run.exit_code, 0) << run.out;
  const auto lines = run.lines();
  const std::string trimmed = find_line(lines, "  CD copies trimmed by ");
  ASSERT_NE(trimmed, "") << run.out;
  const double trim_db = std::stod(trimmed.substr(std::string("  CD copies trimmed by ").size()));
  EXPECT_LT(trim_db, 0.0);
  EXPECT_NE(find_line(lines, "  CD copies Max True Peak: ").find("-> Within limit: OK"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("exceeds the limit"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("channel(s)"), std::string::npos) << run.out;
  EXPECT_NE(find_line(lines, "All processing completed"), "") << run.out;

  const fs::path out = work.path() / "album" / "output_unified";
  const fs::path cd = out / "output_cd44";
  nlohmann::json report;
  for (const auto& entry : fs::directory_iterator(out))
    if (entry.path().extension() == ".json")
      report = nlohmann::json::parse(testing::read_file_bytes(utf8_of(entry.path())));
  ASSERT_EQ(report["files"].size(), 2u) << report.dump(2);
  double highest = -HUGE_VAL;
  for (const nlohmann::json& file : report["files"]) {
    const std::string name = file["cd_file"].get<std::string>();
    // One trim for the album, as the console says it; the copy as FFmpeg reads it.
    EXPECT_NEAR(file["cd_trim_db"].get<double>(), trim_db, 0.005 + 1e-4) << name;
    EXPECT_EQ(file["cd_trim_db"], report["files"][0]["cd_trim_db"]) << name;
    const double peak =
        testing::measure_with_ffmpeg(utf8_of(cd / path_from_utf8(name))).true_peak_db;
    EXPECT_NEAR(file["cd_true_peak_dbtp"].get<double>(), peak, 0.001 + 1e-4) << name;
    highest = std::max(highest, peak);
    EXPECT_EQ(read_sound_info(utf8_of(cd / path_from_utf8(name))).channels, 2) << name;
  }
  EXPECT_LE(highest, -0.5 - 0.01 + 0.0005);
  EXPECT_GE(highest, -0.5 - 0.05 - 0.0005);
  // The guard is there for meters that read a few thousandths higher: loudgain's too.
  if (const std::string loudgain = testing::program_on_path("loudgain"); !loudgain.empty()) {
    std::vector<std::string> argv{loudgain, "-q", "-O"};
    for (const auto& entry : fs::directory_iterator(cd))
      if (entry.path().extension() == ".wav") argv.push_back(utf8_of(entry.path()));
    const ProcessOutput scan = run_process(argv, 120);
    ASSERT_EQ(scan.exit_code, 0) << scan.err;
    for (const std::string& row : testing::split_lines(scan.out)) {
      // File, Loudness, Range, True_Peak (a ratio), ...
      const std::vector<std::string> columns = testing::split_at_tabs(row);
      if (columns.size() < 4 || columns[0] == "File") continue;
      EXPECT_LE(20.0 * std::log10(std::stod(columns[3])), -0.5) << row;
    }
  }

  // cdrdao looks for a cue sheet's files in its working folder.
  const std::string cdrdao = testing::program_on_path("cdrdao");
  if (cdrdao.empty()) GTEST_SKIP() << "cdrdao is not on PATH";
  const ScratchFolder io;
  std::ofstream(io.path() / "input").close();
  const std::optional<int> status = testing::run_with_files(
      {cdrdao, "show-toc", "album.cue"}, io.path() / "input", io.path() / "output", {}, cd, 60,
      /*keep_errors=*/true);
  EXPECT_EQ(status, 0) << testing::read_file_bytes(utf8_of(io.path() / "output"));
}

}  // namespace
}  // namespace corvala
