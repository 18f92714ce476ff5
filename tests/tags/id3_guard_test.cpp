#include "tags/id3_guard.h"

#include <gtest/gtest.h>
#include <taglib/chapterframe.h>
#include <taglib/textidentificationframe.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>

#include "engine/corvala.h"
#include "tags/id3_entries.h"
#include "tags/tag_fixtures.h"
#include "tags/wav_tags.h"

namespace corvala::testing {
namespace {

std::string synchsafe(std::uint32_t n) {
  return {static_cast<char>((n >> 21) & 0x7f), static_cast<char>((n >> 14) & 0x7f),
          static_cast<char>((n >> 7) & 0x7f), static_cast<char>(n & 0x7f)};
}

// An ID3v2.4 frame: ID, synchsafe size, the two flag bytes, the body.
std::string frame(const std::string& id, const std::string& body, char format_flags = 0) {
  return id + synchsafe(static_cast<std::uint32_t>(body.size())) + '\0' + format_flags + body;
}

std::string tag(const std::string& frames) {
  return std::string("ID3\x04\x00\x00", 6) + synchsafe(static_cast<std::uint32_t>(frames.size())) +
         frames;
}

// A title frame inside `depth` chapters, each the only embedded frame of the one around it.
std::string nested_chapters(int depth) {
  std::string inner = frame("TIT2", latin1_fields("deep"));
  for (int level = 0; level < depth; ++level)
    inner = frame("CHAP", std::string("c\0", 2) + std::string(16, '\0') + inner);
  return inner;
}

// A text frame whose body is zlib-compressed, with the data length indicator before it.
std::string compressed_text(const std::string& text) {
  const std::string body = latin1_fields(text);
  uLongf size = compressBound(static_cast<uLong>(body.size()));
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
            reinterpret_cast<const Bytef*>(body.data()), static_cast<uLong>(body.size()), 9);
  packed.resize(size);
  return frame("TIT3", synchsafe(static_cast<std::uint32_t>(body.size())) + packed, 0x09);
}

struct RefusalCase {
  const char* name;
  std::string tag;
  std::optional<std::string> refusal;
};

TEST(Id3Guard, RefusesOnlyTagsBeyondItsLimits) {
  const Id3Limits small_limits{1u << 20, 32, 50};
  const auto titles = [](int count) {
    std::string frames;
    for (int i = 0; i < count; ++i) frames += frame("TIT2", latin1_fields("x"));
    return frames;
  };
  const RefusalCase cases[] = {
      {"plain frames", tag(frame("TIT2", latin1_fields("Dawn")) + frame("TALB", latin1_fields("A"))),
       std::nullopt},
      {"chapters 32 deep", tag(nested_chapters(32)), std::nullopt},
      {"chapters 33 deep", tag(nested_chapters(33)),
       "its chapter frames are nested more than 32 deep"},
      {"chapters 20000 deep", tag(nested_chapters(20000)),
       "its chapter frames are nested more than 32 deep"},
      {"50 frames", tag(titles(50)), std::nullopt},
      {"51 frames", tag(titles(51)), "it holds more than 50 frames"},
      {"a small compressed frame", tag(compressed_text("a note")), std::nullopt},
      {"a frame inflating to 2 MB", tag(compressed_text(std::string(2 << 20, 'z'))),
       "its compressed frames inflate to more than 1 MB"},
      {"a 2 MB tag", tag(frame("APIC", std::string(2 << 20, 'p'))),
       "its ID3 tag of 2.0 MB is larger than the 1 MB a tag may have"},
      // Only its header says so: the tag is refused before it is read.
      {"a header claiming 200 MB", std::string("ID3\x04\x00\x00", 6) + synchsafe(200u << 20),
       "its ID3 tag of 200.0 MB is larger than the 1 MB a tag may have"},
      {"no tag at all", "RIFF", std::nullopt},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(id3v2_refusal(c.tag, small_limits), c.refusal);
  }
}

TEST(Id3Guard, TagsWithinTheLimitsStillReachTagLibWhole) {
  ScratchFolder scratch;
  const std::string input = scratch.file("take.wav");
  make_wav(input);
  append_chunk(input, "id3 ", tag(nested_chapters(20) + compressed_text("a note")));
  WavTagFile file(input, false);
  ASSERT_EQ(file.state(), WavTagFile::State::open) << file.error();
  const TagLib::ID3v2::FrameList& frames = file.tag().frameList();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames.back()->toString(), "a note");
  int depth = 0;
  for (const TagLib::ID3v2::Frame* f = frames.front(); f->frameID() == "CHAP"; ++depth)
    f = static_cast<const TagLib::ID3v2::ChapterFrame*>(f)->embeddedFrameList().front();
  EXPECT_EQ(depth, 20);
}

// The file whose tag would crash TagLib fails alone: the copy of its tag throws, and so does its
// album lookup, where a tag TagLib may read only costs the tag.
TEST(Id3Guard, AWavFileWithARefusedTagFailsAsAFile) {
  ScratchFolder scratch;
  const std::string input = scratch.file("deep.wav");
  const std::string target = scratch.file("deep_trimmed.wav");
  make_wav(input);
  make_wav(target);
  append_chunk(input, "id3 ", tag(nested_chapters(20000)));
  const std::string reason = "The ID3 tag of '" + input +
                             "' is refused: its chapter frames are nested more than 32 deep";
  try {
    simple_metadata_copy(input, target, true);
    ADD_FAILURE() << "no TagFault";
  } catch (const TagFault& fault) {
    EXPECT_EQ(fault.what(), reason);
  }
  EXPECT_EQ(lookup_album_name(input).error, reason);
  EXPECT_TRUE(tag_keys(target).empty());  // the target is left as it was
}

}  // namespace
}  // namespace corvala::testing
