/*
 * Tests the copy of an ID3v2 tag between WAV files and the reading of the album name. A copy test
 * makes its files in a scratch folder, runs simple_metadata_copy and compares entries, samples or
 * whole files afterwards. Console lines are compared exactly, so the wording of the messages is
 * fixed here too, and the CapturedConsole must be created before the call whose output counts. In
 * several tests ffprobe reads the result as well, so that a tag which TagLib alone understands
 * does not pass.
 */
#include "tags/wav_tags.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <taglib/id3v2tag.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/corvala.h"
#include "tags/tag_fixtures.h"

namespace corvala::testing {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// `final_count` is what the target holds afterwards, `tag_count` what the source offered, so the
// first can be the larger: a source without a tag and a target with two entries of its own give
// 2/0.
std::string summary(std::size_t final_count, std::size_t tag_count) {
  return "    [METADATA] Simple copy: " + std::to_string(final_count) + "/" +
         std::to_string(tag_count) + " tags";
}

// input -> trimmed -> unified, the links where the program copies a tag, each target a fresh
// libsndfile file of another subtype. Returns the last file.
std::string copy_along_the_chain(const ScratchFolder& scratch, const std::string& input,
                                 std::size_t expected_entries) {
  const std::string trimmed = scratch.file("take_trimmed.wav");
  const std::string unified = scratch.file("take_unified.wav");
  make_wav(trimmed, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
  make_wav(unified, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  const std::vector<float> samples = read_samples(unified);
  CapturedConsole console;
  EXPECT_TRUE(simple_metadata_copy(input, trimmed, true));
  EXPECT_TRUE(simple_metadata_copy(trimmed, unified, true));
  // One count stands for both numbers and both links: an entry lost on the first link would
  // already show there as, say, 7/8.
  const std::string line = summary(expected_entries, expected_entries);
  EXPECT_EQ(console.lines(), (std::vector<std::string>{line, line}));
  EXPECT_EQ(read_samples(unified), samples);  // the audio stays whole beside the new tag chunk
  return unified;
}

TEST(WavTagCopy, TagsWrittenByFfmpegArriveUnchangedAtTheEndOfTheChain) {
  for (const int version : {3, 4}) {
    SCOPED_TRACE(version);
    ScratchFolder scratch;
    const std::string input = scratch.file("take 3.wav");
    make_wav(input);
    // The lower-case chunk ID is one of two spellings covered; the ID3v2.2 test below appends "ID3
    // ".
    append_chunk(input, "id3 ",
                 ffmpeg_id3_tag(scratch, version,
                                {{"title", "夜の歌"},
                                 {"album", "Night Songs"},
                                 {"artist", "Ａｒｔｉｓｔ"},
                                 {"track", "3/12"},
                                 {"date", "2024"},
                                 {"comment", "first take"},
                                 {"MOOD", "calm"}}));
    const Fields before = tag_fields(input);
    // Seven metadata pairs and the cover make eight; FFmpeg may add frames of its own, hence no
    // exact count. Without this check a source that cannot be read would give two empty lists, and
    // those compare equal.
    ASSERT_GE(before.size(), 8u);  // the texts, TXXX frames and the cover

    const std::string unified = copy_along_the_chain(scratch, input, before.size());

    EXPECT_EQ(tag_fields(unified), before);
    const auto probed = ffprobe_tags(unified);
    // Equality alone would also hold if both files were misread alike, so two values are pinned
    // below.
    EXPECT_EQ(probed, ffprobe_tags(input));
    EXPECT_EQ(probed.at("title"), "夜の歌");
    EXPECT_EQ(probed.at("MOOD"), "calm");
  }
}

TEST(WavTagCopy, TagsWrittenByTagLibArriveUnchangedAtTheEndOfTheChain) {
  ScratchFolder scratch;
  const std::string input = scratch.file("input.wav");
  make_wav(input);
  // The texts differ in encoding and TPE1 holds two values. As tag_fields includes the encoding
  // byte, a copy that re-encoded a text would fail even if it read the same.
  edit_tag(input, [](TagLib::ID3v2::Tag& tag) {
    add_text(tag, "TIT2", {"夜の歌"}, TagLib::String::UTF16);
    add_text(tag, "TALB", {"Night Songs"}, TagLib::String::Latin1);
    add_text(tag, "TPE1", {"Artist A", "Artist B"});
    add_comment(tag, "", "eng", "a comment");
    add_comment(tag, "liner", "jpn", "ライナーノーツ");
    add_user_text(tag, "MOOD", "calm");
    add_picture(tag, "front", picture_bytes("jpeg", 3000));
    add_picture(tag, "back", picture_bytes("png", 2000), "image/png");
  });
  const Fields before = tag_fields(input);
  // Checks the source first, so that a wrong key or order in the fixture is not blamed on the
  // copy.
  ASSERT_EQ(tag_keys(input),
            (std::vector<std::string>{"TIT2", "TALB", "TPE1", "COMM::eng", "COMM:liner:jpn",
                                      "TXXX:MOOD", "APIC:front", "APIC:back"}));

  const std::string unified = copy_along_the_chain(scratch, input, before.size());

  EXPECT_EQ(tag_fields(unified), before);
  const auto probed = ffprobe_tags(unified);
  EXPECT_EQ(probed.at("title"), "夜の歌");
  EXPECT_EQ(probed.at("comment"), "a comment");
  EXPECT_EQ(probed.at("MOOD"), "calm");
}

TEST(WavTagCopy, TargetEndsWithExactlyTheSourceEntriesAndOneFramePerKey) {
  ScratchFolder scratch;
  const std::string source = scratch.file("source.wav");
  const std::string target = scratch.file("target.wav");
  make_wav(source);
  make_wav(target);
  edit_tag(source, [](TagLib::ID3v2::Tag& tag) {
    add_text(tag, "TIT2", {"New title"});
    add_user_text(tag, "MOOD", "first");
    add_user_text(tag, "MOOD", "second");  // same key: the later frame counts
  });
  edit_tag(target, [](TagLib::ID3v2::Tag& tag) {
    add_text(tag, "TIT2", {"Old title"});
    // Only the target has an artist. It must be gone afterwards, which tells a replacement from a
    // merge.
    add_text(tag, "TPE1", {"Target's own artist"});
  });

  CapturedConsole console;
  EXPECT_TRUE(simple_metadata_copy(source, target, true));

  // Three source frames count as two entries, as both MOOD frames share the key TXXX:MOOD.
  EXPECT_EQ(console.lines(), (std::vector<std::string>{summary(2, 2)}));
  EXPECT_EQ(tag_keys(target), (std::vector<std::string>{"TIT2", "TXXX:MOOD"}));
  const auto probed = ffprobe_tags(target);
  EXPECT_EQ(probed.at("title"), "New title");
  EXPECT_EQ(probed.at("MOOD"), "second");
  EXPECT_EQ(probed.count("artist"), 0u);
}

// Nothing to copy is a success: the call returns true and reports 0 source entries, and the
// target's own tag is not cleared.
TEST(WavTagCopy, SourceWithoutTagLeavesTargetUntouched) {
  struct Case {
    bool target_has_tag;
    std::string line;
  };
  for (const Case& c : {Case{false, summary(0, 0)}, Case{true, summary(2, 0)}}) {
    SCOPED_TRACE(c.line);
    ScratchFolder scratch;
    const std::string source = scratch.file("source.wav");
    const std::string target = scratch.file("target.wav");
    make_wav(source);
    make_wav(target);
    if (c.target_has_tag)
      edit_tag(target, [](TagLib::ID3v2::Tag& tag) {
        add_text(tag, "TIT2", {"Own"});
        add_comment(tag, "", "eng", "kept");
      });
    // Taken after edit_tag, so the target's own tag is part of the comparison. Comparing whole
    // files also catches a save that writes the same entries in another layout.
    const std::string target_bytes = read_file_bytes(target);

    CapturedConsole console;
    EXPECT_TRUE(simple_metadata_copy(source, target, true));
    EXPECT_EQ(console.lines(), (std::vector<std::string>{c.line}));
    EXPECT_EQ(read_file_bytes(target), target_bytes);
  }
}

TEST(WavTagCopy, AnEntryThatCannotBeSetCostsOnlyThatEntry) {
  // An ID3v2.2 tag with a frame of its own ("XYZ") that has no ID3v2.4 name.
  ScratchFolder scratch;
  const std::string source = scratch.file("source.wav");
  const std::string target = scratch.file("target.wav");
  make_wav(source);
  make_wav(target);
  append_chunk(source, "ID3 ",
               raw_id3_tag(2, {{"TT2", latin1_fields("Title")},
                               {"TAL", latin1_fields("Album")},
                               {"XYZ", "private bytes"},
                               {"TP1", latin1_fields("Artist")},
                               {"TRK", latin1_fields("4/9")}}));
  // TagLib turns the known three-letter IDs into their four-letter names on reading; XYZ has none
  // and stays as it is. It stands in the middle, so that TPE1 and TRCK show the copy going on
  // after the failure.
  ASSERT_EQ(tag_keys(source), (std::vector<std::string>{"TIT2", "TALB", "XYZ", "TPE1", "TRCK"}));

  CapturedConsole console;
  // One failed entry does not fail the copy: the result is true, and the loss shows only in the
  // console lines, as 4 of 5.
  EXPECT_TRUE(simple_metadata_copy(source, target, true));

  EXPECT_EQ(
      console.lines(),
      (std::vector<std::string>{
          "    [METADATA] Tag 'XYZ' copy failed: frame 'XYZ' has no ID3v2.4 form", summary(4, 5)}));
  EXPECT_EQ(tag_keys(target), (std::vector<std::string>{"TIT2", "TALB", "TPE1", "TRCK"}));
  EXPECT_EQ(ffprobe_tags(target).at("album"), "Album");
}

TEST(WavTagCopy, FilesTagLibCannotReadAreRefusedWithoutTouchingTheOther) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
  };
  const std::vector<Case> unreadable = {
      {"random bytes",
       [](const std::string& p) { write_file_bytes(p, picture_bytes("gif", 5000)); }},
      {"zero bytes", [](const std::string& p) { write_file_bytes(p, ""); }},
      {"truncated WAV",
       [](const std::string& p) {
         // 0.05 s at 44100 Hz are 2205 frames of 4 bytes, 8820 bytes of samples, so after the cut
         // at 1000 bytes the data chunk still claims far more than the file holds.
         make_wav(p);
         write_file_bytes(p, read_file_bytes(p).substr(0, 1000));
       }},
  };
  for (const Case& c : unreadable) {
    // Each bad file is tried in both roles: a good target must stay whole beside a bad source, and
    // a bad target must not be replaced or repaired.
    for (const bool bad_is_source : {true, false}) {
      SCOPED_TRACE(c.name + (bad_is_source ? " as source" : " as target"));
      ScratchFolder scratch;
      const std::string bad = scratch.file("bad.wav");
      const std::string good = scratch.file("good.wav");
      c.make(bad);
      make_wav(good);
      edit_tag(good, [](TagLib::ID3v2::Tag& tag) { add_text(tag, "TIT2", {"Title"}); });
      const std::string bad_bytes = read_file_bytes(bad);
      const std::string good_bytes = read_file_bytes(good);
      const std::string source = bad_is_source ? bad : good;
      const std::string target = bad_is_source ? good : bad;

      for (const bool verbose : {true, false}) {
        // `verbose` decides about the message only; the result is false either way. A new capture
        // for each round keeps the first round's line out of the second.
        CapturedConsole console;
        EXPECT_FALSE(simple_metadata_copy(source, target, verbose));
        EXPECT_EQ(console.lines(),
                  verbose ? std::vector<std::string>{"    [METADATA] File access failed"}
                          : std::vector<std::string>{});
      }
      EXPECT_EQ(read_file_bytes(bad), bad_bytes);
      EXPECT_EQ(read_file_bytes(good), good_bytes);
    }
  }
}

TEST(WavTagCopy, MissingFileIsACopyFailure) {
  ScratchFolder scratch;
  const std::string missing = scratch.file("gone.wav");
  const std::string target = scratch.file("target.wav");
  make_wav(target);
  CapturedConsole console;
  EXPECT_FALSE(simple_metadata_copy(missing, target, true));
  EXPECT_FALSE(simple_metadata_copy(missing, target, false));
  // Two calls, one line: the quiet one fails without a word. A missing file also gets another
  // message than an unreadable one, with the system's reason and the path.
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{"    [METADATA] Copy failed: No such file or "
                                      "directory: '" +
                                      missing + "'"}));
}

