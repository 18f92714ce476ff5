#include "tags/m4a_tags.h"

#include <fmt/format.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4item.h>
#include <taglib/mp4properties.h>
#include <taglib/mp4tag.h>
#include <taglib/tfilestream.h>

#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/console.h"
#include "platform/files.h"
#include "tags/id3_entries.h"
#include "tags/m4a_items.h"
#include "tags/taglib_support.h"

namespace corvala {
namespace {

TagLib::MP4::CoverArt::Format cover_format(const TagLib::ByteVector& bytes) {
  if (bytes.startsWith(TagLib::ByteVector("\x89PNG", 4))) return TagLib::MP4::CoverArt::PNG;
  // JPEG for the JPEG mark (FF D8) and for anything else as well.
  return TagLib::MP4::CoverArt::JPEG;
}

// The first picture of more than 100 bytes; smaller ones are passed over as placeholders.
void map_cover(const std::vector<TagEntry>& entries, TagLib::MP4::Tag& items) {
  constexpr unsigned int kMinCoverBytes = 101;
  for (const TagEntry& entry : entries) {
    if (!entry.key.starts_with("APIC:")) continue;
    const auto* picture = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(entry.frame);
    if (picture == nullptr) continue;
    const TagLib::ByteVector bytes = picture->picture();
    if (bytes.size() < kMinCoverBytes) continue;
    TagLib::MP4::CoverArtList covers;
    covers.append(TagLib::MP4::CoverArt(cover_format(bytes), bytes));
    items.setItem("covr", TagLib::MP4::Item(covers));
    return;
  }
}

// Items hold one kind of value each, and TagLib keeps the numbers of every kind in one union: only
// the value of the item's own kind may be compared. Numbers are told apart by the item's name, the
// one thing a fresh item and one read back agree on.
bool same_item(const TagLib::String& name, const TagLib::MP4::Item& a, const TagLib::MP4::Item& b) {
  if (a.toStringList() != b.toStringList() || a.toByteVectorList() != b.toByteVectorList())
    return false;
  const TagLib::MP4::CoverArtList covers_a = a.toCoverArtList();
  const TagLib::MP4::CoverArtList covers_b = b.toCoverArtList();
  if (covers_a.size() != covers_b.size()) return false;
  for (auto i = covers_a.begin(), j = covers_b.begin(); i != covers_a.end(); ++i, ++j)
    if (i->format() != j->format() || i->data() != j->data()) return false;
  if (!a.toStringList().isEmpty() || !a.toByteVectorList().isEmpty() || !covers_a.isEmpty())
    return true;
  // 16-bit fields, which TagLib reads back as signed numbers.
  const auto same_16_bits = [](int x, int y) { return (x & 0xffff) == (y & 0xffff); };
  if (name == "trkn" || name == "disk")
    return same_16_bits(a.toIntPair().first, b.toIntPair().first) &&
           same_16_bits(a.toIntPair().second, b.toIntPair().second);
  if (name == "tmpo") return same_16_bits(a.toInt(), b.toInt());
  return true;
}

bool same_items(const TagLib::MP4::ItemMap& a, const TagLib::MP4::ItemMap& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(); i != a.end(); ++i) {
    const auto j = b.find(i->first);
    if (j == b.end() || !same_item(i->first, i->second, j->second)) return false;
  }
  return true;
}

// TagLib does not look at the outcome of its writes: the saved file is flushed, its boxes must
// fill it exactly, and its items must read back as they were saved.
void check_saved_items(const std::string& m4a_path, const TagLib::MP4::ItemMap& saved) {
  try {
    sync_file(path_from_utf8(m4a_path));
  } catch (const std::system_error& e) {
    throw TagFault(fmt::format("the item list could not be saved: {}", e.code().message()));
  }
  const TagLibPath name(m4a_path);
  TagLib::FileStream stream(name.name(), true);
  if (!stream.isOpen()) throw TagFault(name.open_failure(false));
  if (!mp4_boxes_fit(stream))
    throw TagFault("saving the item list left the file cut short");
  stream.seek(0);
  TagLib::MP4::File m4a(&stream, false);
  if (!m4a.isValid() || m4a.tag() == nullptr || !same_items(m4a.tag()->itemMap(), saved))
    throw TagFault("the saved item list does not read back");
}

void copy_items(const std::string& wav_path, const std::string& m4a_path) {
  WavTagFile wav(wav_path, false);
  if (wav.state() == WavTagFile::State::failed || wav.state() == WavTagFile::State::refused)
    throw std::runtime_error(wav.error());
  if (wav.state() == WavTagFile::State::unrecognised) return;  // the .m4a file stays untouched
  const std::vector<TagEntry> entries = list_entries(wav.tag());

  TagLib::MP4::ItemMap saved;
  {
    const TagLibPath m4a_name(m4a_path);
    TagLib::FileStream stream(m4a_name.name(), false);
    if (!stream.isOpen()) throw std::runtime_error(m4a_name.open_failure(true));
    TagLib::MP4::File m4a(&stream, false);
    if (!m4a.isValid() || m4a.tag() == nullptr)
      throw std::runtime_error(fmt::format("not an MP4 file: '{}'", m4a_path));
    if (m4a.readOnly()) throw std::runtime_error(m4a_name.open_failure(true));

    // User frames first: a frame of the tag's own whose item bears the same name (TSRC and a
    // TXXX called ISRC) then wins.
    remove_replay_gain_items(*m4a.tag());
    map_user_items(entries, *m4a.tag());
    map_frame_items(entries, *m4a.tag());
    map_cover(entries, *m4a.tag());
    if (!m4a.save())
      throw std::runtime_error(fmt::format("the item list could not be written to '{}'", m4a_path));
    saved = m4a.tag()->itemMap();
  }  // closed: TagLib's stream holds what it wrote in a buffer until then
  check_saved_items(m4a_path, saved);
}

}  // namespace

