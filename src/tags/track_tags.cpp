/*
 * Gathers the texts of one WAV file's ID3v2 tag. The frames are listed once, then most fields are
 * looked up by frame ID or, for user frames, by description; album and genre take routes of their
 * own. Standard exceptions end here as an `error` text, while an unrecognised file gives empty
 * texts and no error.
 */
#include "tags/track_tags.h"

#include <taglib/textidentificationframe.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "tags/id3_entries.h"
#include "tags/taglib_support.h"
#include "tags/wav_tags.h"

namespace corvala {
namespace {

// A missing frame, one without text and one holding only white space all come out as empty text.
std::string text_of(const std::vector<TagEntry>& entries, std::string_view key) {
  const TagLib::ID3v2::Frame* frame = find_entry(entries, key);
  if (frame == nullptr) return {};
  const std::optional<TagLib::String> text = entry_text(*frame);
  return text ? to_utf8(trim_white_space(*text)) : std::string();
}

bool same_ascii_text(std::string_view a, std::string_view b) {
  // Given both ends, std::equal also compares lengths, so "UPC" does not match "UPCA".
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::toupper(static_cast<unsigned char>(x)) ==
           std::toupper(static_cast<unsigned char>(y));
  });
}

// Taggers disagree on the case of the description ("BARCODE", "Barcode").
std::string user_text(const std::vector<TagEntry>& entries, std::string_view description) {
  for (const TagEntry& entry : entries) {
    const auto* frame =
        dynamic_cast<const TagLib::ID3v2::UserTextIdentificationFrame*>(entry.frame);
    if (frame == nullptr || !same_ascii_text(to_utf8(frame->description()), description)) continue;
    if (const std::optional<TagLib::String> text = entry_text(*frame)) {
      std::string value = to_utf8(trim_white_space(*text));
      // A blank value does not end the search: a later frame with the same description may hold
      // the text.
      if (!value.empty()) return value;
    }
  }
  return {};
}

}  // namespace

TrackTags read_track_tags(const std::string& wav_path) {
  TrackTags tags;
  try {
    WavTagFile file(wav_path, false);
    if (file.state() == WavTagFile::State::failed) throw std::runtime_error(file.error());
    if (file.state() == WavTagFile::State::unrecognised) return tags;
    // The entries point at frames the tag owns, so they are usable only while `file` lives.
    const std::vector<TagEntry> entries = list_entries(file.tag());
    tags.title = text_of(entries, "TIT2");
    tags.performer = text_of(entries, "TPE1");
    tags.album_artist = text_of(entries, "TPE2");
    tags.songwriter = text_of(entries, "TCOM");
    // Opens the file a second time; a failure in that lookup leaves the album empty without
    // setting `error`.
    tags.album = read_album_name(wav_path).value_or("");
    // TagLib's own reading turns a numbered genre ("17", "(17)") into its name.
    tags.genre = to_utf8(trim_white_space(file.tag().genre()));
    tags.date = text_of(entries, "TDRC");
    tags.track_number = text_of(entries, "TRCK");
    tags.isrc = text_of(entries, "TSRC");
    // Taggers without an ISRC field of their own keep it in a user frame.
    if (tags.isrc.empty()) tags.isrc = user_text(entries, "ISRC");
    tags.barcode = user_text(entries, "BARCODE");
    if (tags.barcode.empty()) tags.barcode = user_text(entries, "UPC");
  } catch (const std::exception& error) {
    // Drops the fields filled before the throw, so an error never comes with half a tag.
    tags = TrackTags{};
    tags.error = error.what();
  }
  return tags;
}

}  // namespace corvala
