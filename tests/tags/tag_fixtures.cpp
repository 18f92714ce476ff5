/*
 * Builds the ID3v2 tags that the tag tests feed in and reads the results back. Tags come about in
 * two ways: edit_tag opens a WAV file through TagLib and hands its tag to the add_ helpers, while
 * raw_id3_tag and ffmpeg_id3_tag return finished tag bytes that append_chunk can put into a WAV
 * file. Results are read through TagLib or through ffprobe. A failed ASSERT in a helper ends the
 * helper alone, so the calling test runs on, already marked as failed.
 */
#include "tags/tag_fixtures.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/mp4file.h>
#include <taglib/mp4item.h>
#include <taglib/mp4tag.h>
#include <taglib/textidentificationframe.h>
#include <taglib/uniquefileidentifierframe.h>
#include <taglib/unsynchronizedlyricsframe.h>
#include <taglib/urllinkframe.h>
#include <taglib/wavfile.h>

#include <memory>
#include <random>

#include "platform/process.h"
#include "tags/id3_entries.h"

namespace corvala::testing {
namespace {

// The type must be given: TagLib takes a std::string as Latin-1 by default, and 夜 would become
// three characters, one for each UTF-8 byte.
TagLib::String utf8(const std::string& text) { return TagLib::String(text, TagLib::String::UTF8); }

// The lowest `bytes` bytes of the value, highest first: 300 in three bytes is 00 01 2C. Bits above
// them are dropped.
std::string big_endian(std::uint32_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

// Seven bits to a byte with the top bit clear: 300 = 2 * 128 + 44 gives 00 00 02 2C. Four bytes
// hold 28 bits, so the size must stay below 2^28.
std::string synchsafe(std::uint32_t value) {
  std::string out;
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((value >> (7 * i)) & 0x7F));
  return out;
}

std::string little_endian32(std::uint32_t value) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

}  // namespace

void make_wav(const std::string& path, int format) {
  write_wav(path, 44100, 2, format == 0 ? (SF_FORMAT_WAV | SF_FORMAT_PCM_16) : format,
            {{0.05, 0.3, 440.0}});
}

// `edit` must not keep the tag: it belongs to the file object, which ends with this function. Any
// `id3_version` but 3 saves as ID3v2.4.
void edit_tag(const std::string& wav_path, const std::function<void(TagLib::ID3v2::Tag&)>& edit,
              int id3_version) {
  TagLib::RIFF::WAV::File file(path_from_utf8(wav_path).c_str(), false);
  ASSERT_TRUE(file.isValid()) << wav_path;
  edit(*file.ID3v2Tag());
  ASSERT_TRUE(file.save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripNone,
                        id3_version == 3 ? TagLib::ID3v2::v3 : TagLib::ID3v2::v4));
}

void add_text(TagLib::ID3v2::Tag& tag, const std::string& frame_id,
              const std::vector<std::string>& values, TagLib::String::Type encoding) {
  // The unique_ptr owns the frame only while it is filled; addFrame takes it over and the tag
  // deletes it, hence the release() below.
  auto frame = std::make_unique<TagLib::ID3v2::TextIdentificationFrame>(
      TagLib::ByteVector(frame_id.c_str()), encoding);
  // All values go into one frame as a list, so "Artist A" and "Artist B" make a single TPE1, not
  // two.
  TagLib::StringList list;
  for (const std::string& value : values) list.append(utf8(value));
  frame->setText(list);
  tag.addFrame(frame.release());
}

void add_comment(TagLib::ID3v2::Tag& tag, const std::string& description,
                 const std::string& language, const std::string& text) {
  auto frame = std::make_unique<TagLib::ID3v2::CommentsFrame>(TagLib::String::UTF16);
  frame->setDescription(utf8(description));
  frame->setLanguage(TagLib::ByteVector(language.data(), static_cast<unsigned>(language.size())));
  frame->setText(utf8(text));
  tag.addFrame(frame.release());
}

// addFrame appends without looking for an equal description, so two calls with "MOOD" leave two
// TXXX frames; the test of duplicate keys rests on this.
void add_user_text(TagLib::ID3v2::Tag& tag, const std::string& description,
                   const std::string& value) {
  auto frame = std::make_unique<TagLib::ID3v2::UserTextIdentificationFrame>(TagLib::String::UTF8);
  frame->setDescription(utf8(description));
  frame->setText(utf8(value));
  tag.addFrame(frame.release());
}

void add_lyrics(TagLib::ID3v2::Tag& tag, const std::string& description,
                const std::string& language, const std::string& text) {
  auto frame = std::make_unique<TagLib::ID3v2::UnsynchronizedLyricsFrame>(TagLib::String::UTF8);
  frame->setDescription(utf8(description));
  frame->setLanguage(TagLib::ByteVector(language.data(), static_cast<unsigned>(language.size())));
  frame->setText(utf8(text));
  tag.addFrame(frame.release());
}

