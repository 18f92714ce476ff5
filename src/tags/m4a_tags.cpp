#include "tags/m4a_tags.h"

#include <fmt/format.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4item.h>
#include <taglib/mp4tag.h>
#include <taglib/tfilestream.h>

#include <stdexcept>

#include "platform/console.h"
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

void copy_items(const std::string& wav_path, const std::string& m4a_path) {
  WavTagFile wav(wav_path, false);
  if (wav.state() == WavTagFile::State::failed) throw std::runtime_error(wav.error());
  if (wav.state() == WavTagFile::State::unrecognised) return;  // the .m4a file stays untouched
  const std::vector<TagEntry> entries = list_entries(wav.tag());

  const TagLibPath m4a_name(m4a_path);
  TagLib::FileStream stream(m4a_name.name(), false);
  if (!stream.isOpen()) throw std::runtime_error(m4a_name.open_failure(true));
  TagLib::MP4::File m4a(&stream, false);
  if (!m4a.isValid() || m4a.tag() == nullptr)
    throw std::runtime_error(fmt::format("not an MP4 file: '{}'", m4a_path));
  if (m4a.readOnly()) throw std::runtime_error(m4a_name.open_failure(true));

  // User frames first: a frame of the tag's own whose item bears the same name (TSRC and a TXXX
  // called ISRC) then wins.
  map_user_items(entries, *m4a.tag());
  map_frame_items(entries, *m4a.tag());
  map_cover(entries, *m4a.tag());
  if (!m4a.save())
    throw std::runtime_error(fmt::format("the item list could not be written to '{}'", m4a_path));
}

}  // namespace

void copy_metadata_wav_to_m4a(const std::string& wav_path, const std::string& m4a_path) {
  try {
    copy_items(wav_path, m4a_path);
  } catch (const std::exception& error) {
    console::print("          Metadata copy error: {}", error.what());
  }
}

}  // namespace corvala
