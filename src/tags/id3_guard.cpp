#include "tags/id3_guard.h"

#include <fmt/format.h>
#include <taglib/tbytevector.h>
#include <zlib.h>

#include <algorithm>
#include <array>

namespace corvala {
namespace {

constexpr std::size_t kTagHeaderBytes = 10;
constexpr double kMiB = 1048576.0;

std::uint32_t big_endian(std::string_view bytes) {
  std::uint32_t value = 0;
  for (const char c : bytes) value = (value << 8) | static_cast<unsigned char>(c);
  return value;
}

// Sizes as TagLib reads them: seven bits a byte, or, when a byte has its top bit set (writers that
// put plain integers there), the plain big-endian number.
std::uint32_t synchsafe(std::string_view bytes) {
  std::uint32_t value = 0;
  for (const char c : bytes) {
    if ((static_cast<unsigned char>(c) & 0x80) != 0) return big_endian(bytes);
    value = (value << 7) | (static_cast<unsigned char>(c) & 0x7f);
  }
  return value;
}

// Undoes the unsynchronisation scheme: every 0xFF 0x00 pair stands for 0xFF.
std::string resynchronised(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    out.push_back(data[i]);
    if (static_cast<unsigned char>(data[i]) == 0xff && i + 1 < data.size() && data[i + 1] == 0) ++i;
  }
  return out;
}

class TagWalk {
 public:
  TagWalk(const Id3Limits& limits, int version, bool tag_unsynchronised, std::uint64_t raw_bytes)
      : limits_(limits), version_(version), tag_unsynchronised_(tag_unsynchronised),
        bytes_(raw_bytes) {}

  // Walks the frames of `data` as TagLib's loops over a tag body and over a chapter's embedded
  // frames do: each stops at padding, at a frame it cannot name and at an empty frame.
  void frames(std::string_view data, int depth) {
    if (refusal) return;
    if (depth > limits_.max_depth) {
      refusal = fmt::format("its chapter frames are nested more than {} deep", limits_.max_depth);
      return;
    }
    const std::size_t header = version_ == 2 ? 6 : 10;
    std::size_t position = 0;
    while (!refusal && position + header < data.size()) {
      if (data[position] == 0) return;  // padding
      const std::size_t size = frame(data.substr(position), depth);
      if (size == 0) return;
      position += header + size;
    }
  }

  std::optional<std::string> refusal;

 private:
  // One frame at the start of `data`; returns the size of its body, 0 where TagLib would stop.
  std::size_t frame(std::string_view data, int depth) {
    const std::size_t id_bytes = version_ == 2 ? 3 : 4;
    const std::string_view id = data.substr(0, id_bytes);
    for (const char c : id)
      if ((c < 'A' || c > 'Z') && (c < '0' || c > '9')) return 0;
    if (++frame_count_ > limits_.max_frames) {
      refusal = fmt::format("it holds more than {} frames", limits_.max_frames);
      return 0;
    }
    if (version_ == 2) return big_endian(data.substr(3, 3));

    const std::size_t size = version_ == 3 ? big_endian(data.substr(4, 4)) : synchsafe(data.substr(4, 4));
    if (size == 0) return 0;
    const auto flags = static_cast<unsigned char>(data[9]);
    const bool compressed = version_ == 3 ? (flags & 0x80) != 0 : (flags & 0x08) != 0;
    const bool encrypted = version_ == 3 ? (flags & 0x40) != 0 : (flags & 0x04) != 0;
    const bool length_indicator = version_ == 3 ? compressed : (flags & 0x01) != 0;
    const bool chapter = id == "CHAP" || id == "CTOC";
    if (encrypted || (!compressed && !chapter)) return size;  // TagLib keeps these as bytes

    std::string body(data.substr(10, size));
    if (version_ >= 4 && (tag_unsynchronised_ || (flags & 0x02) != 0)) body = resynchronised(body);
    if (compressed || length_indicator) body.erase(0, std::min<std::size_t>(4, body.size()));
    if (compressed && !inflate_within_budget(body)) return 0;
    if (chapter) embedded(id, body, depth);
    return size;
  }

  // The embedded frames that follow a chapter's or a table of contents' own fields.
  void embedded(std::string_view id, std::string_view fields, int depth) {
    std::size_t position = fields.find('\0');  // the element ID
    position = position == std::string_view::npos ? 0 : position + 1;
    if (id == "CHAP") {
      if (fields.size() < 18) return;
      position += 16;  // start and end times and offsets
    } else {
      if (fields.size() < 6 || position + 2 > fields.size()) return;
      const auto entries = static_cast<unsigned char>(fields[position + 1]);
      position += 2;
      for (unsigned entry = 0; entry < entries; ++entry) {
        const std::size_t end = fields.find('\0', position);
        if (end != std::string_view::npos) position = end + 1;
      }
    }
    if (position >= fields.size()) return;
    frames(fields.substr(position), depth + 1);
  }

