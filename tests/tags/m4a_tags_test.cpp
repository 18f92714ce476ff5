#include "tags/m4a_tags.h"

#include <gtest/gtest.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/textidentificationframe.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/corvala.h"
#include "tags/tag_fixtures.h"

namespace corvala::testing {
namespace {

using Edit = std::function<void(TagLib::ID3v2::Tag&)>;
using TagLib::MP4::CoverArt;

// One .m4a file encoded by the real FFmpeg for the whole suite, from a WAV file titled
// "Encoded title"; every test works on a copy of it.
class M4aTags : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_scratch_ = std::make_unique<ScratchFolder>();
    const std::string wav = suite_scratch_->file("encoded.wav");
    make_wav(wav);
    edit_tag(wav, [](TagLib::ID3v2::Tag& tag) { add_text(tag, "TIT2", {"Encoded title"}); });
    encoded_m4a_ = suite_scratch_->file("encoded.m4a");
    run_ffmpeg({"-i", wav, "-c:a", "alac", "-vn", "-f", "ipod", encoded_m4a_});
  }
  static void TearDownTestSuite() { suite_scratch_.reset(); }

  // A WAV file with the tag `edit` writes (none when empty), and a fresh copy of the encoded file.
  void prepare(const Edit& edit) {
    make_wav(wav_);
    if (edit) edit_tag(wav_, edit);
    write_file_bytes(m4a_, read_file_bytes(encoded_m4a_));
  }

  // Runs the copy and returns what it printed.
  std::vector<std::string> copy() {
    CapturedConsole console;
    copy_metadata_wav_to_m4a(wav_, m4a_);
    return console.lines();
  }

  Mp4Items mapped(const Edit& edit) {
    prepare(edit);
    EXPECT_EQ(copy(), std::vector<std::string>{});
    return read_mp4_items(m4a_);
  }

  static std::unique_ptr<ScratchFolder> suite_scratch_;
  static std::string encoded_m4a_;
  ScratchFolder scratch_;
  std::string wav_ = scratch_.file("take_unified.wav");
  std::string m4a_ = scratch_.file("take.m4a");
};

std::unique_ptr<ScratchFolder> M4aTags::suite_scratch_;
std::string M4aTags::encoded_m4a_;

TEST_F(M4aTags, EveryRowOfTheMappingReachesItsItem) {
  const Mp4Items items = mapped([](TagLib::ID3v2::Tag& tag) {
    add_text(tag, "TIT2", {"夜の歌"}, TagLib::String::UTF16);
    add_text(tag, "TALB", {"Night Songs"});
    add_text(tag, "TPE1", {"Performer"});
    add_text(tag, "TPE2", {"Album Artist"});
    add_text(tag, "TDRC", {"2024-05-01"});
    add_text(tag, "TCON", {"Ambient"});
    add_text(tag, "TRCK", {"3/12"});
    add_text(tag, "TPOS", {"1/2"});
    add_comment(tag, "", "eng", "  a comment  ");
    add_comment(tag, "liner", "eng", "not the comment");
    add_text(tag, "TIT3", {"Grouping"});
    add_text(tag, "TCOM", {"Composer"});
    add_text(tag, "TOPE", {"Original Artist"});
    add_text(tag, "TCOP", {"2024 Label"});
    add_text(tag, "TPUB", {"Publisher"});
    add_text(tag, "TSRC", {"JPXX02400001"});
    add_text(tag, "TBPM", {"120"});
  });

  const std::map<std::string, std::string> texts = {
      {"©nam", "夜の歌"},
      {"©alb", "Night Songs"},
      {"©ART", "Original Artist"},
      {"aART", "Album Artist"},
      {"©day", "2024-05-01"},
      {"©gen", "Ambient"},
      {"©cmt", "a comment"},
      {"©grp", "Grouping"},
      {"©wrt", "Composer"},
      {"cprt", "2024 Label"},
      {"©pub", "Publisher"},
      {"©src", "JPXX02400001"},
      {"----:com.apple.iTunes:ISRC", "JPXX02400001"},
      {"©too", items.texts.count("©too") ? items.texts.at("©too") : "missing"}};
  EXPECT_EQ(items.texts, texts);
  EXPECT_NE(texts.at("©too"), "missing");  // FFmpeg's own item stays
  EXPECT_EQ(items.pairs,
            (std::map<std::string, std::pair<int, int>>{{"trkn", {3, 12}}, {"disk", {1, 2}}}));
  EXPECT_EQ(items.tempo, 120);
  EXPECT_TRUE(items.covers.empty());

  // A second reader sees the same, with the © names written as the single byte 0xA9.
  auto probed = ffprobe_tags(m4a_);
  const std::map<std::string, std::string> expected = {{"title", "夜の歌"},
                                                       {"album", "Night Songs"},
                                                       {"artist", "Original Artist"},
                                                       {"album_artist", "Album Artist"},
                                                       {"date", "2024-05-01"},
                                                       {"genre", "Ambient"},
                                                       {"track", "3/12"},
                                                       {"disc", "1/2"},
                                                       {"comment", "a comment"},
                                                       {"grouping", "Grouping"},
                                                       {"composer", "Composer"},
                                                       {"copyright", "2024 Label"}};
  for (const auto& [key, value] : expected) EXPECT_EQ(probed[key], value) << key;
}

