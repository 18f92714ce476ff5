/*
 * Builds a PNG picture in memory without an image or compression library, and writes ID3v2 tags
 * into WAV files through TagLib. The picture grows from the inside out: raw scanlines go into a
 * zlib stream, which goes into chunks framed by a length and a CRC. The tag writer embeds the
 * cover bytes it is handed unchanged, so a caller has to make the cover first.
 */
#include "album_tags.h"

#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tstring.h>
#include <taglib/wavfile.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace {

std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    // The mask 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so no
    // branch is needed.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void put_chunk(std::string& png, const char* type, const std::string& data) {
  put_u32(png, static_cast<std::uint32_t>(data.size()));
  // The checksum covers the type and the data but not the length.
  const std::string typed = std::string(type, 4) + data;
  png += typed;
  put_u32(png, crc32(typed));
}

}  // namespace

std::string make_cover_png(int width, int height) {
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');  // no filter
    for (int x = 0; x < width; ++x) {
      // The cast keeps the low eight bits: red runs from 40 to 230 over 96 columns and would wrap
      // to 0 at x = 108.
      raw.push_back(static_cast<char>(40 + x * 2));
      raw.push_back(static_cast<char>(20 + y));
      raw.push_back(static_cast<char>(120 + (x + y) / 2));
    }
  }
  std::string zlib = "\x78\x01";
  std::uint32_t a = 1, b = 0;
  for (unsigned char byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  // A stored block gives its length in 16 bits, low byte first, then inverted, hence the 65535
  // limit. A 96 by 96 cover has 96 * (1 + 288) = 27744 raw bytes, so its only block also carries
  // the final flag.
  for (std::size_t pos = 0; pos < raw.size(); pos += 65535) {
    const std::size_t length = std::min<std::size_t>(65535, raw.size() - pos);
    zlib.push_back(pos + length == raw.size() ? '\x01' : '\x00');
    zlib.push_back(static_cast<char>(length & 0xFF));
    zlib.push_back(static_cast<char>(length >> 8));
    zlib.push_back(static_cast<char>(~length & 0xFF));
    zlib.push_back(static_cast<char>((~length >> 8) & 0xFF));
    zlib.append(raw, pos, length);
  }
  put_u32(zlib, (b << 16) | a);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put_u32(header, static_cast<std::uint32_t>(width));
  put_u32(header, static_cast<std::uint32_t>(height));
  // The explicit length keeps the zero bytes, where a plain literal would end.
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", zlib);
  put_chunk(png, "IEND", "");
  return png;
}

bool write_album_tag(const std::filesystem::path& wav_path, const AlbumTag& tag) {
  TagLib::RIFF::WAV::File file(wav_path.c_str());
  if (!file.isValid()) return false;
  TagLib::ID3v2::Tag* id3 = file.ID3v2Tag();
  id3->setTitle(TagLib::String(tag.title, TagLib::String::UTF8));
  id3->setAlbum(TagLib::String(tag.album, TagLib::String::UTF8));
  id3->setArtist(TagLib::String(tag.artist, TagLib::String::UTF8));
  id3->setYear(2026);
  id3->setGenre("Ambient");
  auto* track = new TagLib::ID3v2::TextIdentificationFrame("TRCK", TagLib::String::UTF8);
  track->setText(TagLib::String(tag.track, TagLib::String::UTF8));
  // Track frames already in the file go first, so only the new one remains.
  id3->removeFrames("TRCK");
  id3->addFrame(track);  // the tag owns its frames
  id3->setComment("Generated demo track");
  auto* picture = new TagLib::ID3v2::AttachedPictureFrame;
  picture->setMimeType("image/png");
  picture->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
  picture->setDescription("Cover");
  picture->setPicture(TagLib::ByteVector(tag.cover_png.data(), static_cast<unsigned>(tag.cover_png.size())));
  id3->addFrame(picture);
  if (!tag.isrc.empty()) {
    auto* isrc = new TagLib::ID3v2::TextIdentificationFrame("TSRC", TagLib::String::UTF8);
    isrc->setText(TagLib::String(tag.isrc, TagLib::String::UTF8));
    id3->addFrame(isrc);
  }
  for (const auto& [description, value] : tag.user_texts) {
    auto* user = new TagLib::ID3v2::UserTextIdentificationFrame(TagLib::String::UTF8);
    user->setDescription(TagLib::String(description, TagLib::String::UTF8));
    user->setText(TagLib::String(value, TagLib::String::UTF8));
    id3->addFrame(user);
  }
  // The frames exist only in memory until this call, whose result is the caller's only sign of a
  // failed write.
  return file.save();
}