  // Inflates a compressed frame as TagLib would, counting what comes out against the budget and
  // stopping where it runs out. The inflated body replaces `body` (a chapter's frames are in it).
  bool inflate_within_budget(std::string& body) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return false;
    stream.next_in = reinterpret_cast<Bytef*>(body.data());
    stream.avail_in = static_cast<uInt>(body.size());
    std::string out;
    std::array<char, 65536> chunk{};
    int result = Z_OK;
    while (result == Z_OK) {
      stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
      stream.avail_out = static_cast<uInt>(chunk.size());
      result = inflate(&stream, Z_NO_FLUSH);
      const std::size_t produced = chunk.size() - stream.avail_out;
      bytes_ += produced;
      if (bytes_ > limits_.max_bytes) {
        refusal = fmt::format("its compressed frames inflate to more than {:.0f} MB",
                              static_cast<double>(limits_.max_bytes) / kMiB);
        break;
      }
      out.append(chunk.data(), produced);
      if (produced == 0 && stream.avail_in == 0) break;
    }
    inflateEnd(&stream);
    if (refusal || result != Z_STREAM_END) return false;
    body = std::move(out);
    return true;
  }

  const Id3Limits& limits_;
  int version_;
  bool tag_unsynchronised_;
  std::uint64_t bytes_;
  std::size_t frame_count_ = 0;
};

std::string too_large(std::uint64_t bytes, const Id3Limits& limits) {
  return fmt::format("its ID3 tag of {:.1f} MB is larger than the {:.0f} MB a tag may have",
                     static_cast<double>(bytes) / kMiB,
                     static_cast<double>(limits.max_bytes) / kMiB);
}

// The size of the whole tag from its header, or nothing when TagLib would not read it as a tag.
std::optional<std::uint64_t> complete_size(std::string_view header) {
  if (header.size() < kTagHeaderBytes || header.substr(0, 3) != "ID3") return std::nullopt;
  for (std::size_t i = 6; i < 10; ++i)
    if ((static_cast<unsigned char>(header[i]) & 0x80) != 0) return std::nullopt;
  const bool footer = (static_cast<unsigned char>(header[5]) & 0x10) != 0;
  std::uint64_t size = 0;
  for (std::size_t i = 6; i < 10; ++i) size = (size << 7) | static_cast<unsigned char>(header[i]);
  return kTagHeaderBytes + size + (footer ? kTagHeaderBytes : 0);
}

}  // namespace

std::optional<std::string> id3v2_refusal(std::string_view tag, const Id3Limits& limits) {
  const std::optional<std::uint64_t> complete = complete_size(tag);
  if (!complete) return std::nullopt;
  if (*complete > limits.max_bytes) return too_large(*complete, limits);

  const int version = static_cast<unsigned char>(tag[3]);
  const auto flags = static_cast<unsigned char>(tag[5]);
  const bool unsynchronised = (flags & 0x80) != 0;
  std::uint64_t body_size = *complete - kTagHeaderBytes;
  if ((flags & 0x10) != 0) body_size -= kTagHeaderBytes;  // the footer is no frame data
  std::string body(tag.substr(kTagHeaderBytes, static_cast<std::size_t>(body_size)));
  if (unsynchronised && version <= 3) body = resynchronised(body);
  std::size_t position = 0;
  if ((flags & 0x40) != 0 && version >= 3 && body.size() >= 4)
    position = synchsafe(std::string_view(body).substr(0, 4));
  if (position >= body.size()) return std::nullopt;

  TagWalk walk(limits, version, unsynchronised, *complete);
  walk.frames(std::string_view(body).substr(position), 0);
  return walk.refusal;
}

std::optional<std::string> wav_tag_refusal(TagLib::IOStream& stream, const Id3Limits& limits) {
  const auto length = static_cast<std::uint64_t>(stream.length());
  stream.seek(0);
  const TagLib::ByteVector head = stream.readBlock(12);
  if (head.size() < 12 || !head.startsWith("RIFF") || head.mid(8, 4) != "WAVE") return std::nullopt;
  std::uint64_t offset = 12;
  while (offset + 8 <= length) {
    stream.seek(static_cast<long>(offset));
    const TagLib::ByteVector chunk = stream.readBlock(8);
    if (chunk.size() < 8) return std::nullopt;
    const std::uint64_t size = chunk.toUInt(4, false);
    const TagLib::ByteVector name = chunk.mid(0, 4);
    if (name == "id3 " || name == "ID3 ") {
      const std::uint64_t start = offset + 8;
      const TagLib::ByteVector header = stream.readBlock(kTagHeaderBytes);
      const std::optional<std::uint64_t> complete =
          complete_size(std::string_view(header.data(), header.size()));
      if (!complete) return std::nullopt;
      if (*complete > limits.max_bytes) return too_large(*complete, limits);
      stream.seek(static_cast<long>(start));
      const TagLib::ByteVector tag =
          stream.readBlock(static_cast<std::size_t>(std::min(*complete, length - start)));
      return id3v2_refusal(std::string_view(tag.data(), tag.size()), limits);
    }
    offset += 8 + size + (size % 2);
  }
  return std::nullopt;
}

}  // namespace corvala
