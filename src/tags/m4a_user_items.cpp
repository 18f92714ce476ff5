#include <taglib/commentsframe.h>
#include <taglib/mp4item.h>
#include <taglib/textidentificationframe.h>
#include <taglib/uniquefileidentifierframe.h>
#include <taglib/urllinkframe.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tags/m4a_items.h"
#include "tags/replay_gain.h"
#include "tags/taglib_support.h"

namespace corvala {
namespace {

// A frame that a writer named, as the freeform item it becomes.
struct NamedValues {
  TagLib::String name;
  TagLib::StringList values;
};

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

TagLib::StringList one_value(const TagLib::String& text) {
  const TagLib::String value = trim_white_space(text);
  return value.isEmpty() ? TagLib::StringList() : TagLib::StringList(value);
}

// iTunes' own comments (iTunNORM, iTunSMPB ...) describe the encoded audio of the file they came
// with: its volume, its encoder delay and padding. For this file they would be wrong, and a player
// that trusts a wrong iTunSMPB cuts music off.
bool describes_other_audio(const TagLib::String& description) {
  return description.startsWith("iTun");
}

// ReplayGain's items are read under lower-case names in MP4 files (foobar2000's and Quod Libet's
// form, which players that match names exactly look for): a tag's upper-case TXXX name goes there.
TagLib::String replay_gain_item_name(const TagLib::String& description) {
  std::string name = to_utf8(description);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return from_utf8(name);
}

bool is_replay_gain_item(const TagLib::String& description) {
  return is_replay_gain_name(to_utf8(description));
}

// MusicBrainz Picard's names: user frames go under their description, a user URL without one is
// "URL" (as TagLib names it), MusicBrainz's file identifier is the recording's "MusicBrainz Track
// Id", and a comment with a description goes under that description, as iTunes stores its own.
std::optional<NamedValues> named_values(const TagLib::ID3v2::Frame& frame) {
  using namespace TagLib::ID3v2;
  if (const auto* user = dynamic_cast<const UserTextIdentificationFrame*>(&frame)) {
    if (is_replay_gain_item(user->description()))
      return NamedValues{replay_gain_item_name(user->description()), user_text_values(*user)};
    return NamedValues{user->description(), user_text_values(*user)};
  }
  if (const auto* link = dynamic_cast<const UserUrlLinkFrame*>(&frame)) {
    const TagLib::String description = link->description();
    return NamedValues{description.isEmpty() ? TagLib::String("URL") : description,
                       one_value(link->url())};
  }
  if (const auto* comment = dynamic_cast<const CommentsFrame*>(&frame)) {
    if (comment->description().isEmpty() || describes_other_audio(comment->description()))
      return std::nullopt;  // the comment without description is the comment item
    return NamedValues{comment->description(), one_value(comment->text())};
  }
  if (const auto* id = dynamic_cast<const UniqueFileIdentifierFrame*>(&frame)) {
    if (id->owner() != "http://musicbrainz.org") return std::nullopt;
    return NamedValues{"MusicBrainz Track Id",
                       one_value(TagLib::String(id->identifier(), TagLib::String::UTF8))};
  }
  return std::nullopt;
}

}  // namespace

void map_user_items(const std::vector<TagEntry>& entries, TagLib::MP4::Tag& items) {
  // One item per name: user text frames come first, then the first of the others by that name
  // (two comments of one description in two languages give the first).
  std::set<TagLib::String> named;
  for (const bool user_text : {true, false}) {
    for (const TagEntry& entry : entries) {
      const bool is_user_text =
          dynamic_cast<const TagLib::ID3v2::UserTextIdentificationFrame*>(entry.frame) != nullptr;
      if (is_user_text != user_text) continue;
      const std::optional<NamedValues> item = named_values(*entry.frame);
      // Volume values come from the user text frames that set_replay_gain_frames writes; a
      // comment or link of such a name is no value a player should take.
      if (item && !is_user_text && is_replay_gain_item(item->name)) continue;
      // The item name holds the mean and the name between colons: a name that is empty, or has a
      // colon of its own, has no form there.
      if (!item || item->name.isEmpty() || item->name.find(":") >= 0) continue;
      if (item->values.isEmpty() || !named.insert(item->name).second) continue;
      items.setItem(freeform_name(item->name), TagLib::MP4::Item(item->values));
    }
  }
}

void remove_replay_gain_items(TagLib::MP4::Tag& items) {
  const TagLib::String prefix = freeform_name("");
  std::vector<TagLib::String> stale;
  const TagLib::MP4::ItemMap& map = items.itemMap();
  for (auto item = map.begin(); item != map.end(); ++item)
    if (item->first.startsWith(prefix) && is_replay_gain_item(item->first.substr(prefix.size())))
      stale.push_back(item->first);
  for (const TagLib::String& name : stale) items.removeItem(name);
}

}  // namespace corvala
