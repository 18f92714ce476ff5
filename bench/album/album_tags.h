#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

struct AlbumTag {
  std::string title;  // UTF-8
  std::string album;
  std::string artist;
  std::string track;  // "n/total"
  std::string cover_png;
  std::string isrc;  // TSRC, when not empty
  std::vector<std::pair<std::string, std::string>> user_texts;  // TXXX: description, value
};

// Writes an ID3v2 tag with title, album, artist, track, a comment, a front cover, and the ISRC and
// user text frames the tag asks for.
bool write_album_tag(const std::filesystem::path& wav_path, const AlbumTag& tag);

// A small gradient picture as a complete PNG file (uncompressed deflate blocks).
std::string make_cover_png(int width, int height);
