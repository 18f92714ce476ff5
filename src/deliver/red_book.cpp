/*
 * Frame arithmetic, code checks and disc limits for an audio CD. The functions share no state and
 * report through their return values: an empty optional for an invalid code, a list of printable
 * lines for a disc that breaks a limit. red_book_warnings builds on the others to name tracks,
 * show times and compare ISRCs.
 */
#include "deliver/red_book.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>

namespace corvala {
namespace {

bool is_upper_letter(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string track_label(std::size_t index, const DiscTrack& track) {
  return fmt::format("track {} ({})", index + 1, track.file_name);
}

}  // namespace

std::int64_t cd_frame_padding(std::int64_t samples) {
  // With 588 samples to a frame, 1000 samples leave 412 over and need 176 more. The outer
  // remainder turns a full 588 into 0, so a length already on a frame boundary gets no extra
  // frame.
  return (kCdFrameSamples - samples % kCdFrameSamples) % kCdFrameSamples;
}

// At 75 frames a second, 20000 frames are 266 seconds and 50 frames, shown as 04:26:50. Minutes do
// not roll over into hours.
std::string msf_text(std::int64_t cd_frames) {
  const std::int64_t seconds = cd_frames / kCdFramesPerSecond;
  return fmt::format("{:02}:{:02}:{:02}", seconds / 60, seconds % 60,
                     cd_frames % kCdFramesPerSecond);
}

// Hyphens are dropped and letters raised before the length test, so "us-abc-24-00001" gives
// "USABC2400001". Spaces are kept and make the code invalid, so callers trim first.
std::optional<std::string> normalized_isrc(std::string_view text) {
  std::string code;
  for (char c : text) {
    if (c == '-') continue;
    code.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  if (code.size() != 12) return std::nullopt;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    // Two letters, then three letters or digits, then seven digits.
    const bool fits = i < 2   ? is_upper_letter(c)
                      : i < 5 ? is_upper_letter(c) || is_digit(c)
                              : is_digit(c);
    if (!fits) return std::nullopt;
  }
  return code;
}

std::optional<std::string> catalog_number(std::string_view barcode) {
  if (barcode.size() != 12 && barcode.size() != 13) return std::nullopt;
  if (!std::all_of(barcode.begin(), barcode.end(), is_digit)) return std::nullopt;
  // A UPC-A code is an EAN-13 code that begins with 0, and the check digit does not change.
  const std::string code = barcode.size() == 12 ? "0" + std::string(barcode) : std::string(barcode);
  int sum = 0;
  // Weights alternate 1 and 3 from the left, which is why the leading 0 has to be in place first.
  // For 123456789012 the sum is 98, so the check digit must be 2; the outer remainder below covers
  // sums that end in 0.
  for (std::size_t i = 0; i < 12; ++i) sum += (code[i] - '0') * (i % 2 == 0 ? 1 : 3);
  if ((10 - sum % 10) % 10 != code[12] - '0') return std::nullopt;
  return code;
}

std::vector<std::string> red_book_warnings(const std::vector<DiscTrack>& tracks) {
  std::vector<std::string> lines;
  if (tracks.size() > kCdMaxTracks)
    lines.push_back(fmt::format("  [WARNING] Red Book: {} tracks, a CD holds at most {}",
                                tracks.size(), kCdMaxTracks));
  std::int64_t total = 0;
  std::map<std::string, std::vector<std::size_t>> isrc_tracks;
  // Keeps the codes in order of first appearance, since the map would list them alphabetically.
  std::vector<std::string> isrc_order;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const DiscTrack& track = tracks[i];
    total += track.cd_frames;
    if (track.cd_frames < kCdMinTrackFrames)
      lines.push_back(fmt::format("  [WARNING] Red Book: {} lasts {}, under the 4 s a track needs",
                                  track_label(i, track), msf_text(track.cd_frames)));
    if (track.channels != kCdChannels)
      lines.push_back(fmt::format("  [WARNING] Red Book: {} has {} channel(s), a CD track has {}",
                                  track_label(i, track), track.channels, kCdChannels));
    if (track.isrc_text.empty()) continue;
    const std::optional<std::string> isrc = normalized_isrc(track.isrc_text);
    if (!isrc) {
      lines.push_back(fmt::format(
          "  [WARNING] Red Book: {} has the ISRC '{}', not a valid 12-character code; it is left "
          "out of the cue sheet",
          track_label(i, track), track.isrc_text));
      continue;
    }
    // Keyed by the normalized code, so two spellings of one ISRC count as a duplicate. The lookup
    // creates an empty list for a new code, which marks its first appearance.
    std::vector<std::size_t>& on = isrc_tracks[*isrc];
    if (on.empty()) isrc_order.push_back(*isrc);
    on.push_back(i + 1);
  }
  for (const std::string& isrc : isrc_order) {
    const std::vector<std::size_t>& on = isrc_tracks[isrc];
    if (on.size() > 1)
      lines.push_back(fmt::format("  [WARNING] Red Book: the ISRC {} stands on tracks {}", isrc,
                                  fmt::join(on, ", ")));
  }
  // Only one of the two length lines can appear, and a total exactly at a limit does not exceed
  // it.
  if (total > kCdMaxFrames)
    lines.push_back(fmt::format("  [WARNING] Red Book: {} in all, over the {} a CD holds",
                                msf_text(total), msf_text(kCdMaxFrames)));
  else if (total > kCd74MinuteFrames)
    lines.push_back(fmt::format(
        "  Note: {} in all is over 74 minutes, where older players and 74-minute blanks stop",
        msf_text(total)));
  return lines;
}

}  // namespace corvala
