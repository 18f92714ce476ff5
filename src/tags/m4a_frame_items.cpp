#include <taglib/mp4item.h>
#include <taglib/textidentificationframe.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "tags/m4a_items.h"
#include "tags/taglib_support.h"

namespace corvala {
namespace {

enum class ItemValue {
  text,         // the first value of the frame
  number_pair,  // "7/12": (7, 12)
  pair_number,  // "7/12": 7, as an integer item
  pair_total,   // "7/12": 12, as an integer item; nothing without a total
  integer,      // a decimal number cut toward zero
  flag,         // an integer, true when not 0
  freeform,     // every value of the frame, under freeform_name(item)
};

// A row counts only when the frame named in `other` is there with text (without_other), or only
// when it is not (with_other).
enum class When { always, with_other, without_other };

struct TagMapping {
  std::string_view wav_key;  // a key ending in ":" also finds the first entry that begins with it
  std::string_view mp4_item;
  ItemValue value;
  When when = When::always;
  std::string_view other = {};
};

// Worked in this order; a later row that sets an item again replaces what an earlier one set. MP4
// item names are four bytes, and the © that leads the iTunes names is the single byte 0xA9 (TagLib
// keys them as Latin-1 text), written "\251" here: an octal escape ends after three digits, where a
// hex escape would run on into the letters that follow.
//
// Sources, in the last column:
//   Picard   MusicBrainz Picard's documented tag mapping (its user guide, appendix "Tag Mapping":
//            the ID3v2 and iTunes MP4 columns), with Picard's internal tag name.
//   Picard*  Picard has no MP4 item for the frame: a freeform item named by Picard's internal
//            name in capitals, the way Picard names its own (LABEL, MEDIA, SUBTITLE ...).
//   TagLib   TagLib's property mapping, where neither of the above names an item.
using enum ItemValue;
using enum When;
constexpr TagMapping tag_mapping[] = {
    {"TIT2", "\251nam", text},      // Picard title
    {"TALB", "\251alb", text},      // Picard album
    {"TPE1", "\251ART", text},      // Picard artist
    {"TPE2", "aART", text},         // Picard albumartist
    {"TDRC", "\251day", text},      // Picard date
    {"TCON", "\251gen", text},      // Picard genre
    {"TRCK", "trkn", number_pair},  // Picard tracknumber, totaltracks
    {"TPOS", "disk", number_pair},  // Picard discnumber, totaldiscs
    {"COMM::", "\251cmt", text},    // Picard comment (no description)
    // iTunes writes grouping to GRP1 and the work to TIT1; a tag without GRP1 has the grouping in
    // TIT1, as the ID3 standard has it.
    {"TIT1", "\251grp", text, without_other, "GRP1"},  // Picard grouping
    {"GRP1", "\251grp", text},                         // Picard grouping
    {"TIT1", "\251wrk", text, with_other, "GRP1"},     // Picard work
    {"TIT3", "SUBTITLE", freeform},                    // Picard subtitle
    {"TCOM", "\251wrt", text},                         // Picard composer
    // The performer stays the artist: the original artist of a cover version takes the artist
    // item only when the tag names no performer.
    {"TOPE", "\251ART", text, without_other, "TPE1"},           // Picard artist
    {"TOPE", "ORIGINALARTIST", freeform, with_other, "TPE1"},   // Picard* originalartist
    {"TCOP", "cprt", text},                                     // Picard copyright
    {"TPUB", "\251pub", text},                                  // kept where earlier files had it
    {"TPUB", "LABEL", freeform},                                // Picard label
    {"TSRC", "\251src", text},                                  // kept where earlier files had it
    {"TSRC", "ISRC", freeform},                                 // Picard isrc
    {"TBPM", "tmpo", integer},                                  // Picard bpm
    {"USLT::", "\251lyr", text},                                // Picard lyrics (no description)
    {"USLT:", "\251lyr", text, without_other, "USLT::"},        // Picard lyrics:description
    {"TKEY", "initialkey", freeform},                           // Picard key
    {"TSOP", "soar", text},                                     // Picard artistsort
    {"TSOA", "soal", text},                                     // Picard albumsort
    {"TSOT", "sonm", text},                                     // Picard titlesort
    {"TSO2", "soaa", text},                                     // Picard albumartistsort
    {"TSOC", "soco", text},                                     // Picard composersort
    {"TCMP", "cpil", flag},                                     // Picard compilation
    {"TMOO", "MOOD", freeform},                                 // Picard mood
    {"TLAN", "LANGUAGE", freeform},                             // Picard language
    {"TMED", "MEDIA", freeform},                                // Picard media
    {"TSST", "DISCSUBTITLE", freeform},                         // Picard discsubtitle
    {"TEXT", "LYRICIST", freeform},                             // Picard lyricist
    {"TPE3", "CONDUCTOR", freeform},                            // Picard conductor
    {"TPE4", "REMIXER", freeform},                              // Picard remixer
    {"TENC", "\251too", text},                                  // Picard encodedby
    {"TSSE", "ENCODERSETTINGS", freeform},                      // Picard* encodersettings
    {"TOAL", "ORIGINALALBUM", freeform},                        // Picard* originalalbum
    {"TDOR", "originaldate", freeform},                         // TagLib ORIGINALDATE
    {"TORY", "originaldate", freeform, without_other, "TDOR"},  // the same in ID3v2.3
    {"MVNM", "\251mvn", text},                                  // Picard movement
    {"MVIN", "\251mvi", pair_number},                           // Picard movementnumber
    {"MVIN", "\251mvc", pair_total},                            // Picard movementtotal
    {"WCOP:", "LICENSE", freeform},                             // Picard license
    {"WOAR:", "WEBSITE", freeform},                             // Picard* website
};

constexpr bool four_byte_names() {
  for (const TagMapping& row : tag_mapping)
    if (row.value != freeform && row.mp4_item.size() != 4) return false;
  return true;
}
static_assert(four_byte_names(), "MP4 item names are four bytes");

// Track, disc, movement and tempo items hold 16-bit unsigned numbers; a number outside sets
// nothing rather than something else.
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

// The values of a frame for a freeform item, trimmed, without the empty ones: every value of a
// text frame, the one text of any other frame (a URL, a comment ...).
TagLib::StringList freeform_values(const TagLib::ID3v2::Frame& frame) {
  TagLib::StringList values;
  const auto* text_frame = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(&frame);
  const TagLib::StringList texts =
      text_frame != nullptr ? text_frame->fieldList() : TagLib::StringList(frame.toString());
  for (const TagLib::String& piece : texts) {
    const TagLib::String value = trim_white_space(piece);
    if (!value.isEmpty()) values.append(value);
  }
  return values;
}

std::optional<TagLib::MP4::Item> item_for(ItemValue kind, const TagLib::String& value) {
  switch (kind) {
    case text:
      return TagLib::MP4::Item(TagLib::StringList(value));
    case number_pair:
      if (const auto pair = read_number_pair(value))
        return TagLib::MP4::Item(pair->first, pair->second);
      return std::nullopt;
    case pair_number:
      if (const auto pair = read_number_pair(value)) return TagLib::MP4::Item(pair->first);
      return std::nullopt;
    case pair_total:
      if (const auto pair = read_number_pair(value); pair && pair->second > 0)
        return TagLib::MP4::Item(pair->second);
      return std::nullopt;
    case integer:
      if (const auto tempo = read_tempo(value)) return TagLib::MP4::Item(*tempo);
      return std::nullopt;
    case flag:
      if (const auto number = read_integer(value)) return TagLib::MP4::Item(*number != 0);
      return std::nullopt;
    case freeform:
      break;  // made from the whole frame
  }
  return std::nullopt;
}

const TagLib::ID3v2::Frame* find_row_frame(const std::vector<TagEntry>& entries,
                                           std::string_view key) {
  if (const TagLib::ID3v2::Frame* frame = find_entry(entries, key)) return frame;
  if (!key.ends_with(':')) return nullptr;
  for (const TagEntry& entry : entries)
    if (entry.key.starts_with(key)) return entry.frame;
  return nullptr;
}

// The frame's text as the rows read it: the first value, trimmed; nothing when that is empty.
std::optional<TagLib::String> usable_text(const TagLib::ID3v2::Frame* frame) {
  if (frame == nullptr) return std::nullopt;
  const std::optional<TagLib::String> text = entry_text(*frame);
  if (!text) return std::nullopt;
  TagLib::String trimmed = trim_white_space(*text);
  if (trimmed.isEmpty()) return std::nullopt;
  return trimmed;
}

bool row_applies(const TagMapping& row, const std::vector<TagEntry>& entries) {
  if (row.when == always) return true;
  const bool other_there = usable_text(find_row_frame(entries, row.other)).has_value();
  return other_there == (row.when == with_other);
}

TagLib::String item_name(std::string_view name) {
  return TagLib::String(std::string(name), TagLib::String::Latin1);
}

}  // namespace

TagLib::String freeform_name(const TagLib::String& name) {
  return TagLib::String("----:com.apple.iTunes:", TagLib::String::UTF8) + name;
}

void map_frame_items(const std::vector<TagEntry>& entries, TagLib::MP4::Tag& items) {
  for (const TagMapping& row : tag_mapping) {
    const TagLib::ID3v2::Frame* frame = find_row_frame(entries, row.wav_key);
    const std::optional<TagLib::String> text = usable_text(frame);
    if (!text || !row_applies(row, entries)) continue;
    if (row.value == freeform) {
      const TagLib::StringList values = freeform_values(*frame);
      if (!values.isEmpty())
        items.setItem(freeform_name(from_utf8(row.mp4_item)), TagLib::MP4::Item(values));
    } else if (std::optional<TagLib::MP4::Item> item = item_for(row.value, *text)) {
      items.setItem(item_name(row.mp4_item), *item);
    }
  }
}

}  // namespace corvala
