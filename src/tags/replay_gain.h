// ReplayGain 2.0 values of a delivered file: what a player that honours them does to its level.
// A master's own values describe the master; once its loudness has changed they would make the
// player miss by the change, so every delivered file carries values of what it now is.
//
// Gains are in dB towards the reference of -18 LUFS; peaks are linear (full scale 1.0), as the
// taggers write them. The album is the files delivered together.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/output_file.h"

namespace TagLib::ID3v2 {
class Tag;
}

namespace corvala {

inline constexpr double kReplayGainReferenceLufs = -18.0;

struct ReplayGain {
  double track_gain_db = 0.0;
  double track_peak = 0.0;
  double album_gain_db = 0.0;
  double album_peak = 0.0;
};

// A file's last measurement, and how long it lasts.
struct TrackLoudness {
  double lufs = 0.0;
  double true_peak_db = 0.0;
  double seconds = 0.0;
  // The measurement's momentary readings (LoudnessMeasurement::momentary_lufs), which the holder
  // keeps alive while the album is worked out; empty where the measurement kept none.
  std::span<const double> momentary_lufs = {};
};

// The integrated loudness of the tracks played one after another: the 400 ms blocks of every
// track gated together as EBU R128 gates one programme (-70 LUFS, then 10 LU under the loudness of
// what passed), by FFmpeg's arithmetic (integrated_from_momentary). A track far quieter than the
// rest drops out, and so does a quiet passage that its own track's gate kept; only the few blocks
// that would straddle two tracks are missing. A track without readings counts as blocks at its own
// loudness for its length (weighed by its exact length where no track has readings), its quiet
// passages with it. A track of no length has no say. -70 when nothing passes.
double album_loudness_lufs(const std::vector<TrackLoudness>& tracks);

// The values of each track, in order, with the album's from all of them (its peak the highest).
std::vector<ReplayGain> album_replay_gain(const std::vector<TrackLoudness>& tracks);

// A gain as the taggers write it, "-4.52 dB", "+1.30 dB"; a peak, "0.944061".
std::string replay_gain_text(double gain_db);
std::string replay_gain_peak_text(double peak);

// Whether a tag name is one of ReplayGain's ("REPLAYGAIN_TRACK_GAIN", "replaygain_album_peak",
// "REPLAYGAIN_REFERENCE_LOUDNESS" ...), whatever its letter case.
bool is_replay_gain_name(std::string_view name);

// Takes out every volume value of `tag` (user text frames of ReplayGain's names in any letter case,
// and relative volume adjustment frames) and adds the four TXXX frames of `values`:
// REPLAYGAIN_TRACK_GAIN, REPLAYGAIN_TRACK_PEAK, REPLAYGAIN_ALBUM_GAIN, REPLAYGAIN_ALBUM_PEAK.
void set_replay_gain_frames(TagLib::ID3v2::Tag& tag, const ReplayGain& values);

// Writes `values` into the ID3v2 tag of a WAV file, as set_replay_gain_frames, keeping its other
// frames. False when the tag could not be written (the file is then as it was); TagFault
// (id3_entries.h) escapes when the save left the file broken. The file is put on the disk when it
// is a delivered one.
bool write_replay_gain(const std::string& wav_path, const ReplayGain& values,
                       Durability durability = Durability::delivered);

}  // namespace corvala
