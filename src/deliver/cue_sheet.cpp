/*
 * Builds the text of a cue sheet from the tags of the CD copies, along with warnings for what the
 * sheet cannot carry. Disc-wide entries come first, from text the tracks share, then one block per
 * track in the order given, so sort_disc_order has to run before make_cue_sheet. Tag text passes
 * through cue_text before it is quoted or checked, which keeps a stray quote or line break from
 * splitting an entry.
 */
#include "deliver/cue_sheet.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <tuple>

#include "deliver/red_book.h"
#include "platform/files.h"
#include "text/utf8.h"
#include "text/white_space.h"

namespace corvala {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

// Reads leading digits only, so "3/12" gives 3. Text that starts with a letter or a space, or a
// number too large for int, gives no number, and the track then sorts among those without one.
std::optional<int> track_number(std::string_view trck) {
  int number = 0;
  const auto [end, error] = std::from_chars(trck.data(), trck.data() + trck.size(), number);
  if (error != std::errc() || end == trck.data()) return std::nullopt;
  return number;
}

// Control characters of ASCII and of the 0x80 to 0x9F range, plus the Unicode line and paragraph
// separators. cue_text replaces these and cd_text_can_carry refuses them, so cleaned text can fail
// the latter only through characters above 0xFF.
bool breaks_a_line(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029;
}

using TagField = std::string TrackTags::*;

// The text every track carries (all of them when `every_track`, else those that have one) when
// they agree; empty otherwise.
std::string shared_text(const std::vector<CueTrack>& tracks, TagField field, bool every_track) {
  // Texts are compared byte for byte as tagged, so "Rock" and "rock" disagree. For "A", "", "A"
  // the result is "A", or empty when every_track is set.
  std::string shared;
  for (const CueTrack& track : tracks) {
    const std::string& text = track.tags.*field;
    if (text.empty()) {
      if (every_track) return {};
      continue;
    }
    if (shared.empty())
      shared = text;
    else if (text != shared)
      return {};
  }
  return shared;
}

std::string track_label(std::size_t index, const CueTrack& track) {
  return fmt::format("track {} ({})", index + 1, track.file_name);
}

// Keeps a reference to the sheet, which must outlive the writer. Entries and warnings go to
// separate members, so a warning never lands in the sheet's text.
class SheetWriter {
 public:
  explicit SheetWriter(CueSheet& sheet) : sheet_(sheet) {}

  void line(std::string_view indent, std::string_view text) {
    sheet_.text.append(indent).append(text).append(kLineEnd);
  }
  // A CD-Text entry, left out when empty; `what` names it in the warning.
  void cd_text(std::string_view indent, std::string_view keyword, std::string_view tag_text,
               const std::string& what) {
    // The check below sees the cleaned text, so a tag with only a line break in it causes no
    // warning. An entry that does cause one is still written.
    const std::string text = cue_text(tag_text);
    if (text.empty()) return;
    line(indent, fmt::format("{} \"{}\"", keyword, text));
    if (!cd_text_can_carry(text))
      sheet_.warnings.push_back(fmt::format(
          "  [WARNING] CD-Text cannot carry the {} '{}': it has characters outside Latin-1", what,
          text));
  }
  void warn(std::string text) { sheet_.warnings.push_back(std::move(text)); }

 private:
  CueSheet& sheet_;
};

// Barcodes are compared after cleaning, so white space around one is no difference. Two different
// barcodes end the search before either is tested for validity, and tracks without one do not
// count against the rest.
void write_catalog(SheetWriter& out, const std::vector<CueTrack>& tracks) {
  std::string barcode;
  for (const CueTrack& track : tracks) {
    const std::string text = cue_text(track.tags.barcode);
    if (text.empty()) continue;
    if (barcode.empty()) {
      barcode = text;
    } else if (text != barcode) {
      out.warn("  [WARNING] The tracks carry different barcodes; the cue sheet has no CATALOG");
      return;
    }
  }
  if (barcode.empty()) return;
  if (const std::optional<std::string> catalog = catalog_number(barcode))
    out.line("", "CATALOG " + *catalog);
  else
    out.warn(fmt::format(
        "  [WARNING] The barcode '{}' is no valid UPC or EAN; the cue sheet has no CATALOG",
        barcode));
}

}  // namespace

void sort_disc_order(std::vector<CueTrack>& tracks) {
  std::stable_sort(tracks.begin(), tracks.end(), [](const CueTrack& a, const CueTrack& b) {
    const std::optional<int> na = track_number(a.tags.track_number);
    const std::optional<int> nb = track_number(b.tags.track_number);
    // False sorts before true, so numbered tracks lead. Unnumbered ones all compare as 0 and fall
    // through to the file name: "2/9", "10" and "" come out in that order, where comparing as text
    // would put "10" first.
    return std::tuple(!na, na.value_or(0), std::string_view(a.file_name)) <
           std::tuple(!nb, nb.value_or(0), std::string_view(b.file_name));
  });
}

