// Whole runs on an album whose master carries ReplayGain values of its own: every delivered file
// carries values of what it now is, as loudgain measures the delivered files, and nothing of the
// master's values survives in the unified WAV files or the .m4a files.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/relativevolumeframe.h>
#include <taglib/textidentificationframe.h>
#include <taglib/wavfile.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/fixtures.h"

namespace corvala {
namespace {

using nlohmann::json;
using testing::RunOptions;
using testing::ScratchFolder;
using testing::Section;

const std::string kFreeform = "----:com.apple.iTunes:";

bool is_replay_gain_name(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return name.starts_with("REPLAYGAIN_");
}

// Three tracks, the first with a master's values in three letter cases, a reference loudness and a
// volume adjustment frame, each with silences to trim. The second lies 20 dB under the first and
// the last steps between two levels 10 dB apart. Balanced as mastered, the album's gate leaves out
// the second track whole and the last one's quiet steps block by block: no figure of a track as a
// whole tells the album's loudness then.
void make_album(const ScratchFolder& work) {
  fs::create_directories(work.path() / "album");
  const double silence = 1.0;
  const std::string stale = work.file("album/01 Stale.wav");
  testing::write_wav(stale, 48000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24,
                     {{silence / 2, 0.0}, {5.0, 0.5, 440.0}, {silence, 0.0}});
  {
    TagLib::RIFF::WAV::File file(path_from_utf8(stale).c_str());
    TagLib::ID3v2::Tag& tag = *file.ID3v2Tag();
    tag.setTitle("Stale");
    for (const auto& [name, value] :
         std::map<std::string, std::string>{{"REPLAYGAIN_TRACK_GAIN", "+9.99 dB"},
                                            {"replaygain_track_peak", "0.123456"},
                                            {"Replaygain_Album_Gain", "-7.77 dB"},
                                            {"REPLAYGAIN_ALBUM_PEAK", "0.500000"},
                                            {"REPLAYGAIN_REFERENCE_LOUDNESS", "89.0 dB"}})
      tag.addFrame(new TagLib::ID3v2::UserTextIdentificationFrame(
          name, TagLib::StringList(TagLib::String(value)), TagLib::String::Latin1));
    auto* volume = new TagLib::ID3v2::RelativeVolumeFrame();
    volume->setIdentification("track");
    volume->setVolumeAdjustment(-6.0);
    tag.addFrame(volume);
    ASSERT_TRUE(file.save());
  }
  testing::write_wav(work.file("album/02 Quiet.wav"), 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                     {{silence / 3, 0.0}, {4.0, 0.05, 1000.0}, {silence, 0.0}});
  std::vector<Section> third;
  for (int i = 0; i < 2; ++i) {
    third.push_back({2.0, 0.4, 330.0});
    third.push_back({2.0, 0.4 / std::sqrt(10.0), 330.0});
  }
  testing::write_wav(work.file("album/03 Third.wav"), 48000, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                     third);
}

// Every ReplayGain entry of a unified file's tag, in any letter case, name -> text; a volume
// adjustment frame as "RVA2".
std::map<std::string, std::string> wav_entries(const fs::path& path) {
  std::map<std::string, std::string> entries;
  TagLib::RIFF::WAV::File file(path.c_str(), false);
  EXPECT_TRUE(file.isValid() && file.hasID3v2Tag()) << path;
  if (!file.hasID3v2Tag()) return entries;
  for (const TagLib::ID3v2::Frame* frame : file.ID3v2Tag()->frameList()) {
    if (frame->frameID() == "RVA2") entries["RVA2"] = "";
    const auto* user = dynamic_cast<const TagLib::ID3v2::UserTextIdentificationFrame*>(frame);
    if (user == nullptr || !is_replay_gain_name(user->description().to8Bit(true))) continue;
    const TagLib::StringList fields = user->fieldList();
    entries[user->description().to8Bit(true)] = fields.size() > 1 ? fields[1].to8Bit(true) : "";
  }
  return entries;
}

// Every freeform ReplayGain item of an .m4a file, in any letter case, name -> text.
std::map<std::string, std::string> m4a_entries(const fs::path& path) {
  std::map<std::string, std::string> entries;
  TagLib::MP4::File file(path.c_str(), false);
  EXPECT_TRUE(file.isValid()) << path;
  if (!file.isValid()) return entries;
  for (const auto& [key, item] : file.tag()->itemMap()) {
    const std::string name = key.to8Bit(true);
    if (!name.starts_with(kFreeform) || !is_replay_gain_name(name.substr(kFreeform.size())))
      continue;
    entries[name.substr(kFreeform.size())] =
        item.toStringList().isEmpty() ? "" : item.toStringList().front().to8Bit(true);
  }
  return entries;
}

struct GainAndPeak {
  double gain_db = 0.0;
  double peak = 0.0;  // linear
};

// loudgain's album scan without writing anything: each file's by its base name, the album's as
// "Album". Its gain is the plain -18 LUFS gain (no clipping prevention asked for).
std::map<std::string, GainAndPeak> loudgain_scan(const std::string& loudgain,
                                                 const std::vector<fs::path>& files) {
  std::vector<std::string> argv{loudgain, "-q", "-O", "-a", "-s", "s"};
  for (const fs::path& file : files) argv.push_back(utf8_of(file));
  const ProcessOutput scan = run_process(argv, 300);
  EXPECT_EQ(scan.exit_code, 0) << scan.err;
  std::map<std::string, GainAndPeak> found;
  for (const std::string& row : testing::split_lines(scan.out)) {
    // File, Loudness, Range, True_Peak, True_Peak_dBTP, Reference, Will_clip, Clip_prevent, Gain
    // ...
    const std::vector<std::string> columns = testing::split_at_tabs(row);
    if (columns.size() < 9 || columns[0] == "File") continue;
    found[columns[0] == "Album" ? "Album" : base_name(columns[0])] = {std::stod(columns[8]),
                                                                      std::stod(columns[3])};
  }
  return found;
}

std::vector<fs::path> files_under(const fs::path& folder, const std::string& extension) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.path().extension() == extension) found.push_back(entry.path());
  std::sort(found.begin(), found.end());
  return found;
}

