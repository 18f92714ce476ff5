// Whole runs on masters as they come from a mastering room: a quiet master whose music is
// lopsided (its mean is no offset) between digital silences, mu-law and A-law tracks that cannot
// land on the loop's tight goals, a mono track, a float master above full scale, and the lowest
// ceiling allowed. Every one is delivered, its edges stay silent, and its CD copy is one a CD can
// hold, with ReplayGain values of its own.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/textidentificationframe.h>
#include <taglib/wavfile.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <numbers>
#include <random>

#include "platform/process.h"
#include "platform/sound_file.h"
#include "support/fixtures.h"

namespace corvala {
namespace {

using testing::RunOptions;
using testing::ScratchFolder;

// Interleaved music at a peak of `level_db`, its waveform lopsided (a mean of its own), with
// linear fades and digital silence around it.
std::vector<float> music(int rate, int channels, double seconds, double level_db, double fade_s,
                         double silence_s) {
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0.0, 0.05);
  const auto frames = static_cast<std::int64_t>(seconds * rate);
  const auto fade = static_cast<std::int64_t>(fade_s * rate);
  const auto silence = static_cast<std::int64_t>(silence_s * rate);
  std::vector<float> samples(static_cast<std::size_t>((frames + 2 * silence) * channels), 0.0f);
  const double peak = std::pow(10.0, level_db / 20.0) / 1.35;
  for (std::int64_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    double gain = 1.0;
    if (fade > 0) gain = std::min({1.0, static_cast<double>(i) / fade,
                                   static_cast<double>(frames - 1 - i) / fade});
    for (int c = 0; c < channels; ++c) {
      const double x = 0.6 * std::sin(2 * std::numbers::pi * (220 + 3 * c) * t) +
                       0.3 * std::fabs(std::sin(2 * std::numbers::pi * 110 * t)) + noise(random);
      samples[static_cast<std::size_t>((silence + i) * channels + c)] =
          static_cast<float>(std::clamp(x * peak * gain, -1.0, 1.0));
    }
  }
  return samples;
}

std::string replay_gain_entry(const std::string& path, const char* name) {
  TagLib::RIFF::WAV::File file(path_from_utf8(path).c_str(), false);
  if (!file.isValid() || !file.hasID3v2Tag()) return "";
  for (const TagLib::ID3v2::Frame* frame : file.ID3v2Tag()->frameList("TXXX")) {
    const auto* user = dynamic_cast<const TagLib::ID3v2::UserTextIdentificationFrame*>(frame);
    if (user != nullptr && user->description() == name && user->fieldList().size() > 1)
      return user->fieldList()[1].to8Bit(true);
  }
  return "";
}

TEST(AsMastered, EdgesStaySilentEveryFormatIsDeliveredAndCdCopiesFitACd) {
  ScratchFolder work;
  fs::create_directories(work.path() / "album");
  const std::string album = work.file("album");
  testing::write_samples(album + "/01 quiet.wav", 48000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24,
                         music(48000, 2, 6.0, -35.0, 2.0, 1.5));
  testing::write_samples(album + "/02 ulaw.wav", 44100, 2, SF_FORMAT_WAV | SF_FORMAT_ULAW,
                         music(44100, 2, 3.0, -3.0, 0.0, 0.0));
  testing::write_samples(album + "/03 pcm.wav", 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                         music(44100, 2, 3.0, -2.0, 0.0, 0.0));
  testing::write_samples(album + "/05 alaw.wav", 44100, 2, SF_FORMAT_WAV | SF_FORMAT_ALAW,
                         music(44100, 2, 3.0, -4.0, 0.0, 0.0));
  // A DAW's float export of a hot mix: samples up to +6 dBFS, a loudness above 0 LUFS.
  testing::write_wav(album + "/06 hot float.wav", 48000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                     {{0.5, 0.0}, {3.0, 2.0, 440.0}, {0.5, 0.0}});
  testing::write_samples(album + "/04 mono.wav", 48000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_24,
                         music(48000, 1, 3.0, -4.0, 0.01, 0.5));
  const auto run = testing::run_corvala({"--cd", "--no-pause", album},
                                        RunOptions().set(&RunOptions::input, ""));
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.out.find("Processing was not completed."), std::string::npos);

