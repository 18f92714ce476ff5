/*
 * Builds the inputs of the delivery tests and reads their results back. Tagged WAV files are made
 * in two steps, audio first and then an ID3v2 tag added through TagLib, and the frames can be
 * listed again from the saved file. Encoded files are examined through ffprobe, folders through a
 * sorted listing. Console input is replaced by swapping the buffer of std::cin, which is shared by
 * the whole process, so the swap lasts only as long as its object.
 */
#include "deliver_fixtures.h"

#include <gtest/gtest.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/textidentificationframe.h>
#include <taglib/wavfile.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "platform/process.h"

namespace corvala::testing {

// The ASSERT checks return from this function only: a failure marks the test as failed, but the
// caller carries on.
void make_unified(const std::string& path, int sample_rate_hz, int format, double seconds,
                  const UnifiedTag& tag) {
  write_wav(path, sample_rate_hz, 2, format, {{seconds, 0.3, 440.0}});
  TagLib::RIFF::WAV::File file(path_from_utf8(path).c_str());
  ASSERT_TRUE(file.isValid()) << path;
  TagLib::ID3v2::Tag* id3 = file.ID3v2Tag();
  id3->setTitle(TagLib::String(tag.title, TagLib::String::UTF8));
  id3->setArtist(TagLib::String(tag.artist, TagLib::String::UTF8));
  if (tag.album) id3->setAlbum(TagLib::String(*tag.album, TagLib::String::UTF8));
  for (const auto& [id, text] : tag.texts) {
    const TagLib::String value(text, TagLib::String::UTF8);
    // The prefix is no frame ID but a marker: "TXXX:BARCODE" becomes a user text frame with the
    // description BARCODE, the part after the five characters.
    if (id.rfind("TXXX:", 0) == 0) {
      auto frame = std::make_unique<TagLib::ID3v2::UserTextIdentificationFrame>(
          TagLib::String(id.substr(5), TagLib::String::UTF8), TagLib::StringList(value));
      // The tag takes ownership of an added frame and deletes it, so the pointer must be released
      // here.
      id3->addFrame(frame.release());
      continue;
    }
    auto frame = std::make_unique<TagLib::ID3v2::TextIdentificationFrame>(
        TagLib::ByteVector(id.data(), static_cast<unsigned>(id.size())), TagLib::String::UTF8);
    frame->setText(value);
    id3->addFrame(frame.release());
  }
  if (tag.cover) {
    auto picture = std::make_unique<TagLib::ID3v2::AttachedPictureFrame>();
    picture->setMimeType("image/jpeg");
    picture->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
    // Only the opening bytes look like a JPEG; 2000 filler bytes follow, so the picture cannot be
    // decoded.
    std::string bytes = "\xFF\xD8\xFF\xE0";
    bytes.append(2000, '\x42');
    picture->setPicture(TagLib::ByteVector(bytes.data(), static_cast<unsigned>(bytes.size())));
    id3->addFrame(picture.release());
  }
  ASSERT_TRUE(file.save()) << path;
}

SaveResult saved_record(const std::string& path) {
  SaveResult record;
  record.success = true;
  record.output_path = path;
  record.file_name = base_name(path);
  record.output_filename = record.file_name;
  return record;
}

std::vector<std::pair<std::string, std::string>> id3_frames(const std::string& wav_path) {
  std::vector<std::pair<std::string, std::string>> frames;
  TagLib::RIFF::WAV::File file(path_from_utf8(wav_path).c_str());
  // An unreadable file and one without a tag both give an empty list.
  if (!file.isValid() || !file.hasID3v2Tag()) return frames;
  for (const TagLib::ID3v2::Frame* frame : file.ID3v2Tag()->frameList()) {
    // The ID is a byte vector, so its size is passed along with the data.
    const TagLib::ByteVector id = frame->frameID();
    frames.emplace_back(std::string(id.data(), id.size()), frame->toString().to8Bit(true));
  }
  return frames;
}

// Reads ffprobe's key=value lines for the first audio stream. A key that is not reported leaves
// its field at zero or empty.
AudioStream probe_audio(const std::string& path) {
  const ProcessOutput probe =
      run_process({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                   "stream=codec_name,sample_rate,bits_per_raw_sample,channels", "-of",
                   "default=noprint_wrappers=1", path},
                  30);
  AudioStream stream;
  for (const std::string& line : split_lines(probe.out)) {
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (key == "codec_name") stream.codec_name = value;
    if (key == "sample_rate") stream.sample_rate = std::stoi(value);
    // "N/A" is skipped because std::stoi would throw on it.
    if (key == "bits_per_raw_sample" && value != "N/A")
      stream.bits_per_raw_sample = std::stoi(value);
    if (key == "channels") stream.channels = std::stoi(value);
  }
  return stream;
}

std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // The error code keeps a missing folder from throwing; it yields an empty list.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    names.push_back(utf8_of(it->path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

FedInput::FedInput(const std::string& text) : input_(text), saved_(std::cin.rdbuf(input_.rdbuf())) {
  std::cin.clear();
}

// The old buffer goes back before input_ is destroyed, or std::cin would point at a dead one.
FedInput::~FedInput() {
  std::cin.rdbuf(saved_);
  std::cin.clear();
}

}  // namespace corvala::testing