// `frame_id` must have four characters, as the size is expected right after them. That size counts
// the URL alone, not the ten header bytes.
void add_url(TagLib::ID3v2::Tag& tag, const std::string& frame_id, const std::string& url) {
  // TagLib makes a URL frame only from its bytes: an ID3v2.4 frame header and the Latin-1 URL.
  const std::string data =
      frame_id + synchsafe(static_cast<std::uint32_t>(url.size())) + std::string(2, '\0') + url;
  tag.addFrame(new TagLib::ID3v2::UrlLinkFrame(
      TagLib::ByteVector(data.data(), static_cast<unsigned>(data.size()))));
}

void add_user_url(TagLib::ID3v2::Tag& tag, const std::string& description, const std::string& url) {
  auto frame = std::make_unique<TagLib::ID3v2::UserUrlLinkFrame>(TagLib::String::UTF8);
  frame->setDescription(utf8(description));
  frame->setUrl(url);
  tag.addFrame(frame.release());
}

void add_file_id(TagLib::ID3v2::Tag& tag, const std::string& owner, const std::string& id) {
  tag.addFrame(new TagLib::ID3v2::UniqueFileIdentifierFrame(
      owner, TagLib::ByteVector(id.data(), static_cast<unsigned>(id.size()))));
}

// The picture type is fixed to front cover, so pictures in one tag are told apart by description.
void add_picture(TagLib::ID3v2::Tag& tag, const std::string& description, const std::string& bytes,
                 const std::string& mime) {
  auto frame = std::make_unique<TagLib::ID3v2::AttachedPictureFrame>();
  frame->setTextEncoding(TagLib::String::UTF8);
  frame->setDescription(utf8(description));
  frame->setMimeType(mime);
  frame->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
  frame->setPicture(TagLib::ByteVector(bytes.data(), static_cast<unsigned>(bytes.size())));
  tag.addFrame(frame.release());
}

// Seeding with the size makes the filler repeatable: equal format and size give equal bytes in
// every run. A format other than "png" and "gif" gets the JPEG mark.
std::string picture_bytes(const std::string& format, std::size_t size) {
  std::string mark = format == "png"   ? std::string("\x89PNG\r\n\x1a\n", 8)
                     : format == "gif" ? std::string("GIF89a")
                                       : std::string("\xFF\xD8\xFF\xE0", 4);
  std::mt19937 random(static_cast<unsigned>(size));
  while (mark.size() < size) mark.push_back(static_cast<char>(random() & 0xFF));
  // Cuts only when `size` is shorter than the mark: size 3 with "png" keeps 3 of its 8 bytes.
  mark.resize(size);
  return mark;
}

// Frame headers differ by version. ID3v2.2 has a three-letter ID and a three-byte size without
// flags; the later ones have a four-letter ID, a four-byte size and two flag bytes. The size is
// plain in ID3v2.3 and synchsafe in ID3v2.4, which shows from 128 bytes on: 200 is 00 00 00 C8 or
// 00 00 01 48. The caller must give IDs of the fitting length.
std::string raw_id3_tag(int version,
                        const std::vector<std::pair<std::string, std::string>>& frames) {
  std::string body;
  for (const auto& [id, fields] : frames) {
    const auto size = static_cast<std::uint32_t>(fields.size());
    if (version == 2)
      body += id + big_endian(size, 3);
    else
      body += id + (version == 3 ? big_endian(size, 4) : synchsafe(size)) + std::string(2, '\0');
    body += fields;
  }
  // The tag size is synchsafe in all versions and leaves out these ten header bytes.
  return std::string("ID3") + static_cast<char>(version) + std::string(2, '\0') +
         synchsafe(static_cast<std::uint32_t>(body.size())) + body;
}

std::string latin1_fields(const std::string& text) { return std::string(1, '\0') + text; }

void append_chunk(const std::string& wav_path, const std::string& chunk_id,
                  const std::string& data) {
  std::string wav = read_file_bytes(wav_path);
  wav += chunk_id + little_endian32(static_cast<std::uint32_t>(data.size())) + data;
  // Chunks start at even offsets, so odd data gets a pad byte, which the chunk's own size leaves
  // out.
  if (data.size() % 2 == 1) wav.push_back('\0');
  // The RIFF size at offset 4 counts all that follows the first eight bytes, pad byte included: a
  // chunk with 5 data bytes raises it by 8 + 5 + 1 = 14.
  wav.replace(4, 4, little_endian32(static_cast<std::uint32_t>(wav.size() - 8)));
  write_file_bytes(wav_path, wav);
}

void run_ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-y", "-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessOutput result = run_process(argv, 60.0);
  ASSERT_EQ(result.exit_code, 0) << result.err;
}

