// Whole runs with the loudness choices: a target of the user's, the album's balance, presets and
// albums left whole, measured on what was delivered by the real ffmpeg and by loudgain.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "platform/process.h"
#include "platform/sound_file.h"
#include "support/fixtures.h"

namespace corvala {
namespace {

using testing::RunOptions;
using testing::ScratchFolder;
using testing::Section;

constexpr double kCeiling = -0.5;
// The meters print thousandths, rounded.
constexpr double kPrinted = 0.0005;

// Three tracks far apart in loudness, in three formats, with silences to trim.
void make_album(const ScratchFolder& work) {
  fs::create_directories(work.path() / "album");
  testing::write_wav(work.file("album/a.wav"), 48000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24,
                     {{1.0, 0.0}, {4.0, 0.5, 440.0}, {1.5, 0.0}});
  testing::write_wav(work.file("album/b.wav"), 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                     {{0.5, 0.0}, {4.0, 0.1, 1000.0}, {1.5, 0.0}});
  testing::write_wav(work.file("album/c.wav"), 48000, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                     {{4.0, 0.25, 220.0}, {2.0, 0.0}});
}

// Integrated loudness by loudgain (libebur128), the second meter; by FFmpeg where loudgain is
// not installed.
std::map<std::string, double> loudness_of(const std::vector<std::string>& paths) {
  std::map<std::string, double> loudness;
  const std::string loudgain = testing::program_on_path("loudgain");
  if (loudgain.empty()) {
    for (const std::string& path : paths)
      loudness[base_name(path)] = testing::measure_with_ffmpeg(path).lufs;
    return loudness;
  }
  std::vector<std::string> argv{loudgain, "-q", "-O"};
  argv.insert(argv.end(), paths.begin(), paths.end());
  const ProcessOutput scan = run_process(argv, 300);
  EXPECT_EQ(scan.exit_code, 0) << scan.err;
  for (const std::string& row : testing::split_lines(scan.out)) {
    // File, Loudness ("-23.00 LUFS"), Range, True_Peak, ...: tab-separated.
    const std::size_t tab = row.find('\t');
    if (tab == std::string::npos || row.starts_with("File\t") || row.starts_with("Album\t")) continue;
    loudness[base_name(row.substr(0, tab))] = std::stod(row.substr(tab + 1));
  }
  return loudness;
}

std::vector<std::string> delivered(const ScratchFolder& work) {
  std::vector<std::string> paths;
  for (const char* name : {"a_unified.wav", "b_unified.wav", "c_unified.wav"})
    paths.push_back(work.file(std::string("album/output_unified/") + name));
  return paths;
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(LoudnessModes, TargetsAndBalanceLandWhereTheyShould) {
  struct Case {
    std::vector<std::string> switches;
    bool balance;
    std::optional<double> target;  // where the loudest track must land
    double ceiling;
    std::string set_by;            // the report's line, when a target was given
  } cases[] = {
      {{"--target-lufs=-30"}, false, -30.0, kCeiling, "  Set by: the loudness target -30.0 LUFS"},
      {{"--target-lufs=-1"}, false, std::nullopt, kCeiling,
       "  Set by: the true-peak ceiling (the loudness target -1.0 LUFS was out of reach)"},
      {{"--balance"}, true, std::nullopt, kCeiling, ""},
      {{"--balance", "--target-lufs=-30"}, true, -30.0, kCeiling,
       "  Set by: the loudness target -30.0 LUFS"},
      {{"--preset=amazon-music"}, false, -14.0, -2.0, "  Set by: the loudness target -14.0 LUFS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.switches.back());
    ScratchFolder work;
    make_album(work);
    std::vector<std::string> args = c.switches;
    for (const char* more : {"--no-cd", "--no-pause"}) args.push_back(more);
    args.push_back(work.file("album"));
    const auto run = testing::run_corvala(args, RunOptions().set(&RunOptions::input, ""));
    ASSERT_EQ(run.exit_code, 0) << run.out;
    const auto lines = run.lines();
    if (!c.set_by.empty()) {
      EXPECT_TRUE(has_line(lines, c.set_by)) << run.out;
    }
    EXPECT_EQ(has_line(lines, "  Mode: album balance (one gain, loudness differences between "
                              "tracks kept)"),
              c.balance);

    const std::vector<std::string> outputs = delivered(work);
    double highest_peak = -100.0, loudest = -100.0;
    std::vector<double> lufs;
    for (const std::string& path : outputs) {
      const testing::Measured m = testing::measure_with_ffmpeg(path);
      highest_peak = std::max(highest_peak, m.true_peak_db);
      loudest = std::max(loudest, m.lufs);
      lufs.push_back(m.lufs);
    }
    EXPECT_LE(highest_peak, c.ceiling - 0.01 + kPrinted);
    if (c.target) {
      EXPECT_NEAR(loudest, *c.target, 0.01 + kPrinted);
    } else {
      EXPECT_GE(highest_peak, c.ceiling - 0.05 - kPrinted);
    }
    if (c.balance) {
      // Every track moved by the same amount: the differences are as mastered.
      const auto before = loudness_of({work.file("album/a.wav"), work.file("album/b.wav"),
                                       work.file("album/c.wav")});
      const auto after = loudness_of(outputs);
      const double gain = after.at("a_unified.wav") - before.at("a.wav");
      // By loudgain the differences hold to 0.01 LU. Where only FFmpeg is at hand (under wine), it is
      // the meter the iterations settle each file by, within 0.01 LU of its own target: two files'
      // distance may then be off by twice that.
      const double kept = testing::program_on_path("loudgain").empty() ? 0.02 : 0.01;
      EXPECT_NEAR(after.at("b_unified.wav") - before.at("b.wav"), gain, kept + kPrinted);
      EXPECT_NEAR(after.at("c_unified.wav") - before.at("c.wav"), gain, kept + kPrinted);
    } else {
      for (double value : lufs) EXPECT_NEAR(value, lufs.front(), 0.02) << run.out;
    }
  }
}

// A gapless album: silences are part of the music, so every sample stays, in its place.
TEST(LoudnessModes, NoTrimKeepsEverySample) {
  ScratchFolder work;
  make_album(work);
  const auto run = testing::run_corvala(
      {"--no-trim", "--no-cd", "--no-pause", work.file("album")},
      RunOptions().set(&RunOptions::input, ""));
  ASSERT_EQ(run.exit_code, 0) << run.out;
  const auto lines = run.lines();
  EXPECT_NE(run.out.find("Silence trimming off: copying the files whole"), std::string::npos);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.starts_with("    Copied whole: "); }),
            3);
  EXPECT_EQ(run.out.find("    Removed: "), std::string::npos);
  // Each track's digital silence at its head and tail, in seconds (make_album).
  const std::map<std::string, std::pair<double, double>> silences{
      {"a", {1.0, 1.5}}, {"b", {0.5, 1.5}}, {"c", {0.0, 2.0}}};
  for (const char* name : {"a", "b", "c"}) {
    const std::string input = work.file(std::string("album/") + name + ".wav");
    const std::string output =
        work.file(std::string("album/output_unified/") + name + "_unified.wav");
    EXPECT_EQ(read_sound_info(output).frames, read_sound_info(input).frames) << name;
    // The gain scales every sample alike (the 16-bit track's dither aside): the silences stay in
    // place, and digital silence stays exact zeros, dither or not, so a gap stays a gap.
    const std::vector<float> in = testing::read_samples(input);
    const std::vector<float> out = testing::read_samples(output);
    ASSERT_EQ(in.size(), out.size());
    double in_out = 0.0, in_in = 0.0;
    for (std::size_t i = 0; i < in.size(); ++i) {
      in_out += static_cast<double>(in[i]) * out[i];
      in_in += static_cast<double>(in[i]) * in[i];
    }
    const double factor = in_out / in_in;  // least squares
    const SoundInfo info = read_sound_info(input);
    const auto head = static_cast<std::size_t>(silences.at(name).first * info.sample_rate_hz);
    const auto tail = static_cast<std::size_t>(silences.at(name).second * info.sample_rate_hz);
    const auto frames = static_cast<std::size_t>(info.frames);
    double worst = 0.0;
    std::size_t zeros_moved = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
      worst = std::max(worst, std::fabs(out[i] - factor * in[i]));
      const std::size_t frame = i / static_cast<std::size_t>(info.channels);
      if ((frame < head || frame >= frames - tail) && out[i] != 0.0f) ++zeros_moved;
    }
    EXPECT_LT(worst, 3.0 / 32768.0) << name;
    EXPECT_EQ(zeros_moved, 0u) << name;
  }
}

}  // namespace
}  // namespace corvala
