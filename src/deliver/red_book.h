// What an audio CD allows (the Red Book): frames of 588 samples (1/75 s at 44.1 kHz), at most 99
// tracks of at least 4 s, about 80 minutes in all, and the codes a disc and its tracks carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvala {

inline constexpr std::int64_t kCdFrameSamples = 588;
inline constexpr std::int64_t kCdFramesPerSecond = 75;
inline constexpr std::size_t kCdMaxTracks = 99;
inline constexpr int kCdChannels = 2;
inline constexpr std::int64_t kCdMinTrackFrames = 4 * kCdFramesPerSecond;
// 79:57:74 of music, with the 2 s before track 1 the last address an 80-minute disc has.
inline constexpr std::int64_t kCdMaxFrames = (79 * 60 + 57) * kCdFramesPerSecond + 74;
// Where 74-minute blanks and older players stop.
inline constexpr std::int64_t kCd74MinuteFrames = 74 * 60 * kCdFramesPerSecond;

// Samples of silence that complete the last CD frame of `samples` samples (per channel).
std::int64_t cd_frame_padding(std::int64_t samples);

// A length or address in CD frames as minutes, seconds and frames: "04:12:37".
std::string msf_text(std::int64_t cd_frames);

// The ISRC of a TSRC text in its 12-character form (country: 2 letters, registrant: 3 letters or
// digits, year: 2 digits, designation: 5 digits), or nothing when it is not one. The hyphens of
// the printed form ("US-S1Z-99-00001") and lower-case letters are taken.
std::optional<std::string> normalized_isrc(std::string_view text);

// The 13-digit catalog number of a UPC-A (12 digits, given a leading 0) or EAN-13 barcode whose
// check digit holds, or nothing.
std::optional<std::string> catalog_number(std::string_view barcode);

// One track of the disc, in disc order.
struct DiscTrack {
  std::string file_name;
  std::int64_t cd_frames = 0;
  std::string isrc_text;  // the tag's text, empty when it has none
  int channels = 2;
};

// The warning and note lines for what a disc of these tracks breaks: more than 99 tracks, a track
// under 4 s or not in two channels (burners refuse it), a total over 79:57:74 (a note over 74
// minutes), invalid and duplicate ISRCs.
std::vector<std::string> red_book_warnings(const std::vector<DiscTrack>& tracks);

}  // namespace corvala
