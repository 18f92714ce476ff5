#include "tags/wav_tags.h"

#include <array>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "platform/console.h"
#include "tags/id3_entries.h"
#include "tags/taglib_support.h"

namespace corvala {
namespace {

using State = WavTagFile::State;

// Only TALB can stand in an ID3v2 tag; the other spellings are what other tag formats call it.
constexpr std::array<std::string_view, 4> album_keys = {"TALB", "ALBUM", "album", "Album"};

void remove_all_frames(TagLib::ID3v2::Tag& tag) {
  // removeFrame changes the tag's list, so walk a plain copy of the pointers: a copy of TagLib's
  // own list would share the tag's ownership of the frames and delete them a second time.
  const TagLib::ID3v2::FrameList& list = tag.frameList();
  const std::vector<TagLib::ID3v2::Frame*> frames(list.begin(), list.end());
  for (TagLib::ID3v2::Frame* frame : frames) tag.removeFrame(frame, true);
}

}  // namespace

bool simple_metadata_copy(const std::string& source_path, const std::string& target_path,
                          bool verbose, Durability durability, const ReplayGain* replay_gain) {
  try {
    WavTagFile source(source_path, false);
    if (source.state() == State::refused) throw TagFault(source.error());
    if (source.state() == State::failed) throw std::runtime_error(source.error());
    WavTagFile target(target_path, true);
    if (target.state() == State::refused) throw TagFault(target.error());
    if (target.state() == State::failed) throw std::runtime_error(target.error());
    if (source.state() == State::unrecognised || target.state() == State::unrecognised) {
      if (verbose) console::line("    [METADATA] File access failed");
      return false;
    }

    const std::vector<TagEntry> entries = list_entries(source.tag());
    const std::size_t tag_count = entries.size();
    std::size_t copied_count = tag_count == 0 ? list_entries(target.tag()).size() : 0;
    // A source without a tag leaves the target as it is: nothing is cleared, nothing written but
    // the volume values.
    if (tag_count > 0 || replay_gain != nullptr) {
      TagLib::ID3v2::Tag& tag = target.tag();
      if (tag_count > 0) {
        remove_all_frames(tag);
        for (const TagEntry& entry : entries) {
          std::string error;
          std::unique_ptr<TagLib::ID3v2::Frame> copy = copy_frame(*entry.frame, error);
          if (!copy) {
            if (verbose)
              console::print("    [METADATA] Tag '{}' copy failed: {}", entry.key, error);
            continue;
          }
          tag.addFrame(copy.release());  // the tag owns its frames
        }
        copied_count = list_entries(tag).size();
      }
      if (replay_gain != nullptr) set_replay_gain_frames(tag, *replay_gain);
      target.save(durability);
    }
    if (verbose) console::print("    [METADATA] Simple copy: {}/{} tags", copied_count, tag_count);
    return true;
  } catch (const TagFault&) {
    throw;  // the file is what failed, not only its tag
  } catch (const std::exception& error) {
    if (verbose) console::print("    [METADATA] Copy failed: {}", error.what());
    return false;
  }
}

AlbumLookup lookup_album_name(const std::string& file_path) {
  try {
    WavTagFile file(file_path, false);
    if (file.state() == State::failed || file.state() == State::refused)
      return {std::nullopt, file.error()};
    if (file.state() == State::unrecognised) return {};
    const std::vector<TagEntry> entries = list_entries(file.tag());
    for (std::string_view key : album_keys) {
      const TagLib::ID3v2::Frame* frame = find_entry(entries, key);
      if (frame == nullptr) continue;
      // Only trimmed: white space alone gives empty text, which the caller treats as no album.
      if (std::optional<TagLib::String> text = entry_text(*frame))
        return {to_utf8(trim_white_space(*text)), {}};
    }
    return {};
  } catch (const std::exception& error) {
    return {std::nullopt, error.what()};
  }
}

std::optional<std::string> read_album_name(const std::string& file_path) {
  return lookup_album_name(file_path).album;
}

}  // namespace corvala
