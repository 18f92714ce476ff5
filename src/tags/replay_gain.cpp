#include "tags/replay_gain.h"

#include <fmt/format.h>
#include <taglib/id3v2tag.h>
#include <taglib/textidentificationframe.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "measure/scan_parts.h"
#include "tags/id3_entries.h"

namespace corvala {
namespace {

constexpr double kAbsoluteGateLufs = -70.0;
constexpr double kRelativeGateLu = -10.0;
// ebur128 gives a momentary reading at the end of every 100 ms.
constexpr double kReadingsPerSecond = 10.0;

// Loudness and energy as BS.1770 relates them; the -0.691 offset cancels in a mean, so it is left
// out of both.
double energy_of(double lufs) { return std::pow(10.0, lufs / 10.0); }
double loudness_of(double energy) { return 10.0 * std::log10(energy); }

// The loudness of the tracks at or above `gate`, each weighed by its length; nothing when none is.
std::optional<double> mean_loudness_above(const std::vector<TrackLoudness>& tracks, double gate) {
  double energy = 0.0, seconds = 0.0;
  for (const TrackLoudness& track : tracks) {
    if (!(track.lufs > gate) || !(track.seconds > 0.0)) continue;
    energy += track.seconds * energy_of(track.lufs);
    seconds += track.seconds;
  }
  if (seconds <= 0.0) return std::nullopt;
  return loudness_of(energy / seconds);
}

// A true peak of digital silence (-inf) is no peak at all.
double linear_peak(double true_peak_db) {
  return std::isfinite(true_peak_db) ? std::pow(10.0, true_peak_db / 20.0) : 0.0;
}

constexpr std::string_view kPrefix = "REPLAYGAIN_";
constexpr const char* kFrameNames[] = {"REPLAYGAIN_TRACK_GAIN", "REPLAYGAIN_TRACK_PEAK",
                                       "REPLAYGAIN_ALBUM_GAIN", "REPLAYGAIN_ALBUM_PEAK"};

bool is_volume_frame(const TagLib::ID3v2::Frame& frame) {
  if (frame.frameID() == "RVA2") return true;
  const auto* user = dynamic_cast<const TagLib::ID3v2::UserTextIdentificationFrame*>(&frame);
  return user != nullptr && is_replay_gain_name(user->description().to8Bit(true));
}

}  // namespace

double album_loudness_lufs(const std::vector<TrackLoudness>& tracks) {
  const auto counts = [](const TrackLoudness& track) { return track.seconds > 0.0; };
  const bool any_readings = std::any_of(tracks.begin(), tracks.end(), [&](const auto& track) {
    return counts(track) && !track.momentary_lufs.empty();
  });
  if (!any_readings) {
    const std::optional<double> ungated = mean_loudness_above(tracks, kAbsoluteGateLufs);
    if (!ungated) return kAbsoluteGateLufs;
    // The relative gate lies under everything that set it: the loudest track always passes.
    const double gate = std::max(kAbsoluteGateLufs, *ungated + kRelativeGateLu);
    return mean_loudness_above(tracks, gate).value_or(kAbsoluteGateLufs);
  }
  // Each track's blocks were gated alone into its own loudness; the album gates them anew, so that
  // a quiet passage under the album's relative gate drops out although its own track kept it.
  std::vector<double> blocks;
  for (const TrackLoudness& track : tracks) {
    if (!counts(track)) continue;
    if (!track.momentary_lufs.empty())
      blocks.insert(blocks.end(), track.momentary_lufs.begin(), track.momentary_lufs.end());
    else
      blocks.insert(blocks.end(), static_cast<std::size_t>(track.seconds * kReadingsPerSecond),
                    track.lufs);
  }
  return integrated_from_momentary(blocks);
}

std::vector<ReplayGain> album_replay_gain(const std::vector<TrackLoudness>& tracks) {
  const double album_gain_db = kReplayGainReferenceLufs - album_loudness_lufs(tracks);
  double album_peak = 0.0;
  for (const TrackLoudness& track : tracks)
    album_peak = std::max(album_peak, linear_peak(track.true_peak_db));
  std::vector<ReplayGain> values;
  values.reserve(tracks.size());
  for (const TrackLoudness& track : tracks)
    values.push_back({kReplayGainReferenceLufs - track.lufs, linear_peak(track.true_peak_db),
                      album_gain_db, album_peak});
  return values;
}

std::string replay_gain_text(double gain_db) {
  std::string text = fmt::format("{:+.2f} dB", gain_db);
  if (text.starts_with("-0.00 ")) text.front() = '+';  // a hair under zero is no cut
  return text;
}

std::string replay_gain_peak_text(double peak) { return fmt::format("{:.6f}", peak); }

bool is_replay_gain_name(std::string_view name) {
  return name.size() > kPrefix.size() &&
         std::equal(kPrefix.begin(), kPrefix.end(), name.begin(), [](char a, char b) {
           return a == std::toupper(static_cast<unsigned char>(b));
         });
}

void set_replay_gain_frames(TagLib::ID3v2::Tag& tag, const ReplayGain& values) {
  // removeFrame changes the tag's list: walk a copy of the pointers (see wav_tags.cpp).
  const TagLib::ID3v2::FrameList& list = tag.frameList();
  const std::vector<TagLib::ID3v2::Frame*> frames(list.begin(), list.end());
  for (TagLib::ID3v2::Frame* frame : frames)
    if (is_volume_frame(*frame)) tag.removeFrame(frame, true);
  const std::string texts[] = {
      replay_gain_text(values.track_gain_db), replay_gain_peak_text(values.track_peak),
      replay_gain_text(values.album_gain_db), replay_gain_peak_text(values.album_peak)};
  for (std::size_t i = 0; i < std::size(kFrameNames); ++i)
    tag.addFrame(new TagLib::ID3v2::UserTextIdentificationFrame(  // the tag owns its frames
        kFrameNames[i], TagLib::StringList(TagLib::String(texts[i])), TagLib::String::Latin1));
}

bool write_replay_gain(const std::string& wav_path, const ReplayGain& values,
                       Durability durability) {
  try {
    WavTagFile file(wav_path, true);
    if (file.state() == WavTagFile::State::refused) throw TagFault(file.error());
    if (file.state() != WavTagFile::State::open) return false;
    set_replay_gain_frames(file.tag(), values);
    file.save(durability);
    return true;
  } catch (const TagFault&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace corvala