// User frames go to the freeform items that taggers and players read (iTunes' mean, the frame's
// description as the name), every value of a frame kept; the recording code goes there as well.
TEST_F(M4aTags, UserTextFramesBecomeFreeformItems) {
  prepare([](TagLib::ID3v2::Tag& tag) {
    add_text(tag, "TIT2", {"Title"});
    add_text(tag, "TSRC", {" JPXX02400001 "});
    add_user_text(tag, "LICENSE", "CC BY-SA 4.0");
    add_user_text(tag, "MusicBrainz Album Id", "8d2f6a5e-0a4c-4c52-9b59-5b0f8c0b6a1e");
    add_user_text(tag, "バーコード", "4988000000000");
    add_user_text(tag, "ISRC", "XXUSR2400001");  // the tag's own ISRC frame wins
    add_user_text(tag, "EMPTY", "   ");           // no text: no item
    add_user_text(tag, "", "no name");            // no name: no item
    add_user_text(tag, "a:b", "a colon");         // no form as an item name: no item
    auto artists = std::make_unique<TagLib::ID3v2::UserTextIdentificationFrame>(
        TagLib::String("ARTISTS"), TagLib::StringList(), TagLib::String::UTF8);
    TagLib::StringList names;
    names.append(TagLib::String("A"));
    names.append(TagLib::String("B"));
    artists->setText(names);
    tag.addFrame(artists.release());
  });
  EXPECT_EQ(copy(), std::vector<std::string>{});

  const std::string freeform = "----:com.apple.iTunes:";
  const Mp4Items items = read_mp4_items(m4a_);
  std::map<std::string, std::string> freeform_items;
  for (const auto& [name, text] : items.texts)
    if (name.starts_with(freeform)) freeform_items[name.substr(freeform.size())] = text;
  EXPECT_EQ(freeform_items, (std::map<std::string, std::string>{
                                {"ARTISTS", "A"},
                                {"ISRC", "JPXX02400001"},
                                {"LICENSE", "CC BY-SA 4.0"},
                                {"MusicBrainz Album Id", "8d2f6a5e-0a4c-4c52-9b59-5b0f8c0b6a1e"},
                                {"バーコード", "4988000000000"},
                            }));
  EXPECT_EQ(items.texts.at("©src"), "JPXX02400001");  // the table's item stays
  TagLib::MP4::File file(m4a_.c_str(), false);
  EXPECT_EQ(file.tag()->item(TagLib::String(freeform + "ARTISTS", TagLib::String::UTF8))
                .toStringList()
                .size(),
            2u);

  // A second reader sees them under their names.
  auto probed = ffprobe_tags(m4a_);
  EXPECT_EQ(probed["LICENSE"], "CC BY-SA 4.0");
  EXPECT_EQ(probed["ISRC"], "JPXX02400001");
  EXPECT_EQ(probed["バーコード"], "4988000000000");
}

TEST_F(M4aTags, OriginalArtistOverridesArtistOnlyWhenItHasText) {
  struct Case {
    std::string name;
    std::optional<std::string> tpe1, tope, artist;
  };
  const std::vector<Case> cases = {
      {"both", "Artist A", "Artist B", "Artist B"},
      {"empty original", "Artist A", "   ", "Artist A"},
      {"original only", std::nullopt, "Artist B", "Artist B"},
      {"artist only, padded", " Artist A ", std::nullopt, "Artist A"},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Mp4Items items = mapped([&](TagLib::ID3v2::Tag& tag) {
      add_text(tag, "TALB", {"Album"});
      if (c.tpe1) add_text(tag, "TPE1", {*c.tpe1});
      if (c.tope) add_text(tag, "TOPE", {*c.tope});
    });
    const auto artist = items.texts.find("©ART");
    EXPECT_EQ(artist == items.texts.end() ? std::nullopt : std::optional(artist->second), c.artist);
  }
}

