#include "tags/m4a_tags.h"

#include <fmt/format.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4item.h>
#include <taglib/mp4properties.h>
#include <taglib/mp4tag.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tfilestream.h>

#include <array>
#include <charconv>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/console.h"
#include "platform/files.h"
#include "tags/id3_entries.h"
#include "tags/taglib_support.h"

namespace corvala {
namespace {

enum class ItemValue { text, number_pair, integer };

struct TagMapping {
  std::string_view wav_key;
  std::string_view mp4_item;
  ItemValue value;
};

// Worked in this order. MP4 item names are four bytes, and the © that leads the iTunes names is the
// single byte 0xA9 (TagLib keys them as Latin-1 text), written "\251" here: an octal escape ends
// after three digits, where a hex escape would run on into the letters that follow.
constexpr std::array<TagMapping, 16> tag_mapping = {{
    {"TIT2", "\251nam", ItemValue::text},
    {"TALB", "\251alb", ItemValue::text},
    {"TPE1", "\251ART", ItemValue::text},
    // The album artist item that players and FFmpeg read is "aART", without the ©.
    {"TPE2", "aART", ItemValue::text},
    {"TDRC", "\251day", ItemValue::text},
    {"TCON", "\251gen", ItemValue::text},
    {"TRCK", "trkn", ItemValue::number_pair},
    {"TPOS", "disk", ItemValue::number_pair},
    {"COMM::", "\251cmt", ItemValue::text},  // the comment without description, any language
    {"TIT3", "\251grp", ItemValue::text},
    {"TCOM", "\251wrt", ItemValue::text},
    {"TOPE", "\251ART", ItemValue::text},  // after TPE1, so the original artist wins
    {"TCOP", "cprt", ItemValue::text},
    {"TPUB", "\251pub", ItemValue::text},
    {"TSRC", "\251src", ItemValue::text},
    {"TBPM", "tmpo", ItemValue::integer},
}};

constexpr bool four_byte_names() {
  for (const TagMapping& row : tag_mapping)
    if (row.mp4_item.size() != 4) return false;
  return true;
}
static_assert(four_byte_names(), "MP4 item names are four bytes");

// Track, disc and tempo items hold 16-bit unsigned numbers; a number outside sets nothing rather
// than something else.
constexpr long long kItemNumberMax = 65535;

bool fits_item(long long value) { return value >= 0 && value <= kItemNumberMax; }

// Text for std::from_chars, which takes a leading "-" but no leading "+".
std::optional<std::string> unsigned_form(const TagLib::String& piece) {
  std::string text = to_utf8(trim_white_space(piece));
  if (text.starts_with('+')) {
    text.erase(0, 1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  return text;
}

// A decimal integer with an optional sign and white space around it.
std::optional<long long> read_integer(const TagLib::String& piece) {
  const std::optional<std::string> text = unsigned_form(piece);
  if (!text) return std::nullopt;
  long long value = 0;
  const char* end = text->data() + text->size();
  const auto [stop, error] = std::from_chars(text->data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// "7" is (7, 0), "7/12" (7, 12), "7/" (7, 0); pieces after the second are ignored.
std::optional<std::pair<int, int>> read_number_pair(const TagLib::String& text) {
  std::optional<long long> number;
  std::optional<long long> total = 0;
  if (text.find("/") < 0) {
    number = read_integer(text);
  } else {
    const TagLib::StringList pieces = text.split("/");
    number = read_integer(pieces[0]);
    if (pieces.size() > 1 && !pieces[1].isEmpty()) total = read_integer(pieces[1]);
  }
  if (!number || !total || !fits_item(*number) || !fits_item(*total)) return std::nullopt;
  return std::pair{static_cast<int>(*number), static_cast<int>(*total)};
}

// A decimal number (fraction and exponent allowed) cut toward zero: "99.9" is 99.
std::optional<int> read_tempo(const TagLib::String& text) {
  const std::optional<std::string> form = unsigned_form(text);
  if (!form) return std::nullopt;
  double value = 0.0;
  const char* end = form->data() + form->size();
  const auto [stop, error] = std::from_chars(form->data(), end, value);
  if (error != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
  const double whole = std::trunc(value);
  if (whole < 0.0 || whole > static_cast<double>(kItemNumberMax)) return std::nullopt;
  return static_cast<int>(whole);
}

std::optional<TagLib::MP4::Item> item_for(ItemValue kind, const TagLib::String& text) {
  switch (kind) {
    case ItemValue::text:
      return TagLib::MP4::Item(TagLib::StringList(text));
    case ItemValue::number_pair:
      if (const auto pair = read_number_pair(text))
        return TagLib::MP4::Item(pair->first, pair->second);
      return std::nullopt;
    case ItemValue::integer:
      if (const auto tempo = read_tempo(text)) return TagLib::MP4::Item(*tempo);
      return std::nullopt;
  }
  return std::nullopt;
}

TagLib::String item_name(std::string_view name) {
  return TagLib::String(std::string(name), TagLib::String::Latin1);
}

void map_text_items(const std::vector<TagEntry>& entries, TagLib::MP4::Tag& items) {
  for (const TagMapping& row : tag_mapping) {
    const TagLib::ID3v2::Frame* frame = find_entry(entries, row.wav_key);
    if (frame == nullptr) continue;
    const std::optional<TagLib::String> text = entry_text(*frame);
    if (!text) continue;
    const TagLib::String trimmed = trim_white_space(*text);
    if (trimmed.isEmpty()) continue;
    if (std::optional<TagLib::MP4::Item> item = item_for(row.value, trimmed))
      items.setItem(item_name(row.mp4_item), *item);
  }
}

// User-defined text frames (licences, catalogue numbers, barcodes, MusicBrainz IDs ...) go to the
// freeform items that taggers and players read for them, named by the frame's description.
constexpr std::string_view kFreeformPrefix = "----:com.apple.iTunes:";

TagLib::String freeform_name(const TagLib::String& description) {
  return TagLib::String(std::string(kFreeformPrefix), TagLib::String::UTF8) + description;
}

// A TXXX frame's values, trimmed, without the empty ones. Its first field is its description.
TagLib::StringList user_text_values(const TagLib::ID3v2::UserTextIdentificationFrame& frame) {
  TagLib::StringList values;
  const TagLib::StringList fields = frame.fieldList();
  for (auto field = fields.begin(); field != fields.end(); ++field) {
    if (field == fields.begin()) continue;
    const TagLib::String value = trim_white_space(*field);
    if (!value.isEmpty()) values.append(value);
  }
  return values;
}

void map_freeform_items(const std::vector<TagEntry>& entries, TagLib::MP4::Tag& items) {
  for (const TagEntry& entry : entries) {
    const auto* frame =
        dynamic_cast<const TagLib::ID3v2::UserTextIdentificationFrame*>(entry.frame);
    if (frame == nullptr) continue;
    const TagLib::String description = frame->description();
    // The item name holds the mean and the name between colons: a description without a name,
    // or with a colon of its own, has no form there.
    if (description.isEmpty() || description.find(":") >= 0) continue;
    const TagLib::StringList values = user_text_values(*frame);
    if (!values.isEmpty()) items.setItem(freeform_name(description), TagLib::MP4::Item(values));
  }
  // The recording code also gets the freeform item most readers look for. After the user frames,
  // so that the tag's own ISRC frame wins over a user frame that calls itself ISRC.
  if (const TagLib::ID3v2::Frame* isrc = find_entry(entries, "TSRC")) {
    const std::optional<TagLib::String> text = entry_text(*isrc);
    const TagLib::String code = text ? trim_white_space(*text) : TagLib::String();
    if (!code.isEmpty()) items.setItem(freeform_name("ISRC"), TagLib::MP4::Item(code));
  }
}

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

    map_text_items(entries, *m4a.tag());
    map_freeform_items(entries, *m4a.tag());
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
