// What a cue sheet and its CD-Text take from the ID3v2 tag of a unified file.
#pragma once

#include <string>

namespace corvala {

// Each text trimmed of white space at both ends; empty when the tag has no such entry.
struct TrackTags {
  std::string title;         // TIT2
  std::string performer;     // TPE1
  std::string album_artist;  // TPE2
  std::string songwriter;    // TCOM
  std::string album;         // TALB, as the album lookup reads it
  std::string genre;         // TCON, numbered genres by their names
  std::string date;          // TDRC (an ID3v2.3 TYER arrives here too)
  std::string track_number;  // TRCK, such as "3" or "3/12"
  std::string isrc;          // TSRC, else TXXX ISRC (either letter case)
  std::string barcode;       // TXXX BARCODE, else TXXX UPC (either letter case)
  std::string error;         // why the tag could not be read; every text is then empty
};

TrackTags read_track_tags(const std::string& wav_path);

}  // namespace corvala