  // The quiet master loses its digital silence down to the protection times, and its delivered
  // file starts and ends in exact zeros: no plateau of its music's mean, no step.
  const std::vector<std::string> lines = run.lines();
  const auto quiet_line = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("  [") && line.ends_with("] 01 quiet.wav");
  });
  ASSERT_TRUE(quiet_line != lines.end() && quiet_line + 1 != lines.end()) << run.out;
  double head = 0.0, tail = 0.0;
  ASSERT_EQ(std::sscanf((quiet_line + 1)->c_str(), "    Removed: Head %lfs + Tail %lfs", &head, &tail),
            2)
      << *(quiet_line + 1);
  EXPECT_GE(head, 1.25);  // 1.5 s of zeros, 0.25 s of it kept
  EXPECT_GE(tail, 0.45);  // and 1 s of it after the fade
  const std::string out = album + "/output_unified/";
  for (const char* name : {"01 quiet", "04 mono"}) {
    SCOPED_TRACE(name);
    const std::vector<float> unified = testing::read_samples(out + name + "_unified.wav");
    const auto channels = static_cast<std::size_t>(read_sound_info(out + name + "_unified.wav").channels);
    ASSERT_GT(unified.size(), 400 * channels);
    EXPECT_TRUE(std::all_of(unified.begin(), unified.begin() + 200 * channels,
                            [](float x) { return x == 0.0f; }));
    EXPECT_TRUE(std::all_of(unified.end() - 200 * channels, unified.end(),
                            [](float x) { return x == 0.0f; }));
  }
  // Every track is delivered, in its own format, the mu-law one too.
  for (const char* name : {"01 quiet", "02 ulaw", "03 pcm", "04 mono", "05 alaw", "06 hot float"})
    EXPECT_TRUE(fs::exists(path_from_utf8(out + name + "_unified.wav"))) << name;
  EXPECT_EQ(read_sound_info(out + "02 ulaw_unified.wav").subtype(), SF_FORMAT_ULAW);
  EXPECT_EQ(read_sound_info(out + "05 alaw_unified.wav").subtype(), SF_FORMAT_ALAW);
  EXPECT_LE(testing::measure_with_ffmpeg(out + "06 hot float_unified.wav").true_peak_db, -0.5);
  // A file that could not land on the loop's tight goals is named, and only such a one.
  for (auto line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
         return l.starts_with("  The files below could not land on the tight goals");
       });
       line != lines.end() && ++line != lines.end() && line->starts_with("    ");)
    EXPECT_TRUE(line->starts_with("    02 ulaw_trimmed.wav: ") ||
                line->starts_with("    05 alaw_trimmed.wav: "))
        << *line;

  // Every CD copy has two channels (the mono track on both sides) and ReplayGain values of its
  // own level, as loudgain reads the copy.
  const std::string loudgain = testing::program_on_path("loudgain");
  for (const char* name : {"01 quiet", "02 ulaw", "03 pcm", "04 mono", "05 alaw", "06 hot float"}) {
    SCOPED_TRACE(name);
    const std::string copy = out + "output_cd44/" + name + "_unified_cd.wav";
    ASSERT_TRUE(fs::exists(path_from_utf8(copy)));
    EXPECT_EQ(read_sound_info(copy).channels, 2);
    const std::string gain = replay_gain_entry(copy, "REPLAYGAIN_TRACK_GAIN");
    ASSERT_FALSE(gain.empty());
    if (loudgain.empty()) continue;
    const ProcessOutput scan = run_process({loudgain, "-q", "-O", "-s", "s", copy}, 120);
    ASSERT_EQ(scan.exit_code, 0) << scan.err;
    const std::vector<std::string> rows = testing::split_lines(scan.out);
    ASSERT_GE(rows.size(), 2u);
    // File, Loudness, Range, True_Peak, True_Peak_dBTP, Reference, Will_clip, Clip_prevent, Gain
    const std::vector<std::string> columns = testing::split_at_tabs(rows[1]);
    ASSERT_GE(columns.size(), 9u) << rows[1];
    EXPECT_NEAR(std::stod(gain), std::stod(columns[8]), 0.05);
  }
}

// FFmpeg gives a true peak near -20 dBTP in steps of about 0.09 dB, wider than the window the loop
// aims at: the album is delivered within the ceiling all the same.
TEST(AsMastered, TheLowestCeilingDelivers) {
  ScratchFolder work;
  fs::create_directories(work.path() / "album");
  const std::string album = work.file("album");
  testing::write_samples(album + "/a.wav", 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                         music(44100, 2, 3.0, -3.0, 0.0, 0.0));
  testing::write_samples(album + "/b.wav", 48000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24,
                         music(48000, 2, 3.0, -6.0, 0.0, 0.0));
  const auto run = testing::run_corvala({"--ceiling=-20", "--no-cd", "--no-pause", album},
                                        RunOptions().set(&RunOptions::input, ""));
  ASSERT_EQ(run.exit_code, 0) << run.out;
  for (const char* name : {"a", "b"}) {
    const std::string unified = album + "/output_unified/" + name + "_unified.wav";
    ASSERT_TRUE(fs::exists(path_from_utf8(unified))) << name;
    EXPECT_LE(testing::measure_with_ffmpeg(unified).true_peak_db, -19.99) << name;
  }
}

}  // namespace
}  // namespace corvala