TEST(AlbumLookup, ReadsTheTrimmedAlbumText) {
  using Edit = std::function<void(TagLib::ID3v2::Tag&)>;
  struct Case {
    std::string name;
    Edit edit;  // none: the file has no tag
    std::optional<std::string> album;
  };
  // An empty string and nullopt are different answers: a text of spaces is trimmed to "", whereas
  // a frame with no text counts as no album.
  const std::vector<Case> cases = {
      {"spaces around", [](auto& t) { add_text(t, "TALB", {"  Night Songs  "}); }, "Night Songs"},
      {"full-width spaces", [](auto& t) { add_text(t, "TALB", {"\u3000夜の歌\u3000"}); }, "夜の歌"},
      {"spaces only", [](auto& t) { add_text(t, "TALB", {"   "}); }, ""},
      {"several values",
       [](auto& t) {
         add_text(t, "TALB", {"First", "Second"});
       },
       "First"},
      {"empty album frame",
       [](auto& t) {
         add_text(t, "TALB", {""});
         // The title gives the tag a frame with text, so this case is not the same as a file
         // without a tag.
         add_text(t, "TIT2", {"x"});
       },
       std::nullopt},
      {"no album frame", [](auto& t) { add_text(t, "TIT2", {"Title"}); }, std::nullopt},
      {"no tag", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch;
    const std::string path = scratch.file("take.wav");
    make_wav(path);
    // A nullptr edit makes an empty std::function, which tests false, so that file stays without a
    // tag.
    if (c.edit) edit_tag(path, c.edit);
    CapturedConsole console;
    const AlbumLookup found = lookup_album_name(path);
    EXPECT_EQ(found.album, c.album);
    // Having no album is not an error: this is empty in the nullopt cases too.
    EXPECT_EQ(found.error, "");
    EXPECT_EQ(read_album_name(path), c.album);
    EXPECT_EQ(console.text(), "");
  }
}

TEST(AlbumLookup, EngineWarnsOnlyWhenTheFileCannotBeRead) {
  ScratchFolder scratch;
  const std::string good = scratch.file("good.wav");
  const std::string noise = scratch.file("noise.wav");
  const std::string missing = scratch.file("gone.wav");
  make_wav(good);
  edit_tag(good, [](TagLib::ID3v2::Tag& tag) { add_text(tag, "TALB", {"Night Songs"}); });
  write_file_bytes(noise, picture_bytes("gif", 400));
  const Corvala engine(false);

  CapturedConsole console;
  EXPECT_EQ(engine.get_album_name_from_metadata(good), "Night Songs");
  EXPECT_EQ(engine.get_album_name_from_metadata(noise), std::nullopt);
  EXPECT_EQ(engine.get_album_name_from_metadata(missing), std::nullopt);
  // Three calls, one warning. Both bad files give nullopt, but noise.wav, which exists and is no
  // WAV file, does so silently. The warning names the file without its folder and then quotes the
  // full path in the reason.
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{"    Warning: Failed to read album metadata from gone.wav: "
                                      "No such file or directory: '" +
                                      missing + "'"}));
}

}  // namespace
}  // namespace corvala::testing
