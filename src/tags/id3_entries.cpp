#include "tags/id3_entries.h"

#include <fmt/format.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/chapterframe.h>
#include <taglib/commentsframe.h>
#include <taglib/generalencapsulatedobjectframe.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2synchdata.h>
#include <taglib/popularimeterframe.h>
#include <taglib/privateframe.h>
#include <taglib/relativevolumeframe.h>
#include <taglib/synchronizedlyricsframe.h>
#include <taglib/tableofcontentsframe.h>
#include <taglib/textidentificationframe.h>
#include <taglib/uniquefileidentifierframe.h>
#include <taglib/unsynchronizedlyricsframe.h>
#include <taglib/urllinkframe.h>

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "platform/files.h"
#include "tags/id3_guard.h"
#include "tags/taglib_support.h"

namespace corvala {
namespace {

using TagLib::ByteVector;
namespace ID3v2 = TagLib::ID3v2;

std::string latin1_text(const ByteVector& bytes) {
  return to_utf8(TagLib::String(bytes, TagLib::String::Latin1));
}

std::string language_text(const ByteVector& language) {
  const int zero = language.find(ByteVector(1, '\0'));
  return latin1_text(zero < 0 ? language : language.mid(0, static_cast<unsigned int>(zero)));
}

bool carries_language(std::string_view frame_id) {
  return frame_id == "COMM" || frame_id == "USLT" || frame_id == "SYLT";
}

// What tells frames of this kind apart, or nothing when the frame ID alone is the key.
std::optional<std::string> distinguishing_part(const ID3v2::Frame& frame) {
  if (const auto* f = dynamic_cast<const ID3v2::UserTextIdentificationFrame*>(&frame))
    return to_utf8(f->description());
  if (const auto* f = dynamic_cast<const ID3v2::UserUrlLinkFrame*>(&frame))
    return to_utf8(f->description());
  if (const auto* f = dynamic_cast<const ID3v2::UrlLinkFrame*>(&frame)) return to_utf8(f->url());
  if (const auto* f = dynamic_cast<const ID3v2::CommentsFrame*>(&frame))
    return to_utf8(f->description()) + ":" + language_text(f->language());
  if (const auto* f = dynamic_cast<const ID3v2::UnsynchronizedLyricsFrame*>(&frame))
    return to_utf8(f->description()) + ":" + language_text(f->language());
  if (const auto* f = dynamic_cast<const ID3v2::SynchronizedLyricsFrame*>(&frame))
    return to_utf8(f->description()) + ":" + language_text(f->language());
  if (const auto* f = dynamic_cast<const ID3v2::AttachedPictureFrame*>(&frame))
    return to_utf8(f->description());
  if (const auto* f = dynamic_cast<const ID3v2::GeneralEncapsulatedObjectFrame*>(&frame))
    return to_utf8(f->description());
  if (const auto* f = dynamic_cast<const ID3v2::UniqueFileIdentifierFrame*>(&frame))
    return to_utf8(f->owner());
  if (const auto* f = dynamic_cast<const ID3v2::PrivateFrame*>(&frame)) return to_utf8(f->owner());
  if (const auto* f = dynamic_cast<const ID3v2::PopularimeterFrame*>(&frame))
    return to_utf8(f->email());
  if (const auto* f = dynamic_cast<const ID3v2::RelativeVolumeFrame*>(&frame))
    return to_utf8(f->identification());
  if (const auto* f = dynamic_cast<const ID3v2::ChapterFrame*>(&frame))
    return latin1_text(f->elementID());
  if (const auto* f = dynamic_cast<const ID3v2::TableOfContentsFrame*>(&frame))
    return latin1_text(f->elementID());
  return std::nullopt;
}

// Whether `key` answers a lookup of `wanted` that leaves the language of a comment or lyrics frame
// off ("COMM:{description}:"): the frame of that description in any language.
bool language_free_match(std::string_view key, std::string_view wanted) {
  if (wanted.size() < 6 || !carries_language(wanted.substr(0, 4)) || wanted[4] != ':' ||
      wanted.back() != ':' || !key.starts_with(wanted))
    return false;
  return key.substr(wanted.size()).find(':') == std::string_view::npos;
}

// Whether every chunk of the RIFF file lies inside the file. TagLib takes a truncated WAV file for
// a valid one and would then put a tag chunk in the middle of it, before the cut data chunk.
bool chunks_fit(TagLib::IOStream& stream) {
  const auto length = static_cast<long long>(stream.length());
  stream.seek(0);
  const ByteVector head = stream.readBlock(12);
  if (head.size() < 12 || !head.startsWith("RIFF") || head.mid(8, 4) != "WAVE") return false;
  long long offset = 12;
  while (offset + 8 <= length) {
    stream.seek(static_cast<long>(offset));
    const ByteVector header = stream.readBlock(8);
    if (header.size() < 8) return false;
    const long long size = header.toUInt(4, false);
    if (offset + 8 + size > length) return false;
    offset += 8 + size + (size % 2);
  }
  return true;
}

std::vector<ByteVector> frame_renders(const ID3v2::Tag& tag) {
  std::vector<ByteVector> renders;
  for (const ID3v2::Frame* frame : tag.frameList()) renders.push_back(frame->render());
  return renders;
}

// A saved file must be whole: its RIFF size is its length, every chunk lies inside it (a full
// disk cuts the file short where TagLib moved the chunks after the tag), and the tag reads back
// frame for frame as it was saved.
void check_saved_tag(const std::string& path, const std::vector<ByteVector>& written,
                     Durability durability) {
  try {
    if (durability == Durability::delivered) sync_file(path_from_utf8(path));
  } catch (const std::system_error& e) {
    throw TagFault(fmt::format("the tag could not be saved: {}", e.code().message()));
  }
  TagLib::FileStream stream(TagLibPath(path).name(), true);
  if (!stream.isOpen()) throw TagFault(TagLibPath(path).open_failure(false));
  stream.seek(4);
  const auto riff_size = static_cast<long long>(stream.readBlock(4).toUInt(false));
  if (!chunks_fit(stream) || riff_size + 8 != static_cast<long long>(stream.length()))
    throw TagFault("the tag save left the file cut short");
  stream.seek(0);
  TagLib::RIFF::WAV::File file(&stream, false);
  if (!file.isValid() || frame_renders(*file.ID3v2Tag()) != written)
    throw TagFault("the saved tag does not read back");
}

}  // namespace

std::string entry_key(const ID3v2::Frame& frame) {
  const std::string id = latin1_text(frame.frameID());
  const std::optional<std::string> part = distinguishing_part(frame);
  return part ? id + ":" + *part : id;
}

std::vector<TagEntry> list_entries(const ID3v2::Tag& tag) {
  std::vector<TagEntry> entries;
  std::unordered_map<std::string, std::size_t> position;
  for (const ID3v2::Frame* frame : tag.frameList()) {
    std::string key = entry_key(*frame);
    const auto [it, inserted] = position.try_emplace(key, entries.size());
    if (inserted)
      entries.push_back({std::move(key), frame});
    else
      entries[it->second].frame = frame;
  }
  return entries;
}

const ID3v2::Frame* find_entry(const std::vector<TagEntry>& entries, std::string_view key) {
  for (const TagEntry& entry : entries)
    if (entry.key == key) return entry.frame;
  for (const TagEntry& entry : entries)
    if (language_free_match(entry.key, key)) return entry.frame;
  return nullptr;
}

std::optional<TagLib::String> entry_text(const ID3v2::Frame& frame) {
  if (const auto* text_frame = dynamic_cast<const ID3v2::TextIdentificationFrame*>(&frame)) {
    TagLib::StringList values = text_frame->fieldList();
    // A user text frame lists its description first.
    if (dynamic_cast<const ID3v2::UserTextIdentificationFrame*>(&frame) != nullptr &&
        !values.isEmpty())
      values.erase(values.begin());
    if (values.isEmpty()) return std::nullopt;
    return values.front();
  }
  TagLib::String text = frame.toString();
  if (text.isEmpty()) return std::nullopt;
  return text;
}

std::unique_ptr<ID3v2::Frame> copy_frame(const ID3v2::Frame& frame, std::string& error) {
  const ByteVector frame_id = frame.frameID();
  if (frame_id.size() != 4) {
    // An ID3v2.2 frame that TagLib could not name in ID3v2.4; TagLib itself would drop it on save.
    error = fmt::format("frame '{}' has no ID3v2.4 form", latin1_text(frame_id));
    return nullptr;
  }
  // Rendering brings the frame's size up to date; its field data is what follows the header.
  const ByteVector rendered = frame.render();
  const unsigned int field_size = frame.size();
  if (field_size == 0 || field_size > rendered.size() || field_size >= (1u << 28)) {
    error = fmt::format("frame of {} bytes cannot be written", field_size);
    return nullptr;
  }
  const ByteVector fields = rendered.mid(rendered.size() - field_size);
  // A fresh ID3v2.4 header (no flags): the frame is written with the target's tag as ID3v2.4.
  // Frames that ID3v2.4 retired (TDAT, TIME ... of an ID3v2.3 tag) come along as they are, so
  // nothing of the source is lost, although TagLib would leave them out if it saved the source.
  const ByteVector data =
      frame_id + ID3v2::SynchData::fromUInt(field_size) + ByteVector(2, '\0') + fields;
  ID3v2::Header tag_header;
  tag_header.setMajorVersion(4);
  std::unique_ptr<ID3v2::Frame> copy(
      ID3v2::FrameFactory::instance()->createFrame(data, &tag_header));
  if (!copy) error = "the frame could not be read back";
  return copy;
}

WavTagFile::WavTagFile(const std::string& path, bool writable) : path_(path) {
  const TagLibPath name(path);
  stream_ = std::make_unique<TagLib::FileStream>(name.name(), !writable);
  if (!stream_->isOpen()) {
    error_ = name.open_failure(writable);
    return;
  }
  if (const std::optional<std::string> refusal = wav_tag_refusal(*stream_)) {
    error_ = fmt::format("The ID3 tag of '{}' is refused: {}", path, *refusal);
    state_ = State::refused;
    return;
  }
  stream_->seek(0);  // TagLib reads on from where the stream stands
  // Audio properties are not needed; without them TagLib reads no more than the chunk headers
  // and the tag chunk, whatever the size of the file.
  file_ = std::make_unique<TagLib::RIFF::WAV::File>(stream_.get(), false);
  state_ = file_->isValid() && chunks_fit(*stream_) ? State::open : State::unrecognised;
}

WavTagFile::~WavTagFile() = default;

ID3v2::Tag& WavTagFile::tag() {
  if (state_ != State::open) throw std::logic_error("the WAV tag is not open");
  return *file_->ID3v2Tag();
}

void WavTagFile::save(Durability durability) {
  if (state_ != State::open) throw std::logic_error("the WAV tag is not open");
  if (file_->readOnly()) throw std::runtime_error(TagLibPath(path_).open_failure(true));
  // StripNone: the INFO list and every other chunk of the file stay as they are.
  if (!file_->save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripNone, ID3v2::v4))
    throw std::runtime_error(fmt::format("the tag could not be written to '{}'", path_));
  const std::vector<ByteVector> written = frame_renders(*file_->ID3v2Tag());
  file_.reset();
  stream_.reset();
  state_ = State::saved;
  check_saved_tag(path_, written, durability);
}

}  // namespace corvala
