// The ID3v2 tag of a WAV file as a map from entry key to frame, and the WAV file that holds it.
//
// Keys. A frame is keyed by its frame ID plus whatever tells two frames of that ID apart in
// ID3v2.4, so that the frames one tag may hold side by side get different keys:
//   text frames                         "TIT2", "TALB" ...        (frame ID alone)
//   user text, user URL                 "TXXX:{description}", "WXXX:{description}"
//   comment, lyrics, synchronised lyr.  "COMM:{description}:{language}" (also USLT, SYLT)
//   picture, encapsulated object        "APIC:{description}", "GEOB:{description}"
//   file identifier, private            "UFID:{owner}", "PRIV:{owner}"
//   popularimeter, volume adjustment    "POPM:{email}", "RVA2:{identification}"
//   chapter, table of contents          "CHAP:{element ID}", "CTOC:{element ID}"
//   URL frames                          "WOAR:{url}" ... (one tag may link several)
//   anything else                       its frame ID
// The language is the frame's three-letter code, ending at the first zero byte (so a comment
// whose language is zeros has the key "COMM::"). Looking a key up with the language left off
// ("COMM::", "USLT:notes:") finds the comment of that description in any language, so "COMM::"
// finds the usual comment with no description whatever language its writer put in.
//
// One key holds one frame: when a tag holds two frames under one key, the later one counts, at
// the place of the first.
#pragma once

#include <taglib/id3v2frame.h>
#include <taglib/id3v2tag.h>
#include <taglib/tfilestream.h>
#include <taglib/wavfile.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/output_file.h"

namespace corvala {

struct TagEntry {
  std::string key;
  const TagLib::ID3v2::Frame* frame = nullptr;  // owned by the tag
};

std::string entry_key(const TagLib::ID3v2::Frame& frame);

// The tag's entries in the order its frames stand in the file.
std::vector<TagEntry> list_entries(const TagLib::ID3v2::Tag& tag);

// The entry under `key` (see the language rule above); null when the tag has none.
const TagLib::ID3v2::Frame* find_entry(const std::vector<TagEntry>& entries, std::string_view key);

// An entry read as text: the first value of a frame that holds a list of values (text frames),
// the frame's own text otherwise. Nothing for an empty list or an empty frame. Not trimmed.
std::optional<TagLib::String> entry_text(const TagLib::ID3v2::Frame& frame);

// A new frame equal to `frame` in every field (encoding, texts, picture data ...), made by
// rendering it and parsing the bytes again as an ID3v2.4 frame. Null, with `error` set, when the
// frame has no ID3v2.4 form.
std::unique_ptr<TagLib::ID3v2::Frame> copy_frame(const TagLib::ID3v2::Frame& frame,
                                                 std::string& error);

// A tag fault that fails the file it belongs to, where other tag faults only cost the tag: a tag
// refused unread (see id3_guard.h), or a save that did not reach the disk whole, which leaves the
// file itself broken.
struct TagFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The ID3v2 tag of one WAV file, open until it is saved or the object goes.
class WavTagFile {
 public:
  enum class State {
    open,
    unrecognised,  // TagLib does not take the file for a WAV file it can read
    failed,        // the file could not be opened; error() says why
    refused,       // the tag is beyond what may be read; error() says why
    saved,         // closed after a save that was read back whole
  };

  // A read-only file is opened for reading only, so the source of a copy is never written to.
  WavTagFile(const std::string& path, bool writable);
  ~WavTagFile();
  WavTagFile(const WavTagFile&) = delete;
  WavTagFile& operator=(const WavTagFile&) = delete;

  State state() const { return state_; }
  const std::string& error() const { return error_; }
  // While open: the file's ID3v2 tag, empty when the file has none.
  TagLib::ID3v2::Tag& tag();

  // Writes the tag as ID3v2.4 and leaves the file's other chunks alone. An empty tag removes the
  // tag chunk. Throws std::runtime_error with the reason when the file cannot be written, and
  // TagFault when the save did not reach the file whole (TagLib does not look at the outcome of
  // its writes, so the file is closed, flushed to the disk if it is a delivered file, and read
  // back). The file is closed afterwards.
  // ID3v2.4 whatever the source had: TagLib reads every version into ID3v2.4 frames, and writing
  // ID3v2.3 would drop the frames ID3v2.4 brought in (TMOO, TDRL, TSST ...).
  void save(Durability durability = Durability::delivered);

 private:
  std::string path_;
  State state_ = State::failed;
  std::string error_;
  std::unique_ptr<TagLib::FileStream> stream_;  // outlives file_
  std::unique_ptr<TagLib::RIFF::WAV::File> file_;
};

}  // namespace corvala
