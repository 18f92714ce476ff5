// Tag fixtures for the tag tests: WAV files with ID3v2 tags written by TagLib, by FFmpeg's own
// ID3v2 writer, or byte by byte; and readers that look at a result from TagLib and from ffprobe.
#pragma once

#include <taglib/id3v2tag.h>
#include <taglib/mp4coverart.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fixtures.h"

namespace corvala::testing {

// A short 16-bit stereo WAV file written by libsndfile, without a tag.
void make_wav(const std::string& path, int format = 0);

// Opens the WAV file's ID3v2 tag, lets `edit` change it and saves it in that ID3v2 version.
void edit_tag(const std::string& wav_path, const std::function<void(TagLib::ID3v2::Tag&)>& edit,
              int id3_version = 4);

void add_text(TagLib::ID3v2::Tag& tag, const std::string& frame_id,
              const std::vector<std::string>& values,
              TagLib::String::Type encoding = TagLib::String::UTF8);
void add_comment(TagLib::ID3v2::Tag& tag, const std::string& description,
                 const std::string& language, const std::string& text);
void add_user_text(TagLib::ID3v2::Tag& tag, const std::string& description,
                   const std::string& value);
void add_lyrics(TagLib::ID3v2::Tag& tag, const std::string& description,
                const std::string& language, const std::string& text);
// A URL frame (WCOP, WOAR ...), a user URL frame (WXXX) and a unique file identifier (UFID).
void add_url(TagLib::ID3v2::Tag& tag, const std::string& frame_id, const std::string& url);
void add_user_url(TagLib::ID3v2::Tag& tag, const std::string& description, const std::string& url);
void add_file_id(TagLib::ID3v2::Tag& tag, const std::string& owner, const std::string& id);
void add_picture(TagLib::ID3v2::Tag& tag, const std::string& description, const std::string& bytes,
                 const std::string& mime = "image/jpeg");

// Picture bytes of a given size that begin with the mark of a format ("jpeg", "png", "gif").
std::string picture_bytes(const std::string& format, std::size_t size);

// An ID3v2.`version` tag (2, 3 or 4) assembled from (frame ID, field bytes) pairs.
std::string raw_id3_tag(int version,
                        const std::vector<std::pair<std::string, std::string>>& frames);
// A text frame's field bytes: Latin-1 encoding byte and the text.
std::string latin1_fields(const std::string& text);
// Appends a RIFF chunk to a WAV file and brings the RIFF size up to date.
void append_chunk(const std::string& wav_path, const std::string& chunk_id,
                  const std::string& data);

// The ID3v2 tag that FFmpeg's own writer makes (through its MP3 muxer) for these metadata and a
// small PNG cover, in ID3v2.`version` (3 or 4).
std::string ffmpeg_id3_tag(const ScratchFolder& scratch, int version,
                           const std::vector<std::pair<std::string, std::string>>& metadata);

// Every entry of a WAV file's tag, in order, with the frame's field bytes (what follows the frame
// header: encoding, texts, picture data ...).
std::vector<std::pair<std::string, std::string>> tag_fields(const std::string& wav_path);
// The keys alone.
std::vector<std::string> tag_keys(const std::string& wav_path);

// The format tags as ffprobe reads them from a file.
std::map<std::string, std::string> ffprobe_tags(const std::string& path);

// Runs ffmpeg with these arguments (after "-y -v error") and fails the test when it fails.
void run_ffmpeg(const std::vector<std::string>& args);

// Items of an .m4a file as TagLib reads them; item names in UTF-8 ("©nam").
struct Mp4Items {
  std::map<std::string, std::string> texts;
  std::map<std::string, std::pair<int, int>> pairs;  // trkn, disk
  std::optional<int> tempo;
  std::vector<std::pair<TagLib::MP4::CoverArt::Format, std::string>> covers;
  std::vector<std::string> names;  // every item name
};
Mp4Items read_mp4_items(const std::string& m4a_path);

}  // namespace corvala::testing
