/*
 * Checks, on real files, that copying a WAV file's ID3v2 tag into an .m4a file yields the MP4
 * items that readers look for. A test has prepare write a tagged WAV file and a pristine .m4a,
 * runs the copy between them, and reads the result back through read_mp4_items, TagLib or ffprobe.
 * The fixture's mapped chains these steps and expects a silent copy; tests that plant items first,
 * or that expect console lines, call the steps themselves. The FFmpeg encode is shared by the
 * suite and must stay unmodified, so tests write to their own copy of it.
 */
#include "tags/m4a_tags.h"

#include <gtest/gtest.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tpropertymap.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/corvala.h"
#include "tags/replay_gain.h"
#include "tags/tag_fixtures.h"

namespace corvala::testing {
namespace {

using Edit = std::function<void(TagLib::ID3v2::Tag&)>;
using TagLib::MP4::CoverArt;

// One .m4a file encoded by the real FFmpeg for the whole suite, from a WAV file titled
// "Encoded title"; every test works on a copy of it.
class M4aTags : public ::testing::Test {
 protected:
  // GoogleTest runs this once, before the suite's first test, so the tests share a single FFmpeg
  // encode.
  static void SetUpTestSuite() {
    suite_scratch_ = std::make_unique<ScratchFolder>();
    const std::string wav = suite_scratch_->file("encoded.wav");
    make_wav(wav);
    // FFmpeg carries this title into the .m4a, so finding "Encoded title" later shows that the
    // copy left the FFmpeg item alone, while a title written by a test shows that it was replaced.
    edit_tag(wav, [](TagLib::ID3v2::Tag& tag) { add_text(tag, "TIT2", {"Encoded title"}); });
    encoded_m4a_ = suite_scratch_->file("encoded.m4a");
    // -f ipod names the muxer outright instead of leaving it to the file extension, and -vn keeps
    // video streams out, so no cover comes from the encode itself.
    run_ffmpeg({"-i", wav, "-c:a", "alac", "-vn", "-f", "ipod", encoded_m4a_});
  }
  // Destroys the suite's folder object after the last test rather than at program exit, when the
  // order against other static objects is harder to rely on.
  static void TearDownTestSuite() { suite_scratch_.reset(); }

  // A WAV file with the tag `edit` writes (none when empty), and a fresh copy of the encoded file.
  void prepare(const Edit& edit) {
    // Both files are written anew, so a test that loops over cases does not carry frames or items
    // from one case into the next.
    make_wav(wav_);
    // A null Edit is an empty std::function, and calling one throws std::bad_function_call; the
    // check is what lets tests pass nullptr for a WAV file without a tag.
    if (edit) edit_tag(wav_, edit);
    write_file_bytes(m4a_, read_file_bytes(encoded_m4a_));
  }

  // Runs the copy and returns what it printed.
  std::vector<std::string> copy() {
    // The capture has to begin before the copy and still be alive when its lines are read.
    CapturedConsole console;
    copy_metadata_wav_to_m4a(wav_, m4a_);
    return console.lines();
  }

  // Returns the items the .m4a holds after the copy. A printed line fails the test but does not
  // stop it, so the items are still compared; a test that expects output has to use prepare and
  // copy instead.
  Mp4Items mapped(const Edit& edit) {
    prepare(edit);
    EXPECT_EQ(copy(), std::vector<std::string>{});
    return read_mp4_items(m4a_);
  }

