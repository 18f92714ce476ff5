// The cue sheet beside the CD copies: one FILE per copy in disc order, CD-Text from the tags, the
// ISRCs and the disc's catalog number, so that a burning program makes the album's disc from the
// copies as they are. UTF-8, CRLF line ends as Windows programs write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tags/track_tags.h"

namespace corvala {

struct CueTrack {
  std::string file_name;       // the CD copy, in the cue sheet's folder
  std::int64_t cd_frames = 0;  // its length: a copy ends on a whole frame
  TrackTags tags;              // of the unified file the copy was made from
  int channels = 2;
};

// Disc order: by the number the TRCK tag begins with, tracks without one after those with one;
// equal numbers, and the tracks without, by file name.
void sort_disc_order(std::vector<CueTrack>& tracks);

// A tag text as a cue sheet can quote it: cue readers take a backslash before a quote as an
// escape and have no other, so a double quote becomes "'", a backslash "/", and each run of line
// breaks or other control characters one space; then trimmed.
std::string cue_text(std::string_view text);

// Whether CD-Text can carry the text: burners and players take its ISO 8859-1 block only (the
// MS-JIS block is rarely read), so every character must be printable Latin-1.
bool cd_text_can_carry(std::string_view utf8_text);

struct CueSheet {
  std::string text;
  // Lines for what the tags ask and the sheet cannot give: characters CD-Text cannot carry, a
  // barcode that is no valid UPC or EAN.
  std::vector<std::string> warnings;
};

// The sheet of `tracks`, which stand in disc order. Disc-wide entries come from what the tracks
// share: the album title from an album every track carries, the performer from the album artist
// every track carries (else the performer), genre, date and barcode from the tracks that have
// one when they agree.
CueSheet make_cue_sheet(const std::vector<CueTrack>& tracks);

// "{album}.cue" for an album folder name (cleaned as for the ALAC folder), "album.cue" without.
std::string cue_file_name(const std::optional<std::string>& album_folder);

}  // namespace corvala
