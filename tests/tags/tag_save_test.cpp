#include <gtest/gtest.h>

#include <string>

#include "engine/corvala.h"
#include "tags/id3_entries.h"
#include "tags/m4a_tags.h"
#include "tags/tag_fixtures.h"
#include "tags/wav_tags.h"

namespace corvala::testing {
namespace {

// A full disk while a tag is saved: TagLib writes on without looking at the outcome, so the file
// is cut where the disk ran out. The save must be found out, or a broken file takes a final name.
TEST(TagSave, ASaveThatDoesNotReachTheDiskFailsTheFile) {
  if (!FileSizeLimit::available())
    GTEST_SKIP() << "Windows has no per-process file size limit to stand in for a full disk";
  ScratchFolder scratch;
  const std::string source = scratch.file("take.wav");
  make_wav(source);
  edit_tag(source, [](TagLib::ID3v2::Tag& tag) {
    add_text(tag, "TIT2", {"Dawn"});
    add_picture(tag, "", picture_bytes("jpeg", 400000));
  });
  const std::string wav = scratch.file("take_unified.wav");
  const std::string m4a = scratch.file("take.m4a");
  const auto make_targets = [&] {
    make_wav(wav);
    run_ffmpeg({"-i", wav, "-c:a", "alac", m4a});
  };
  make_targets();
  const auto room = [](const std::string& path) { return fs::file_size(path_from_utf8(path)) + 100000; };

  CapturedConsole console;
  {
    const FileSizeLimit full_disk(room(wav));
    EXPECT_THROW(simple_metadata_copy(source, wav, true), TagFault);
  }
  {
    const FileSizeLimit full_disk(room(m4a));
    EXPECT_THROW(copy_metadata_wav_to_m4a(source, m4a), TagFault);
  }
  EXPECT_TRUE(console.lines().empty()) << console.text();

  // With room on the disk, the same saves go through.
  make_targets();
  EXPECT_TRUE(simple_metadata_copy(source, wav, false));
  copy_metadata_wav_to_m4a(source, m4a);
  EXPECT_EQ(read_mp4_items(m4a).covers.size(), 1u);
}

}  // namespace
}  // namespace corvala::testing
