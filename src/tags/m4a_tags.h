// The WAV tag mapped onto the item list of an .m4a file, with the first usable picture as cover.
#pragma once

#include <taglib/tiostream.h>

#include <optional>
#include <string>

namespace corvala {

// Failures print "          Metadata copy error: {error}" and leave the file as it was, except a
// save that did not reach the disk whole: that one leaves the file broken and throws TagFault
// (id3_entries.h).
void copy_metadata_wav_to_m4a(const std::string& wav_path, const std::string& m4a_path);

// Whether the top-level boxes of an MP4 file fill it exactly: a file cut short, or with bytes of
// something else after its boxes, does not.
bool mp4_boxes_fit(TagLib::IOStream& stream);

// The audio stream of an .m4a file as its headers describe it; nothing when the file is no MP4
// file whose boxes fill it (mp4_boxes_fit) or TagLib finds no audio in it.
struct M4aStream {
  bool alac = false;
  int milliseconds = 0;
  int sample_rate_hz = 0;
  int channels = 0;
};
std::optional<M4aStream> read_m4a_stream(const std::string& m4a_path);

}  // namespace corvala
