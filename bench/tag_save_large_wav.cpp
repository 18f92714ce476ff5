// What saving a tag costs in a large WAV file: the time and the peak memory of copying a tag with
// a 200 kB cover into a WAV file of several hundred megabytes (a sparse file of silence, so the
// disk sees little of it). Three cases:
//   - a target without a tag (what libsndfile writes): the tag chunk is appended after the data;
//   - the same target again: the tag chunk at the end is replaced;
//   - a target whose old tag chunk stands before the data chunk: TagLib removes it, which moves
//     the audio data down in place (time grows with the file, memory must not).
//
//   tag_save_large_wav [megabytes]     (500 by default)
#include <sys/resource.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/textidentificationframe.h>
#include <taglib/wavfile.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "platform/console.h"
#include "platform/files.h"
#include "tags/wav_tags.h"

namespace corvala {
namespace {

void put_u32(std::ofstream& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A 16-bit stereo 44.1 kHz WAV file whose data chunk of `data_bytes` zeros is left sparse; with
// `tag_chunk_first`, a small "ID3 " chunk stands between "fmt " and "data".
void write_large_wav(const fs::path& path, std::uint32_t data_bytes, bool tag_chunk_first) {
  const std::string old_tag = std::string("ID3\x04\0\0\0\0\0\x0B", 10) +
                              std::string("TIT2\0\0\0\x01\0\0\0", 11);  // one empty frame
  std::ofstream out(path, std::ios::binary);
  out.write("RIFF", 4);
  const std::uint32_t extra =
      tag_chunk_first ? 8 + static_cast<std::uint32_t>(old_tag.size()) + 1 : 0;
  put_u32(out, 4 + 24 + extra + 8 + data_bytes);
  out.write("WAVEfmt ", 8);
  put_u32(out, 16);
  const char format[16] = {
      1, 0, 2, 0,  0x44, static_cast<char>(0xAC), 0, 0, 0x10, static_cast<char>(0xB1), 2,
      0, 4, 0, 16, 0};
  out.write(format, 16);
  if (tag_chunk_first) {
    out.write("ID3 ", 4);
    put_u32(out, static_cast<std::uint32_t>(old_tag.size()));
    out.write(old_tag.data(), static_cast<std::streamsize>(old_tag.size()));
    out.put('\0');
  }
  out.write("data", 4);
  put_u32(out, data_bytes);
  out.close();
  fs::resize_file(path, fs::file_size(path) + data_bytes);
}

void write_source(const fs::path& path) {
  write_large_wav(path, 4000, false);
  TagLib::RIFF::WAV::File file(path.c_str(), false);
  auto title =
      std::make_unique<TagLib::ID3v2::TextIdentificationFrame>("TIT2", TagLib::String::UTF8);
  title->setText(TagLib::String("夜の歌", TagLib::String::UTF8));
  file.ID3v2Tag()->addFrame(title.release());
  auto cover = std::make_unique<TagLib::ID3v2::AttachedPictureFrame>();
  cover->setMimeType("image/jpeg");
  cover->setPicture(TagLib::ByteVector(200 * 1024, '\x5A'));
  file.ID3v2Tag()->addFrame(cover.release());
  file.save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4);
}

long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void measure(const std::string& label, const fs::path& source, const fs::path& target) {
  const auto start = std::chrono::steady_clock::now();
  const bool copied = simple_metadata_copy(utf8_of(source), utf8_of(target), false);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  console::print("{:<40} {:>6} {:>8.3f} s   peak RSS so far {} kB", label, copied ? "ok" : "FAILED",
                 seconds, peak_rss_kb());
}

}  // namespace
}  // namespace corvala

int main(int argc, char** argv) {
  using namespace corvala;
  const std::uint32_t megabytes = argc > 1 ? static_cast<std::uint32_t>(std::stoul(argv[1])) : 500;
  const std::uint32_t data_bytes = megabytes * 1024u * 1024u;
  TempFolder folder("corvala_tag_bench");
  const fs::path source = folder.path() / "source.wav";
  const fs::path appended = folder.path() / "appended.wav";
  const fs::path tag_first = folder.path() / "tag_first.wav";
  write_source(source);
  write_large_wav(appended, data_bytes, false);
  write_large_wav(tag_first, data_bytes, true);

  console::print("Tag with a 200 kB cover into a {} MB WAV file; peak RSS at start {} kB",
                 megabytes, peak_rss_kb());
  measure("no tag yet: chunk appended", source, appended);
  measure("tag at the end: chunk replaced", source, appended);
  measure("tag before the data: data moved", source, tag_first);
  return 0;
}