bool mp4_boxes_fit(TagLib::IOStream& stream) {
  const auto length = static_cast<unsigned long long>(stream.length());
  unsigned long long offset = 0;
  while (offset < length) {
    if (length - offset < 8) return false;
    stream.seek(static_cast<long>(offset));
    const TagLib::ByteVector header = stream.readBlock(16);
    unsigned long long size = header.toUInt(0, true);
    if (size == 1) {
      if (header.size() < 16) return false;
      size = header.toLongLong(8, true);
      if (size < 16) return false;
    } else if (size == 0) {
      size = length - offset;  // the last box runs to the end of the file
    } else if (size < 8) {
      return false;
    }
    if (size > length - offset) return false;
    offset += size;
  }
  return length > 0;
}

std::optional<M4aStream> read_m4a_stream(const std::string& m4a_path) {
  const TagLibPath name(m4a_path);
  TagLib::FileStream stream(name.name(), true);
  if (!stream.isOpen() || !mp4_boxes_fit(stream)) return std::nullopt;
  stream.seek(0);
  TagLib::MP4::File m4a(&stream, true, TagLib::AudioProperties::Accurate);
  const TagLib::MP4::Properties* properties = m4a.audioProperties();
  if (!m4a.isValid() || properties == nullptr) return std::nullopt;
  M4aStream info;
  info.alac = properties->codec() == TagLib::MP4::Properties::ALAC;
  info.milliseconds = properties->lengthInMilliseconds();
  info.sample_rate_hz = properties->sampleRate();
  info.channels = properties->channels();
  return info;
}

void copy_metadata_wav_to_m4a(const std::string& wav_path, const std::string& m4a_path) {
  try {
    copy_items(wav_path, m4a_path);
  } catch (const TagFault&) {
    throw;
  } catch (const std::exception& error) {
    console::print("          Metadata copy error: {}", error.what());
  }
}

}  // namespace corvala