double db_of(double linear) { return 20.0 * std::log10(linear); }

// The four entries, read as numbers: gains as "-4.52 dB" with their sign, peaks to six decimals.
GainAndPeak read_values(const std::map<std::string, std::string>& entries, const std::string& track,
                        const std::string& gain_name, const std::string& peak_name) {
  const std::string& gain = entries.at(gain_name);
  const std::string& peak = entries.at(peak_name);
  EXPECT_TRUE((gain.starts_with("+") || gain.starts_with("-")) && gain.ends_with(" dB") &&
              gain.find('.') == gain.size() - 6)
      << track << ": " << gain;
  EXPECT_EQ(peak.size(), peak.find('.') + 7) << track << ": " << peak;
  return {std::stod(gain), std::stod(peak)};
}

TEST(ReplayGain, DeliveredFilesCarryTheValuesLoudgainReadsInThem) {
  const std::string loudgain = testing::program_on_path("loudgain");
  if (loudgain.empty()) GTEST_SKIP() << "loudgain is not on PATH: nothing to check the values by";
  // Each figure of ours and loudgain's rounds to hundredths: up to 0.01 apart on top of the meters'
  // own thousandths.
  constexpr double kGain = 0.05;
  for (const bool balance : {false, true}) {
    SCOPED_TRACE(balance ? "balance" : "unify");
    ScratchFolder work;
    make_album(work);
    std::vector<std::string> args;
    if (balance) args.push_back("--balance");
    for (const char* more : {"--no-cd", "--no-pause"}) args.push_back(more);
    args.push_back(work.file("album"));
    const auto run = testing::run_corvala(args, RunOptions().set(&RunOptions::input, ""));
    ASSERT_EQ(run.exit_code, 0) << run.out;

    const fs::path out = work.path() / "album" / "output_unified";
    const std::vector<fs::path> wavs = files_under(out, ".wav");
    const std::vector<fs::path> m4as = files_under(out, ".m4a");
    ASSERT_EQ(wavs.size(), 3u);
    ASSERT_EQ(m4as.size(), 3u);
    const auto by_loudgain = loudgain_scan(loudgain, wavs);
    const auto m4a_by_loudgain = loudgain_scan(loudgain, m4as);
    const json report =
        json::parse(testing::read_file_bytes(utf8_of(files_under(out, ".json")[0])));

    std::optional<GainAndPeak> album;
    for (std::size_t i = 0; i < wavs.size(); ++i) {
      const std::string wav = base_name(utf8_of(wavs[i]));
      const std::string m4a = base_name(utf8_of(m4as[i]));
      SCOPED_TRACE(wav);
      // Exactly the four values, under the names players read: nothing of the master's is left.
      const auto entries = wav_entries(wavs[i]);
      ASSERT_EQ(entries.size(), 4u) << ::testing::PrintToString(entries);
      const GainAndPeak track =
          read_values(entries, wav, "REPLAYGAIN_TRACK_GAIN", "REPLAYGAIN_TRACK_PEAK");
      const GainAndPeak this_album =
          read_values(entries, wav, "REPLAYGAIN_ALBUM_GAIN", "REPLAYGAIN_ALBUM_PEAK");
      EXPECT_EQ(m4a_entries(m4as[i]),
                (std::map<std::string, std::string>{
                    {"replaygain_track_gain", entries.at("REPLAYGAIN_TRACK_GAIN")},
                    {"replaygain_track_peak", entries.at("REPLAYGAIN_TRACK_PEAK")},
                    {"replaygain_album_gain", entries.at("REPLAYGAIN_ALBUM_GAIN")},
                    {"replaygain_album_peak", entries.at("REPLAYGAIN_ALBUM_PEAK")}}));

      // Both files hold one sound: loudgain reads the values in each.
      for (const GainAndPeak& measured : {by_loudgain.at(wav), m4a_by_loudgain.at(m4a)}) {
        EXPECT_NEAR(track.gain_db, measured.gain_db, kGain);
        EXPECT_NEAR(db_of(track.peak), db_of(measured.peak), 0.05);
      }
      if (album) {
        EXPECT_EQ(this_album.gain_db, album->gain_db);
        EXPECT_EQ(this_album.peak, album->peak);
      }
      album = this_album;

      // The report says what the tags say.
      const json* file = nullptr;
      for (const json& f : report["files"])
        if (f["unified_file"] == wav) file = &f;
      ASSERT_NE(file, nullptr);
      EXPECT_EQ((*file)["replaygain_track_gain_db"].get<double>(), track.gain_db);
      EXPECT_EQ((*file)["replaygain_track_peak"].get<double>(), track.peak);
    }
    for (const auto& scan : {by_loudgain, m4a_by_loudgain}) {
      EXPECT_NEAR(album->gain_db, scan.at("Album").gain_db, kGain);
      EXPECT_NEAR(db_of(album->peak), db_of(scan.at("Album").peak), 0.05);
    }
    EXPECT_EQ(report["album"]["replaygain_album_gain_db"].get<double>(), album->gain_db);
    EXPECT_EQ(report["album"]["replaygain_album_peak"].get<double>(), album->peak);
  }
}

}  // namespace
}  // namespace corvala