std::string cue_text(std::string_view text) {
  std::string cleaned;
  // True while inside a run of breaks, so "a\r\nb" becomes "a b" with one space.
  bool in_break = false;
  for (std::size_t offset = 0; offset < text.size();) {
    const std::size_t start = offset;
    // The loop relies on this call moving offset forward for a broken sequence too; otherwise it
    // would not end.
    const std::optional<char32_t> c = next_code_point(text, offset);
    if (c && breaks_a_line(*c)) {
      if (!in_break) cleaned.push_back(' ');
      in_break = true;
      continue;
    }
    in_break = false;
    if (!c)
      cleaned.append("\xEF\xBF\xBD");  // U+FFFD, as a console shows a broken sequence
    else if (c == U'"')
      cleaned.push_back('\'');
    else if (c == U'\\')
      cleaned.push_back('/');
    else
      cleaned.append(text.substr(start, offset - start));
  }
  return strip_white_space(cleaned);
}

// "é" (U+00E9) passes and a curly apostrophe (U+2019) does not. The U+FFFD that cue_text puts in
// for a broken sequence is above 0xFF as well, so such a tag also leads to a warning.
bool cd_text_can_carry(std::string_view utf8_text) {
  for (std::size_t offset = 0; offset < utf8_text.size();) {
    const std::optional<char32_t> c = next_code_point(utf8_text, offset);
    if (!c || *c > 0xFF || breaks_a_line(*c)) return false;
  }
  return true;
}

CueSheet make_cue_sheet(const std::vector<CueTrack>& tracks) {
  CueSheet sheet;
  SheetWriter out(sheet);
  const std::string genre = cue_text(shared_text(tracks, &TrackTags::genre, false));
  if (!genre.empty()) out.line("", fmt::format("REM GENRE \"{}\"", genre));
  // A date such as 2024-05-01 is written bare; one with a space needs quotes to stay a single
  // field.
  const std::string date = cue_text(shared_text(tracks, &TrackTags::date, false));
  if (!date.empty())
    out.line("", date.find(' ') == std::string::npos ? "REM DATE " + date
                                                     : fmt::format("REM DATE \"{}\"", date));
  write_catalog(out, tracks);
  std::string performer = shared_text(tracks, &TrackTags::album_artist, true);
  // One track without an album artist, or with a different one, is enough to fall back to the
  // track performers.
  if (performer.empty()) performer = shared_text(tracks, &TrackTags::performer, true);
  out.cd_text("", "PERFORMER", performer, "album performer");
  out.cd_text("", "TITLE", shared_text(tracks, &TrackTags::album, true), "album title");

  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const CueTrack& track = tracks[i];
    const std::string label = track_label(i, track);
    out.line("", fmt::format("FILE \"{}\" WAVE", track.file_name));
    out.line("  ", fmt::format("TRACK {:02} AUDIO", i + 1));
    out.cd_text("    ", "TITLE", track.tags.title, "title of " + label);
    out.cd_text("    ", "PERFORMER", track.tags.performer, "performer of " + label);
    out.cd_text("    ", "SONGWRITER", track.tags.songwriter, "songwriter of " + label);
    // An invalid code is dropped without a warning here; red_book_warnings reports it.
    if (const std::optional<std::string> isrc = normalized_isrc(cue_text(track.tags.isrc)))
      out.line("    ", "ISRC " + *isrc);
    // The two seconds of silence before the first track are not in its file, so the sheet asks for
    // them. INDEX 01 is at zero for each track because each has a file of its own.
    if (i == 0) out.line("    ", "PREGAP 00:02:00");
    out.line("    ", "INDEX 01 00:00:00");
  }
  return sheet;
}

std::string cue_file_name(const std::optional<std::string>& album_folder) {
  constexpr std::string_view kExtension = ".cue";
  if (!album_folder) return "album.cue";
  std::string name = *album_folder;
  // The folder name may already use every byte a name can have; cut it at a character boundary.
  if (name.size() + kExtension.size() > kMaxNameBytes) {
    // UTF-8 continuation bytes have the form 10xxxxxx. Stepping back until name[cut] is not one
    // drops a character that straddles the limit whole instead of leaving half of it.
    std::size_t cut = kMaxNameBytes - kExtension.size();
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return name.append(kExtension);
}

}  // namespace corvala