  // Static because GoogleTest builds a new fixture object for each test, while the encoded file
  // has to outlast them all.
  static std::unique_ptr<ScratchFolder> suite_scratch_;
  static std::string encoded_m4a_;
  // Must stay declared before wav_ and m4a_: members are initialised in declaration order, and
  // both paths are made by calling this object.
  ScratchFolder scratch_;
  std::string wav_ = scratch_.file("take_unified.wav");
  std::string m4a_ = scratch_.file("take.m4a");
};

// The static members are not inline, so they need these definitions; the pointer stays empty until
// SetUpTestSuite fills it.
std::unique_ptr<ScratchFolder> M4aTags::suite_scratch_;
std::string M4aTags::encoded_m4a_;

// The frames a release's tag holds, each to the item that taggers use for it, read back by TagLib
// (its items, and its reader's own names for them) and by FFmpeg.
TEST_F(M4aTags, TagTableReachesTheItemsReadersLookFor) {
  const Mp4Items items = mapped([](TagLib::ID3v2::Tag& tag) {
    // Stored as UTF-16 in the frame and expected back as the same characters in UTF-8, so this row
    // also covers the change of encoding.
    add_text(tag, "TIT2", {"夜の歌"}, TagLib::String::UTF16);
    add_text(tag, "TALB", {"Night Songs"});
    add_text(tag, "TPE1", {"Performer"});
    add_text(tag, "TPE2", {"Album Artist"});
    add_text(tag, "TDRC", {"2024-05-01"});
    add_text(tag, "TCON", {"Ambient"});
    add_text(tag, "TRCK", {"3/12"});
    add_text(tag, "TPOS", {"1/2"});
    // The empty description makes this the plain comment, which lands in ©cmt without its padding;
    // the described one below becomes a freeform item named "liner".
    add_comment(tag, "", "eng", "  a comment  ");
    add_comment(tag, "liner", "eng", "Liner notes");
    add_comment(tag, "iTunNORM", "eng", " 00000A2B 00000A2B");  // the source's volume: dropped
    add_text(tag, "TIT1", {"Grouping"});
    add_text(tag, "TIT3", {"Subtitle"});
    add_text(tag, "TCOM", {"Composer"});
    add_text(tag, "TOPE", {"Original Artist"});
    add_text(tag, "TCOP", {"2024 Label"});
    // One frame can feed two items: the publisher is expected in both ©pub and LABEL, and the
    // recording code below in both ©src and ISRC.
    add_text(tag, "TPUB", {"Label"});
    add_text(tag, "TSRC", {"JPXX02400001"});
    add_text(tag, "TBPM", {"120"});
    add_lyrics(tag, "", "jpn", "一行目\n二行目");
    add_text(tag, "TKEY", {"F#m"});
    add_text(tag, "TSOP", {"Performer, The"});
    add_text(tag, "TSOA", {"Night Songs (sort)"});
    add_text(tag, "TSOT", {"Yoru no uta"});
    add_text(tag, "TSO2", {"Album Artist, The"});
    add_text(tag, "TSOC", {"Composer, The"});
    add_text(tag, "TCMP", {"1"});
    add_text(tag, "TMOO", {"Calm"});
    // The text map shows just the first value, "jpn"; the checks on the item's list and on
    // TagLib's properties prove that "eng" is kept too.
    add_text(tag, "TLAN", {"jpn", "eng"});
    add_text(tag, "TMED", {"Digital Media"});
    add_text(tag, "TSST", {"Side A"});
    add_text(tag, "TEXT", {"Lyricist"});
    add_text(tag, "TPE3", {"Conductor"});
    add_text(tag, "TPE4", {"Remixer"});
    // This value takes over ©too, where FFmpeg had put its own encoder name; TSSE goes to a
    // freeform item, so the two do not compete.
    add_text(tag, "TENC", {"Mastering Studio"});
    add_text(tag, "TSSE", {"Recorder 2.1"});
    add_text(tag, "TOAL", {"First Album"});
    add_text(tag, "TDOR", {"1999-03-01"});
    add_text(tag, "MVNM", {"Allegro"});
    // Split into two integer items, 2 for the movement number and 4 for the count, which is why it
    // is checked through TagLib's item map and not among the texts.
    add_text(tag, "MVIN", {"2/4"});
    add_url(tag, "WCOP", "https://creativecommons.org/licenses/by-sa/4.0/");
    add_url(tag, "WOAR", "https://artist.example/");
    add_user_url(tag, "Bandcamp", "https://artist.example/album");
    add_user_text(tag, "MusicBrainz Album Id", "8d2f6a5e-0a4c-4c52-9b59-5b0f8c0b6a1e");
    // The owner string decides: this one yields "MusicBrainz Track Id", whereas an identifier from
    // another owner yields no item, as the next test shows.
    add_file_id(tag, "http://musicbrainz.org", "5b11f4ce-a62d-471e-81fc-a69a8278c7da");
  });

  // A freeform item's full name is "----", its mean and its name, joined by colons.
  const std::string ff = "----:com.apple.iTunes:";
  const std::map<std::string, std::string> texts = {
      {"©nam", "夜の歌"},
      {"©alb", "Night Songs"},
      {"©ART", "Performer"},  // the performer stays
      {"aART", "Album Artist"},
      {"©day", "2024-05-01"},
      {"©gen", "Ambient"},
      {"©cmt", "a comment"},
      {"©grp", "Grouping"},
      {"©wrt", "Composer"},
      {"cprt", "2024 Label"},
      {"©pub", "Label"},
      {"©src", "JPXX02400001"},
      {"©lyr", "一行目\n二行目"},
      {"soar", "Performer, The"},
      {"soal", "Night Songs (sort)"},
      {"sonm", "Yoru no uta"},
      {"soaa", "Album Artist, The"},
      {"soco", "Composer, The"},
      {"©too", "Mastering Studio"},
      {"©mvn", "Allegro"},
      {ff + "ORIGINALARTIST", "Original Artist"},
      {ff + "SUBTITLE", "Subtitle"},
      {ff + "LABEL", "Label"},
      {ff + "ISRC", "JPXX02400001"},
      {ff + "initialkey", "F#m"},
      {ff + "MOOD", "Calm"},
      {ff + "LANGUAGE", "jpn"},
      {ff + "MEDIA", "Digital Media"},
      {ff + "DISCSUBTITLE", "Side A"},
      {ff + "LYRICIST", "Lyricist"},
      {ff + "CONDUCTOR", "Conductor"},
      {ff + "REMIXER", "Remixer"},
      {ff + "ENCODERSETTINGS", "Recorder 2.1"},
      {ff + "ORIGINALALBUM", "First Album"},
      {ff + "originaldate", "1999-03-01"},
      {ff + "LICENSE", "https://creativecommons.org/licenses/by-sa/4.0/"},
      {ff + "WEBSITE", "https://artist.example/"},
      {ff + "Bandcamp", "https://artist.example/album"},
      {ff + "liner", "Liner notes"},
      {ff + "MusicBrainz Album Id", "8d2f6a5e-0a4c-4c52-9b59-5b0f8c0b6a1e"},
      {ff + "MusicBrainz Track Id", "5b11f4ce-a62d-471e-81fc-a69a8278c7da"},
  };
  // The whole map is compared, so an extra text item fails as surely as a missing one; this also
  // proves that iTunNORM was dropped.
  EXPECT_EQ(items.texts, texts);
  EXPECT_EQ(items.pairs,
            (std::map<std::string, std::pair<int, int>>{{"trkn", {3, 12}}, {"disk", {1, 2}}}));
  EXPECT_EQ(items.tempo, 120);
  // The false skips reading the audio properties, which these checks don't use.
  const TagLib::MP4::File file(m4a_.c_str(), false);
  const TagLib::MP4::ItemMap& map = file.tag()->itemMap();
  EXPECT_TRUE(map["cpil"].toBool());
  // \251 is octal for 0xA9, the Latin-1 ©. TagLib reads a plain C string as Latin-1, so the UTF-8
  // spelling used in the text map would not match here.
  EXPECT_EQ(map["\251mvi"].toInt(), 2);
  EXPECT_EQ(map["\251mvc"].toInt(), 4);
  EXPECT_EQ(map[TagLib::String(ff + "LANGUAGE")].toStringList().size(), 2u);  // every value

  // TagLib's own reader names what it knows (not the key, the original artist or album, the
  // encoder settings, the web links or the liner notes: those only by their item names).
  std::map<std::string, std::string> properties;
  // The separator makes several values visible in one string: the two languages become "jpn |
  // eng". The true asks to8Bit for UTF-8.
  for (const auto& [key, values] : file.properties())
    properties[key.to8Bit(true)] = values.toString(" | ").to8Bit(true);
  const std::map<std::string, std::string> named = {
      {"ALBUMARTISTSORT", "Album Artist, The"},
      {"ARTIST", "Performer"},
      {"ARTISTSORT", "Performer, The"},
      {"COMPILATION", "1"},
      {"CONDUCTOR", "Conductor"},
      {"DISCSUBTITLE", "Side A"},
      {"ENCODEDBY", "Mastering Studio"},
      {"GROUPING", "Grouping"},
      {"ISRC", "JPXX02400001"},
      {"LABEL", "Label"},
      {"LANGUAGE", "jpn | eng"},
      {"LICENSE", "https://creativecommons.org/licenses/by-sa/4.0/"},
      {"LYRICIST", "Lyricist"},
      {"LYRICS", "一行目\n二行目"},
      {"MEDIA", "Digital Media"},
      {"MOOD", "Calm"},
      {"MOVEMENTCOUNT", "4"},
      {"MOVEMENTNAME", "Allegro"},
      {"MOVEMENTNUMBER", "2"},
      {"MUSICBRAINZ_ALBUMID", "8d2f6a5e-0a4c-4c52-9b59-5b0f8c0b6a1e"},
      {"MUSICBRAINZ_TRACKID", "5b11f4ce-a62d-471e-81fc-a69a8278c7da"},
      {"ORIGINALDATE", "1999-03-01"},
      {"REMIXER", "Remixer"},
      {"SUBTITLE", "Subtitle"},
      {"TITLESORT", "Yoru no uta"},
  };
  // Only the listed names are checked, and further properties may exist. A missing key is created
  // as an empty string by operator[], so it shows up as a mismatch with its name.
  for (const auto& [key, value] : named) EXPECT_EQ(properties[key], value) << key;

  // FFmpeg reads the © names as the single byte 0xA9, and freeform items by their names.
  auto probed = ffprobe_tags(m4a_);
  const std::map<std::string, std::string> expected = {
      {"title", "夜の歌"},
      {"album", "Night Songs"},
      {"artist", "Performer"},
      {"album_artist", "Album Artist"},
      {"date", "2024-05-01"},
      {"genre", "Ambient"},
      {"track", "3/12"},
      {"disc", "1/2"},
      {"comment", "a comment"},
      {"grouping", "Grouping"},
      {"composer", "Composer"},
      {"copyright", "2024 Label"},
      {"compilation", "1"},
      {"sort_artist", "Performer, The"},
      {"sort_name", "Yoru no uta"},
      {"encoder", "Mastering Studio"},
      {"ORIGINALARTIST", "Original Artist"},
      {"initialkey", "F#m"},
      {"ENCODERSETTINGS", "Recorder 2.1"},
      {"ORIGINALALBUM", "First Album"},
      {"WEBSITE", "https://artist.example/"},
      {"Bandcamp", "https://artist.example/album"},
      {"liner", "Liner notes"},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(probed[key], value) << key;
  // Uses count because operator[] would insert the very name whose absence is being checked.
  EXPECT_EQ(probed.count("iTunNORM"), 0u);
}

// Frames named by their writer go to the freeform items that taggers and players read (iTunes'
// mean, the frame's description as the name), every value of a text frame kept, one item a name;
// the recording code goes there as well.
TEST_F(M4aTags, NamedFramesBecomeFreeformItems) {
  prepare([](TagLib::ID3v2::Tag& tag) {
    add_text(tag, "TIT2", {"Title"});
    // The padding must be gone from both items made of this frame, ©src and the freeform ISRC.
    add_text(tag, "TSRC", {" JPXX02400001 "});
    add_user_text(tag, "LICENSE", "CC BY-SA 4.0");
    add_user_text(tag, "MusicBrainz Album Id", "8d2f6a5e-0a4c-4c52-9b59-5b0f8c0b6a1e");
    add_user_text(tag, "バーコード", "4988000000000");
    add_user_text(tag, "ISRC", "XXUSR2400001");       // the tag's own ISRC frame wins
    add_user_text(tag, "EMPTY", "   ");               // no text: no item
    add_user_text(tag, "", "no name");                // no name: no item
    add_user_text(tag, "a:b", "a colon");             // no form as an item name: no item
    add_comment(tag, "LICENSE", "eng", "a comment");  // the user text frame of that name wins
    add_comment(tag, "notes", "eng", "English notes");
    add_comment(tag, "notes", "jpn", "日本語のノート");  // the first comment of a name counts
    add_comment(tag, "iTunSMPB", "eng", " 00000000 00000840 000001C0");  // another file's gap
    add_user_url(tag, "", "https://label.example/");
    add_file_id(tag, "http://other.example", "not MusicBrainz");
    // Built by hand to give one described frame two values, A and B.
    auto artists = std::make_unique<TagLib::ID3v2::UserTextIdentificationFrame>(
        TagLib::String("ARTISTS"), TagLib::StringList(), TagLib::String::UTF8);
    TagLib::StringList names;
    names.append(TagLib::String("A"));
    names.append(TagLib::String("B"));
    // Setting a list replaces the values but keeps the description, so the frame is still named
    // ARTISTS.
    artists->setText(names);
    // The tag takes ownership of the frame, hence release: leaving it with the unique_ptr would
    // delete it twice.
    tag.addFrame(artists.release());
  });
  // Frames that yield no item, such as the blank one, the nameless one and "a:b", are skipped
  // without a message.
  EXPECT_EQ(copy(), std::vector<std::string>{});

  const std::string freeform = "----:com.apple.iTunes:";
  const Mp4Items items = read_mp4_items(m4a_);
  std::map<std::string, std::string> freeform_items;
  for (const auto& [name, text] : items.texts)
    if (name.starts_with(freeform)) freeform_items[name.substr(freeform.size())] = text;
  // Comparing the complete map proves the skipped frames absent. ARTISTS shows its first value
  // here, and the web link without a description is named URL.
  EXPECT_EQ(freeform_items, (std::map<std::string, std::string>{
                                {"ARTISTS", "A"},
                                {"ISRC", "JPXX02400001"},
                                {"LICENSE", "CC BY-SA 4.0"},
                                {"MusicBrainz Album Id", "8d2f6a5e-0a4c-4c52-9b59-5b0f8c0b6a1e"},
                                {"URL", "https://label.example/"},
                                {"notes", "English notes"},
                                {"バーコード", "4988000000000"},
                            }));
  EXPECT_EQ(items.texts.at("©src"), "JPXX02400001");  // the table's item stays
  TagLib::MP4::File file(m4a_.c_str(), false);
  // The text map hides all but the first value, so the item itself is asked whether both A and B
  // arrived.
  EXPECT_EQ(file.tag()
                ->item(TagLib::String(freeform + "ARTISTS", TagLib::String::UTF8))
                .toStringList()
                .size(),
            2u);

  // A second reader sees them under their names.
  auto probed = ffprobe_tags(m4a_);
  EXPECT_EQ(probed["LICENSE"], "CC BY-SA 4.0");
  EXPECT_EQ(probed["ISRC"], "JPXX02400001");
  EXPECT_EQ(probed["バーコード"], "4988000000000");
}

// ReplayGain's values reach the lower-case names that players matching names exactly read, from
// the user text frames alone, and no item of another letter case, which an .m4a file of an earlier
// encode may hold, is left beside them with another value.
TEST_F(M4aTags, ReplayGainGoesUnderLowerCaseNamesOnly) {
  const std::string freeform = "----:com.apple.iTunes:";
  prepare([](TagLib::ID3v2::Tag& tag) {
    add_user_text(tag, "REPLAYGAIN_TRACK_GAIN", "-4.52 dB");
    add_user_text(tag, "REPLAYGAIN_TRACK_PEAK", "0.944061");
    add_comment(tag, "REPLAYGAIN_ALBUM_GAIN", "eng", "+9.99 dB");  // no value of a player's
    add_user_url(tag, "replaygain_album_peak", "https://example.org/");
  });
  {
    // The block closes this TagLib file before the copy opens the same path.
    TagLib::MP4::File file(m4a_.c_str(), false);
    // Three kinds of leftover: an upper-case name whose value is now written in lower case, a
    // mixed-case name for which the tag has no usable value, and an exact lower-case name that
    // must be overwritten. The first two have to vanish.
    for (const char* stale :
         {"REPLAYGAIN_TRACK_GAIN", "Replaygain_Album_Gain", "replaygain_track_peak"})
      file.tag()->setItem(TagLib::String(freeform + stale), TagLib::StringList("+9.99 dB"));
    // Stops the test if the stale items were not stored, since the check below would then pass
    // without proving their removal.
    ASSERT_TRUE(file.save());
  }
  EXPECT_EQ(copy(), std::vector<std::string>{});

  std::map<std::string, std::string> replay_gain;
  // The loop binds to a member of the returned object, which keeps that temporary alive until the
  // loop ends.
  for (const auto& [name, text] : read_mp4_items(m4a_).texts)
    if (name.starts_with(freeform) && is_replay_gain_name(name.substr(freeform.size())))
      replay_gain[name.substr(freeform.size())] = text;
  // No album value may appear: the gain came from a comment and the peak from a web link, and the
  // stale mixed-case gain must be gone as well.
  EXPECT_EQ(replay_gain, (std::map<std::string, std::string>{
                             {"replaygain_track_gain", "-4.52 dB"},
                             {"replaygain_track_peak", "0.944061"}}));
}

// Rows that look at another frame: the performer is never replaced by the original artist; with
// iTunes' GRP1 the grouping is there and TIT1 holds the work; lyrics with a description stand in
// for lyrics without one; the ID3v2.3 original year stands in for the original date.
TEST_F(M4aTags, RowsThatDependOnAnotherFrame) {
  using Texts = std::vector<std::pair<std::string, std::string>>;
  using Items = std::map<std::string, std::optional<std::string>>;
  const std::string original = "----:com.apple.iTunes:ORIGINALARTIST";
  const std::string original_date = "----:com.apple.iTunes:originaldate";
  struct Case {
    std::string name;
    Texts texts;                                              // text frames: ID, value
    std::vector<std::pair<std::string, std::string>> lyrics;  // description, text
    Items items;  // what the items named here hold (nothing: no item)
  };
  // An empty {} as the expected value is an empty optional, the same as std::nullopt: the item
  // must be absent, not blank. With TOPE alone, "Artist B" fills ©ART and no ORIGINALARTIST is
  // written; a blank TPE1 counts as no performer.
  const std::vector<Case> cases = {
      {"performer and original artist",
       {{"TPE1", "Artist A"}, {"TOPE", "Artist B"}},
       {},
       {{"©ART", "Artist A"}, {original, "Artist B"}}},
      {"empty original artist",
       {{"TPE1", "Artist A"}, {"TOPE", "   "}},
       {},
       {{"©ART", "Artist A"}, {original, std::nullopt}}},
      {"original artist only", {{"TOPE", "Artist B"}}, {}, {{"©ART", "Artist B"}, {original, {}}}},
      {"blank performer", {{"TPE1", " "}, {"TOPE", "Artist B"}}, {}, {{"©ART", "Artist B"}}},
      {"performer only, padded", {{"TPE1", " Artist A "}}, {}, {{"©ART", "Artist A"}}},
      {"neither", {{"TALB", "Album"}}, {}, {{"©ART", {}}, {original, {}}}},
      {"TIT1 alone", {{"TIT1", "Group"}}, {}, {{"©grp", "Group"}, {"©wrk", {}}}},
      {"GRP1 and TIT1",
       {{"TIT1", "Work"}, {"GRP1", "Group"}},
       {},
       {{"©grp", "Group"}, {"©wrk", "Work"}}},
      {"described lyrics only", {}, {{"verse", "Words"}}, {{"©lyr", "Words"}}},
      {"lyrics without description first",
       {},
       {{"verse", "Other words"}, {"", "Words"}},
       {{"©lyr", "Words"}}},
      {"original year", {{"TORY", "1999"}}, {}, {{original_date, "1999"}}},
      {"original date and year",
       {{"TORY", "1998"}, {"TDOR", "1999-03-01"}},
       {},
       {{original_date, "1999-03-01"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Mp4Items items = mapped([&](TagLib::ID3v2::Tag& tag) {
      for (const auto& [id, value] : c.texts) add_text(tag, id, {value});
      for (const auto& [description, text] : c.lyrics) add_lyrics(tag, description, "eng", text);
    });
    // Items outside the case's list are not compared, so a case states only what its rule decides.
    for (const auto& [name, value] : c.items) {
      const auto found = items.texts.find(name);
      EXPECT_EQ(found == items.texts.end() ? std::nullopt : std::optional(found->second), value)
          << name;
    }
  }
}

// Both frames follow one rule: a number, then optionally a slash and a total. A missing or blank
// total becomes 0, so "7/" gives {7, 0}, and anything after a second slash is ignored, so "1/2/3"
// gives {1, 2}. An unreadable part drops the whole pair: "7/x" does not fall back to 7. 70000 is
// beyond 65535, the largest value a 16-bit field holds.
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
    // The list holds C strings, so each is turned into a std::string of its own for the lookup.
    for (const std::string item : {"trkn", "disk"}) {
      const auto found = items.pairs.find(item);
      EXPECT_EQ(found == items.pairs.end() ? std::nullopt : std::optional(found->second), c.pair)
          << item;
    }
    EXPECT_EQ(items.texts.at("©nam"), "Title");  // a skipped row disturbs nothing else
  }
}

// The text is read as a decimal number and its fraction dropped: "99.9" gives 99 and " 1.2e2 "
// gives 120. Negative, non-finite and hexadecimal texts give no item, nor does "1e999", which
// overflows a double.
TEST_F(M4aTags, TempoIsCutTowardZeroAndSkippedWhenUnreadable) {
  struct Case {
    std::string text;
    // Empty means no tempo item, which differs from 0: ".5" is readable and is stored as 0.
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

// The limit is strict, so 100 bytes are too few and 101 are enough. Smaller pictures are passed
// over and not taken as the end of the search: after the 80-byte icon, the PNG behind it is still
// chosen.
TEST_F(M4aTags, CoverIsTheFirstPictureOfMoreThan100Bytes) {
  struct Picture {
    std::string description, bytes;
  };
  struct Case {
    std::string name;
    std::vector<Picture> pictures;
    // The format is the label stored with the bytes. The GIF is expected under the JPEG label with
    // its bytes unchanged.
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
    // The list must hold exactly one picture, even where two are large enough, as with the
    // 101-byte JPEG followed by the PNG.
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
  // Checks just for presence, because the encoder text depends on the FFmpeg that runs.
  EXPECT_EQ(items.texts.count("©too"), 1u);
}

// Here the WAV file exists but holds GIF bytes, and that counts as having no tag to copy; a WAV
// file that is missing is an error and prints a line, as the next test shows.
TEST_F(M4aTags, WavTagLibCannotReadLeavesTheM4aUntouchedAndSilent) {
  prepare(nullptr);
  write_file_bytes(wav_, picture_bytes("gif", 4000));
  const std::string before = read_file_bytes(m4a_);
  EXPECT_EQ(copy(), std::vector<std::string>{});
  // Comparing bytes shows that the .m4a was not even saved again with the same items.
  EXPECT_EQ(read_file_bytes(m4a_), before);
}

TEST_F(M4aTags, FailuresPrintOneLineAndLeaveTheM4aAsItWas) {
  prepare([](TagLib::ID3v2::Tag& tag) { add_text(tag, "TIT2", {"Title"}); });
  // This path is never written, so the first copy fails on its source while its target is a good
  // .m4a.
  const std::string missing = scratch_.file("gone.wav");
  const std::string not_mp4 = scratch_.file("not.m4a");
  write_file_bytes(not_mp4, picture_bytes("gif", 3000));
  const std::string not_mp4_bytes = read_file_bytes(not_mp4);

  // One capture spans both copies, so the lines are also checked for their order and for there
  // being no others.
  CapturedConsole console;
  copy_metadata_wav_to_m4a(missing, m4a_);
  copy_metadata_wav_to_m4a(wav_, not_mp4);
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{
                "          Metadata copy error: No such file or directory: '" + missing + "'",
                "          Metadata copy error: not an MP4 file: '" + not_mp4 + "'"}));
  // The failed copy had no source to read, so the title is still the one from the encode.
  EXPECT_EQ(read_mp4_items(m4a_).texts.at("©nam"), "Encoded title");
  EXPECT_EQ(read_file_bytes(not_mp4), not_mp4_bytes);
}

// The other tests call the free function; this one goes through the Corvala method, on a const
// engine, and needs just one item to show that the copy took place.
TEST_F(M4aTags, EngineMethodWritesTheItems) {
  prepare([](TagLib::ID3v2::Tag& tag) { add_text(tag, "TALB", {"Night Songs"}); });
  const Corvala engine(false);
  engine.copy_metadata_wav_to_m4a(wav_, m4a_);
  EXPECT_EQ(read_mp4_items(m4a_).texts.at("©alb"), "Night Songs");
}

}  // namespace
}  // namespace corvala::testing