std::string ffmpeg_id3_tag(const ScratchFolder& scratch, int version,
                           const std::vector<std::pair<std::string, std::string>>& metadata) {
  const std::string mp3 = scratch.file("ffmpeg_tag.mp3");
  // Both lavfi sources are endless: -t ends the silence and -frames:v 1 takes a single red
  // picture. The attached_pic disposition makes the muxer store it as a cover, described by the
  // stream title.
  std::vector<std::string> args = {"-f",
                                   "lavfi",
                                   "-i",
                                   "anullsrc=r=44100:cl=mono",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "color=c=red:s=16x16",
                                   "-map",
                                   "0:a",
                                   "-map",
                                   "1:v",
                                   "-t",
                                   "0.05",
                                   "-frames:v",
                                   "1",
                                   "-c:a",
                                   "libmp3lame",
                                   "-c:v",
                                   "png",
                                   "-disposition:v",
                                   "attached_pic",
                                   "-metadata:s:v",
                                   "title=Front",
                                   "-id3v2_version",
                                   std::to_string(version)};
  for (const auto& [key, value] : metadata) {
    args.push_back("-metadata");
    args.push_back(key + "=" + value);
  }
  args.push_back(mp3);
  run_ffmpeg(args);
  const std::string bytes = read_file_bytes(mp3);
  if (bytes.size() < 10 || bytes.compare(0, 3, "ID3") != 0) {
    ADD_FAILURE() << "FFmpeg wrote no ID3v2 tag";
    return {};
  }
  // Undoes the synchsafe form: 00 00 02 2C is 2 * 128 + 44 = 300, so the tag is the first 310
  // bytes and the audio behind it is cut off.
  std::uint32_t size = 0;
  for (int i = 6; i < 10; ++i) size = (size << 7) | (static_cast<std::uint8_t>(bytes[i]) & 0x7F);
  return bytes.substr(0, 10 + size);
}

std::vector<std::pair<std::string, std::string>> tag_fields(const std::string& wav_path) {
  TagLib::RIFF::WAV::File file(path_from_utf8(wav_path).c_str(), false);
  std::vector<std::pair<std::string, std::string>> fields;
  // An unreadable file looks like one without a tag here; callers that need entries must check for
  // them.
  if (!file.isValid()) return fields;
  for (const TagEntry& entry : list_entries(*file.ID3v2Tag())) {
    // render() comes first because it also brings size() up to date. The fields are the last
    // size() bytes, so taking the tail drops the header whatever its length.
    const TagLib::ByteVector rendered = entry.frame->render();
    const TagLib::ByteVector data = rendered.mid(rendered.size() - entry.frame->size());
    fields.emplace_back(entry.key, std::string(data.data(), data.size()));
  }
  return fields;
}

std::vector<std::string> tag_keys(const std::string& wav_path) {
  std::vector<std::string> keys;
  for (const auto& field : tag_fields(wav_path)) keys.push_back(field.first);
  return keys;
}

std::map<std::string, std::string> ffprobe_tags(const std::string& path) {
  const ProcessOutput result =
      run_process({"ffprobe", "-v", "quiet", "-show_entries", "format_tags", "-of",
                   "default=noprint_wrappers=1", path},
                  60.0);
  EXPECT_EQ(result.exit_code, 0);
  std::map<std::string, std::string> tags;
  for (const std::string& line : split_lines(result.out)) {
    if (!line.starts_with("TAG:")) continue;
    // The first '=' divides name and value, so a value may hold more of them. In "TAG:MOOD=calm"
    // it is at 8: four characters from 4 give MOOD, the rest from 9 calm.
    const std::size_t equals = line.find('=');
    tags[line.substr(4, equals - 4)] = line.substr(equals + 1);
  }
  return tags;
}

Mp4Items read_mp4_items(const std::string& m4a_path) {
  TagLib::MP4::File file(path_from_utf8(m4a_path).c_str(), false);
  Mp4Items items;
  if (!file.isValid()) {
    ADD_FAILURE() << "TagLib cannot read " << m4a_path;
    return items;
  }
  for (const auto& [key, item] : file.tag()->itemMap()) {
    const std::string name = key.to8Bit(true);
    // The name is noted before the type is chosen, so an item that fits no branch below still
    // shows up in `names`.
    items.names.push_back(name);
    if (name == "trkn" || name == "disk") {
      items.pairs[name] = {item.toIntPair().first, item.toIntPair().second};
    } else if (name == "tmpo") {
      items.tempo = item.toInt();
    } else if (name == "covr") {
      for (const TagLib::MP4::CoverArt& cover : item.toCoverArtList())
        items.covers.emplace_back(cover.format(),
                                  std::string(cover.data().data(), cover.data().size()));
    } else if (!item.toStringList().isEmpty()) {
      items.texts[name] = item.toStringList().front().to8Bit(true);
    }
  }
  return items;
}

}  // namespace corvala::testing
