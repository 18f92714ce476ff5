// The ID3v2 tag of WAV files, through TagLib: copied whole from one file to the next at every link
// of the chain (input -> trimmed -> unified -> CD copy), and read for the album name.
#pragma once

#include <optional>
#include <string>

#include "platform/output_file.h"
#include "tags/replay_gain.h"

namespace corvala {

// Copies every entry of the source's tag to the target, replacing the target's own. True when the
// copy pass ran to its end. Prints only when `verbose`. A tag that cannot be copied leaves the
// target as it was and gives false; TagFault (id3_entries.h) escapes, because then the file itself
// fails: a source tag refused unread, or a save that left the target broken. The target is put on
// the disk when it is a delivered file. With `replay_gain`, the copy's volume values are those
// (set_replay_gain_frames), in the same save, also when the source has no tag; the count printed
// is that of the copied entries.
bool simple_metadata_copy(const std::string& source_path, const std::string& target_path,
                          bool verbose = false, Durability durability = Durability::delivered,
                          const ReplayGain* replay_gain = nullptr);

// The album name (TALB, then ALBUM, album, Album), trimmed; nothing when the file has none.
std::optional<std::string> read_album_name(const std::string& file_path);

// The album name as read_album_name finds it, and why the file could not be read (`error` empty
// when it could; a file TagLib does not take for a WAV file has no album and no error).
struct AlbumLookup {
  std::optional<std::string> album;
  std::string error;
};
AlbumLookup lookup_album_name(const std::string& file_path);

}  // namespace corvala
