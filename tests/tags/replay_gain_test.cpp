#include "tags/replay_gain.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/relativevolumeframe.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "measure/meter.h"
#include "platform/sound_file.h"
#include "tags/tag_fixtures.h"
#include "tags/wav_tags.h"

namespace corvala::testing {
namespace {

double power_mean(const std::vector<std::pair<double, double>>& seconds_and_lufs) {
  double energy = 0.0, seconds = 0.0;
  for (const auto& [s, lufs] : seconds_and_lufs) {
    energy += s * std::pow(10.0, lufs / 10.0);
    seconds += s;
  }
  return 10.0 * std::log10(energy / seconds);
}

TEST(ReplayGainValues, AlbumLoudnessGatesTheTracksAsOneProgramme) {
  const struct {
    const char* what;
    std::vector<TrackLoudness> tracks;
    double album_lufs;
  } cases[] = {
      {"one loudness", {{-14.0, -1.0, 100.0}, {-14.0, -3.0, 20.0}}, -14.0},
      {"weighed by length",
       {{-10.0, 0, 30.0}, {-16.0, 0, 10.0}},
       power_mean({{30.0, -10.0}, {10.0, -16.0}})},
      {"within the gate",
       {{-10.0, 0, 10.0}, {-19.0, 0, 10.0}},
       power_mean({{10.0, -10.0}, {10.0, -19.0}})},
      {"a track far quieter drops out", {{-10.0, 0, 10.0}, {-30.0, 0, 10.0}}, -10.0},
      {"no length, no say", {{-10.0, 0, 10.0}, {-12.0, 0, 0.0}}, -10.0},
      {"nothing above the absolute gate", {{-75.0, -60.0, 10.0}}, -70.0},
      {"no tracks", {}, -70.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NEAR(album_loudness_lufs(c.tracks), c.album_lufs, 1e-9);
  }
}

// Where the measurements kept their blocks, the album gates those: a passage that its own track's
// gate kept can fall under the album's. Levels on the 0.01 LU grid of FFmpeg's histogram, so the
// figures are exact.
TEST(ReplayGainValues, AlbumLoudnessGatesTheBlocksOfTheTracks) {
  const std::vector<double> loud(40, -10.0);
  const std::vector<double> hot(10, -5.0);
  // Its own gate lies at -22.7 LUFS; the album's, with the loud track, at -20.7.
  std::vector<double> with_quiet_passage(10, -10.0);
  with_quiet_passage.insert(with_quiet_passage.end(), 10, -21.5);
  const struct {
    const char* what;
    std::vector<TrackLoudness> tracks;
    double album_lufs;
  } cases[] = {
      {"a passage its track kept drops out of the album",
       {{-10.0, 0, 4.0, loud}, {-12.71, 0, 2.0, with_quiet_passage}},
       -10.0},
      {"a track without readings counts at its own loudness",
       {{-10.0, 0, 4.0, loud}, {-13.0, 0, 2.0}},
       power_mean({{4.0, -10.0}, {2.0, -13.0}})},
      {"no length, no say", {{-10.0, 0, 4.0, loud}, {-5.0, 0, 0.0, hot}}, -10.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NEAR(album_loudness_lufs(c.tracks), c.album_lufs, 1e-9);
  }
}

// The album's loudness from each track's own scan is what FFmpeg reports for one scan of the
// tracks played in turn, but for the few blocks that straddle the join (here as loud as the blocks
// around them). The first track pauses near silence, which only its length counts, and the second
// falls to a passage that its own gate keeps and the album's leaves out: the tracks' figures alone
// miss the album by far.
TEST(ReplayGainValues, AlbumLoudnessIsTheLoudnessOfTheTracksPlayedInTurn) {
  ScratchFolder scratch;
  const std::string first = scratch.file("first.wav");
  const std::string second = scratch.file("second.wav");
  const std::string joined = scratch.file("joined.wav");
  constexpr int kFormat = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  write_wav(first, 48000, 2, kFormat, {{4.0, 0.5, 440.0}, {3.0, 1e-4, 440.0}, {3.0, 0.5, 440.0}});
  write_wav(second, 48000, 2, kFormat, {{3.0, 0.5, 1000.0}, {3.0, 0.12, 1000.0}});
  // Played in turn: the second track's samples after the first's, in one file.
  std::vector<float> in_turn = read_samples(first);
  const std::vector<float> after = read_samples(second);
  in_turn.insert(in_turn.end(), after.begin(), after.end());
  write_samples(joined, 48000, 2, kFormat, in_turn);

  std::vector<LoudnessMeasurement> measured;
  for (const std::string& path : {first, second, joined}) {
    SoundReader reader(path);
    measured.push_back(measure_sound_file(path, reader));
  }
  const std::vector<TrackLoudness> tracks = {
      {measured[0].lufs_value, measured[0].true_peak_db, 10.0, measured[0].momentary_lufs},
      {measured[1].lufs_value, measured[1].true_peak_db, 6.0, measured[1].momentary_lufs}};
  EXPECT_NEAR(album_loudness_lufs(tracks), measured[2].lufs_value, 0.01);
  const std::vector<TrackLoudness> figures_alone = {{tracks[0].lufs, 0, 10.0},
                                                    {tracks[1].lufs, 0, 6.0}};
  EXPECT_GT(std::abs(album_loudness_lufs(figures_alone) - measured[2].lufs_value), 0.3);
}

TEST(ReplayGainValues, GainsFromMinus18AndLinearPeaks) {
  const std::vector<ReplayGain> values =
      album_replay_gain({{-13.5, -0.51, 60.0},
                         {-14.5, -3.0, 60.0},
                         {-14.0, -std::numeric_limits<double>::infinity(), 60.0}});
  ASSERT_EQ(values.size(), 3u);
  const double album_gain = -18.0 - power_mean({{60.0, -13.5}, {60.0, -14.5}, {60.0, -14.0}});
  const double album_peak = std::pow(10.0, -0.51 / 20.0);
  const double track_gains[] = {-4.5, -3.5, -4.0};
  const double track_peaks[] = {album_peak, std::pow(10.0, -3.0 / 20.0), 0.0};
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_NEAR(values[i].track_gain_db, track_gains[i], 1e-12) << i;
    EXPECT_NEAR(values[i].track_peak, track_peaks[i], 1e-12) << i;
    EXPECT_NEAR(values[i].album_gain_db, album_gain, 1e-12) << i;
    EXPECT_NEAR(values[i].album_peak, album_peak, 1e-12) << i;
  }
}

TEST(ReplayGainValues, TextsAsTaggersWriteThem) {
  const std::pair<double, const char*> gains[] = {
      {-4.5249, "-4.52 dB"}, {1.3, "+1.30 dB"}, {12.345678, "+12.35 dB"},
      {-0.004, "+0.00 dB"},  {0.0, "+0.00 dB"}, {-0.005001, "-0.01 dB"}};
  for (const auto& [gain, text] : gains) EXPECT_EQ(replay_gain_text(gain), text) << gain;
  EXPECT_EQ(replay_gain_peak_text(0.94406087), "0.944061");
  EXPECT_EQ(replay_gain_peak_text(1.0), "1.000000");
  EXPECT_EQ(replay_gain_peak_text(0.0), "0.000000");
}

TEST(ReplayGainValues, NamesInEveryLetterCase) {
  for (const char* name : {"REPLAYGAIN_TRACK_GAIN", "replaygain_album_peak",
                           "ReplayGain_Reference_Loudness", "REPLAYGAIN_TRACK_RANGE"})
    EXPECT_TRUE(is_replay_gain_name(name)) << name;
  for (const char* name : {"REPLAYGAIN_", "REPLAYGAIN", "MY_REPLAYGAIN_TRACK_GAIN", "iTunNORM", ""})
    EXPECT_FALSE(is_replay_gain_name(name)) << name;
}

const ReplayGain kValues{-4.5249, 0.94406087, -4.6, 0.98};

// What a master's tagger left: its values in three letter cases, a reference loudness and a
// volume adjustment frame, among frames that are no volume values.
void stale_tag(TagLib::ID3v2::Tag& tag) {
  add_text(tag, "TIT2", {"Take"});
  add_user_text(tag, "REPLAYGAIN_TRACK_GAIN", "+9.99 dB");
  add_user_text(tag, "replaygain_track_peak", "0.123456");
  add_user_text(tag, "ReplayGain_Album_Gain", "-7.77 dB");
  add_user_text(tag, "REPLAYGAIN_REFERENCE_LOUDNESS", "89.0 dB");
  add_user_text(tag, "BARCODE", "012345678905");
  auto* volume = new TagLib::ID3v2::RelativeVolumeFrame();
  volume->setIdentification("album");
  volume->setVolumeAdjustment(-6.0);
  tag.addFrame(volume);
  add_comment(tag, "", "eng", "kept");
}

// Both ways a WAV file gets its values: written into its own tag (as for a CD copy), and as the
// tag copy of a save puts them into the copy in the same save. Either way the file ends with its
// other frames and exactly the four values, read back by TagLib and by FFmpeg, its sound as it was.
TEST(WriteReplayGain, ReplacesTheVolumeValuesOfEveryLetterCase) {
  const std::vector<std::string> fresh_keys = {
      "TXXX:REPLAYGAIN_TRACK_GAIN", "TXXX:REPLAYGAIN_TRACK_PEAK", "TXXX:REPLAYGAIN_ALBUM_GAIN",
      "TXXX:REPLAYGAIN_ALBUM_PEAK"};
  const struct {
    const char* what;
    bool copied;      // through the tag copy, from a source holding the stale tag
    bool with_stale;  // the file (or the source) holds the stale tag; else no tag at all
  } cases[] = {{"written", false, true},
               {"written into a file without a tag", false, false},
               {"copied", true, true},
               {"copied from a source without a tag", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder scratch;
    const std::string source = scratch.file("take.wav");
    const std::string target = scratch.file("take_unified.wav");
    make_wav(source);
    make_wav(target, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    if (c.with_stale) edit_tag(c.copied ? source : target, stale_tag);
    const std::vector<float> samples = read_samples(target);

    CapturedConsole console;
    if (c.copied)
      EXPECT_TRUE(simple_metadata_copy(source, target, false, Durability::delivered, &kValues));
    else
      EXPECT_TRUE(write_replay_gain(target, kValues));
    EXPECT_EQ(console.lines(), std::vector<std::string>{});

    std::vector<std::string> keys = fresh_keys;
    if (c.with_stale) keys.insert(keys.begin(), {"TIT2", "TXXX:BARCODE", "COMM::eng"});
    EXPECT_EQ(tag_keys(target), keys);
    const auto probed = ffprobe_tags(target);
    EXPECT_EQ(probed.at("REPLAYGAIN_TRACK_GAIN"), "-4.52 dB");
    EXPECT_EQ(probed.at("REPLAYGAIN_TRACK_PEAK"), "0.944061");
    EXPECT_EQ(probed.at("REPLAYGAIN_ALBUM_GAIN"), "-4.60 dB");
    EXPECT_EQ(probed.at("REPLAYGAIN_ALBUM_PEAK"), "0.980000");
    EXPECT_EQ(read_samples(target), samples);
  }
}

TEST(WriteReplayGain, FileTagLibCannotWriteStaysAsItWas) {
  ScratchFolder scratch;
  const std::string not_wav = scratch.file("noise.wav");
  write_file_bytes(not_wav, std::string(2000, 'x'));
  EXPECT_FALSE(write_replay_gain(not_wav, kValues));
  EXPECT_EQ(read_file_bytes(not_wav), std::string(2000, 'x'));
  EXPECT_FALSE(write_replay_gain(scratch.file("missing.wav"), kValues));
  EXPECT_FALSE(fs::exists(scratch.path() / "missing.wav"));
}

}  // namespace
}  // namespace corvala::testing
