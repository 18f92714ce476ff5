// The MP4 items that the frames of a WAV file's ID3v2 tag become.
#pragma once

#include <taglib/mp4tag.h>
#include <taglib/tstring.h>

#include <vector>

#include "tags/id3_entries.h"

namespace corvala {

// Freeform items live under iTunes' mean, "----:com.apple.iTunes:{name}", where taggers and
// players look for the names they know.
TagLib::String freeform_name(const TagLib::String& name);

// Frames of a fixed ID3 meaning (title, sort names, mood, lyrics ...) to the item that taggers use
// for each: a standard MP4 item where there is one, a named freeform item otherwise.
void map_frame_items(const std::vector<TagEntry>& entries, TagLib::MP4::Tag& items);

// Frames named by their writer (user text and URL frames, described comments, MusicBrainz's file
// identifier) to freeform items under that name.
// ReplayGain's values go under lower-case names ("replaygain_track_gain"), and only from user text
// frames.
void map_user_items(const std::vector<TagEntry>& entries, TagLib::MP4::Tag& items);

// Takes out the freeform ReplayGain items of `items`, whatever their letter case, so that the
// values mapped from the tag are the only ones.
void remove_replay_gain_items(TagLib::MP4::Tag& items);

}  // namespace corvala