TEST_F(M4aTags, TrackAndDiscNumbersAreReadAsTheTagWritesThem) {
  struct Case {
    std::string text;
    std::optional<std::pair<int, int>> pair;
  };
  const std::vector<Case> cases = {
      {"7", {{7, 0}}},         {"7/12", {{7, 12}}},    {"7/", {{7, 0}}},
      {"1/2/3", {{1, 2}}},     {"/12", std::nullopt},  {"A1", std::nullopt},
      {" 7 / 12 ", {{7, 12}}}, {"+7/-", std::nullopt}, {"+7", {{7, 0}}},
      {"7/x", std::nullopt},   {"-1", std::nullopt},   {"70000", std::nullopt},
      {"3.0", std::nullopt},   {"7/ ", {{7, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    const Mp4Items items = mapped([&](TagLib::ID3v2::Tag& tag) {
      add_text(tag, "TIT2", {"Title"});
      add_text(tag, "TRCK", {c.text});
      add_text(tag, "TPOS", {c.text});
    });
    for (const std::string item : {"trkn", "disk"}) {
      const auto found = items.pairs.find(item);
      EXPECT_EQ(found == items.pairs.end() ? std::nullopt : std::optional(found->second), c.pair)
          << item;
    }
    EXPECT_EQ(items.texts.at("©nam"), "Title");  // a skipped row disturbs nothing else
  }
}

TEST_F(M4aTags, TempoIsCutTowardZeroAndSkippedWhenUnreadable) {
  struct Case {
    std::string text;
    std::optional<int> tempo;
  };
  const std::vector<Case> cases = {
      {"99.9", 99},
      {"120", 120},
      {" 1.2e2 ", 120},
      {"+96.5", 96},
      {".5", 0},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1e999", std::nullopt},
      {"fast", std::nullopt},
      {"-3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    const Mp4Items items = mapped([&](TagLib::ID3v2::Tag& tag) {
      add_text(tag, "TBPM", {c.text});
      add_text(tag, "TIT2", {"Title"});
    });
    EXPECT_EQ(items.tempo, c.tempo);
    EXPECT_EQ(items.texts.at("©nam"), "Title");
  }
}

TEST_F(M4aTags, CoverIsTheFirstPictureOfMoreThan100Bytes) {
  struct Picture {
    std::string description, bytes;
  };
  struct Case {
    std::string name;
    std::vector<Picture> pictures;
    std::optional<std::pair<CoverArt::Format, std::string>> cover;
  };
  const std::string small = picture_bytes("jpeg", 80);
  const std::string png = picture_bytes("png", 20000);
  const std::string gif = picture_bytes("gif", 300);
  const std::string jpeg = picture_bytes("jpeg", 101);
  const std::vector<Case> cases = {
      {"small, then PNG", {{"icon", small}, {"front", png}}, {{CoverArt::PNG, png}}},
      {"GIF", {{"front", gif}}, {{CoverArt::JPEG, gif}}},
      {"exactly 100 bytes", {{"front", picture_bytes("jpeg", 100)}}, std::nullopt},
      {"JPEG of 101 bytes first", {{"front", jpeg}, {"back", png}}, {{CoverArt::JPEG, jpeg}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Mp4Items items = mapped([&](TagLib::ID3v2::Tag& tag) {
      for (const Picture& picture : c.pictures)
        add_picture(tag, picture.description, picture.bytes);
    });
    if (c.cover)
      EXPECT_EQ(items.covers, (std::vector<std::pair<CoverArt::Format, std::string>>{*c.cover}));
    else
      EXPECT_TRUE(items.covers.empty());
    // The grown item list leaves the audio readable.
    run_ffmpeg({"-xerror", "-i", m4a_, "-map", "0:a", "-f", "null", "-"});
  }
}

TEST_F(M4aTags, WavWithoutTagKeepsWhatFfmpegWrote) {
  const Mp4Items items = mapped(nullptr);
  EXPECT_EQ(items.texts.at("©nam"), "Encoded title");
  EXPECT_EQ(items.texts.count("©too"), 1u);
}

TEST_F(M4aTags, WavTagLibCannotReadLeavesTheM4aUntouchedAndSilent) {
  prepare(nullptr);
  write_file_bytes(wav_, picture_bytes("gif", 4000));
  const std::string before = read_file_bytes(m4a_);
  EXPECT_EQ(copy(), std::vector<std::string>{});
  EXPECT_EQ(read_file_bytes(m4a_), before);
}

TEST_F(M4aTags, FailuresPrintOneLineAndLeaveTheM4aAsItWas) {
  prepare([](TagLib::ID3v2::Tag& tag) { add_text(tag, "TIT2", {"Title"}); });
  const std::string missing = scratch_.file("gone.wav");
  const std::string not_mp4 = scratch_.file("not.m4a");
  write_file_bytes(not_mp4, picture_bytes("gif", 3000));
  const std::string not_mp4_bytes = read_file_bytes(not_mp4);

  CapturedConsole console;
  copy_metadata_wav_to_m4a(missing, m4a_);
  copy_metadata_wav_to_m4a(wav_, not_mp4);
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{
                "          Metadata copy error: No such file or directory: '" + missing + "'",
                "          Metadata copy error: not an MP4 file: '" + not_mp4 + "'"}));
  EXPECT_EQ(read_mp4_items(m4a_).texts.at("©nam"), "Encoded title");
  EXPECT_EQ(read_file_bytes(not_mp4), not_mp4_bytes);
}

TEST_F(M4aTags, EngineMethodWritesTheItems) {
  prepare([](TagLib::ID3v2::Tag& tag) { add_text(tag, "TALB", {"Night Songs"}); });
  const Corvala engine(false);
  engine.copy_metadata_wav_to_m4a(wav_, m4a_);
  EXPECT_EQ(read_mp4_items(m4a_).texts.at("©alb"), "Night Songs");
}

}  // namespace
}  // namespace corvala::testing
