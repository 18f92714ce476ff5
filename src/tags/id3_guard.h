// A look at the ID3v2 tag of a WAV file before TagLib parses it. TagLib reads chapter frames into
// chapter frames by recursion, with no bound on the depth, and inflates compressed frames whole,
// with no bound on the size: a small file can end the run with a stack overflow or take gigabytes
// of memory. The walk here follows the frames as TagLib would, iteratively and within limits, so a
// tag beyond them is refused and TagLib never sees it.
#pragma once

#include <taglib/tiostream.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvala {

struct Id3Limits {
  // The tag as stored plus everything its compressed frames inflate to. Cover art of a few
  // megabytes is common; nothing that belongs in a tag comes near this.
  std::uint64_t max_bytes = 64ull << 20;
  // Chapters within a table of contents within another: a handful of levels in real files.
  int max_depth = 32;
  // Every frame, embedded ones included.
  std::size_t max_frames = 100000;
};

// Why the ID3v2 tag at the start of `tag` (header included; as much of the file as TagLib would
// read) must not be parsed, or nothing when it may.
std::optional<std::string> id3v2_refusal(std::string_view tag, const Id3Limits& limits = {});

// The same for the tag chunk of a RIFF WAV file: the first "id3 " or "ID3 " chunk, which is the
// one TagLib reads. Nothing for a file without one. The stream's position is left anywhere.
std::optional<std::string> wav_tag_refusal(TagLib::IOStream& stream, const Id3Limits& limits = {});

}  // namespace corvala
