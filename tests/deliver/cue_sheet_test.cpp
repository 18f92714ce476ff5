// The cue sheet and the disc's checks, on tracks with made-up lengths; every sheet is read back by
// cuetools and cdrdao from silent copies of those lengths where the readers are installed.
#include "deliver/cue_sheet.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>

#include "deliver/red_book.h"
#include "deliver_fixtures.h"
#include "disc_readers.h"

namespace corvala {
namespace {

using testing::ReaderRun;
using testing::run_reader;

// Lengths here are counted in CD frames, 75 to the second, so 5 * kSecond is 375.
constexpr std::int64_t kSecond = kCdFramesPerSecond;

// The length is in CD frames, not samples. With the default tags a track has neither title nor
// ISRC, which lets a case test its length alone.
CueTrack track(std::string file_name, std::int64_t cd_frames, TrackTags tags = {}) {
  return {std::move(file_name), cd_frames, std::move(tags)};
}

TrackTags titled(std::string title, std::string isrc = {}) {
  TrackTags tags;
  tags.title = std::move(title);
  tags.isrc = std::move(isrc);
  return tags;
}

// Joins the sheet's own warnings and then the disc checks, in that order, because the tests
// compare the whole list. The ISRC goes through cue_text first, so the disc check sees it with
// outer spaces and control characters already removed.
std::vector<std::string> all_warnings(const std::vector<CueTrack>& tracks) {
  std::vector<std::string> lines = make_cue_sheet(tracks).warnings;
  std::vector<DiscTrack> disc;
  for (const CueTrack& t : tracks)
    disc.push_back({t.file_name, t.cd_frames, cue_text(t.tags.isrc)});
  for (std::string& line : red_book_warnings(disc)) lines.push_back(std::move(line));
  return lines;
}

TEST(CueText, QuotesBackslashesAndLineBreaksCannotBreakAReader) {
  // Each pair is a raw tag and the text expected in the sheet. A run such as CR LF becomes one
  // space, blanks at either end go, and a byte that is not valid UTF-8 turns into U+FFFD instead
  // of being dropped. Text outside Latin-1 stays, since the sheet itself is UTF-8.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Say \"Hi\"", "Say 'Hi'"},
      {"AC\\DC\\", "AC/DC/"},  // a backslash before the closing quote would escape it
      {"Line one\r\nLine two", "Line one Line two"},
      {"tab\there\x7F", "tab here"},
      {"next\xC2\x85line\xE2\x80\xA8sep", "next line sep"},  // NEL, LINE SEPARATOR
      {"  Café Crème \n", "Café Crème"},
      {"夜の歌", "夜の歌"},
      {"broken \xFF byte", "broken \xEF\xBF\xBD byte"},
  };
  for (const auto& [tag, expected] : cases) EXPECT_EQ(cue_text(tag), expected) << tag;

  // ÿ is U+00FF, the last Latin-1 character, so this title sits right on the limit.
  EXPECT_TRUE(cd_text_can_carry("Café Crème ÿ"));
  EXPECT_FALSE(cd_text_can_carry("夜の歌"));
  EXPECT_FALSE(cd_text_can_carry("Œuvre"));  // Windows-1252, not Latin-1
  // A lone 0xFF would be ÿ in Latin-1, but the input is read as UTF-8, where that byte is invalid.
  EXPECT_FALSE(cd_text_can_carry("a\xFF"));
}

TEST(RedBookCodes, IsrcsAndBarcodes) {
  // Hyphens are dropped and lower case is raised before the check. The refused codes each break
  // one rule: a digit in the two leading letters, an underscore in the next three characters, a
  // letter among the last seven digits, or a length other than 12.
  const std::vector<std::pair<std::string, std::optional<std::string>>> isrcs = {
      {"USS1Z9900001", "USS1Z9900001"}, {"US-S1Z-99-00001", "USS1Z9900001"},
      {"gbaym0512345", "GBAYM0512345"}, {"USS1Z990001", std::nullopt},  // 11 characters
      {"U1S1Z9900001", std::nullopt},   {"USS_Z9900001", std::nullopt},
      {"USS1ZA900001", std::nullopt},   {"USS1Z99A0001", std::nullopt},
      {"USS1Z99000012", std::nullopt},  {"", std::nullopt},
  };
  for (const auto& [text, code] : isrcs) EXPECT_EQ(normalized_isrc(text), code) << text;

  // A 12-digit UPC-A gains a leading zero to fill the 13 digits of CATALOG. For 03600029145 the
  // check digit is 2: the digits in odd places sum to 14, times 3 is 42, plus 16 for the even
  // places is 58, and 2 more reaches 60. Ending in 3 is therefore refused, as are 11 or 14 digits
  // or a letter.
  const std::vector<std::pair<std::string, std::optional<std::string>>> barcodes = {
      {"036000291452", "0036000291452"},   // UPC-A
      {"4006381333931", "4006381333931"},  // EAN-13
      {"036000291453", std::nullopt},     {"4006381333932", std::nullopt},
      {"03600029145", std::nullopt},      {"40063813339310", std::nullopt},
      {"40063813339a1", std::nullopt},    {"", std::nullopt},
  };
  for (const auto& [text, code] : barcodes) EXPECT_EQ(catalog_number(text), code) << text;

  // Padding is counted in samples up to the next multiple of 588, the samples in one CD frame; a
  // length already on a multiple needs none. So 589 needs 1176 - 589 = 587, and 22050 needs 38 *
  // 588 - 22050 = 294.
  EXPECT_EQ(cd_frame_padding(0), 0);
  EXPECT_EQ(cd_frame_padding(588), 0);
  EXPECT_EQ(cd_frame_padding(589), 587);
  EXPECT_EQ(cd_frame_padding(22050), 294);
  // The last field counts frames from 0 to 74, so this is (79 * 60 + 57) * 75 + 74 = 359849
  // frames, one frame below 79:58:00.
  EXPECT_EQ(msf_text(kCdMaxFrames), "79:57:74");
  EXPECT_EQ(msf_text(150), "00:02:00");
}

// cdrdao refuses a FILE of one channel ("require 2 channels"), so a mono copy is named.
TEST(RedBookCodes, AMonoCopyIsNamed) {
  // The fourth field is the channel count. Both tracks are long enough and have no ISRC, so the
  // mono one gives the only warning.
  EXPECT_EQ(red_book_warnings({{"m.wav", 5 * kSecond, "", 1}, {"s.wav", 5 * kSecond, "", 2}}),
            (std::vector<std::string>{
                "  [WARNING] Red Book: track 1 (m.wav) has 1 channel(s), a CD track has 2"}));
}

TEST(CueSheet, DiscOrderAndName) {
  TrackTags third;
  third.track_number = "3/3";
  TrackTags first;
  first.track_number = "01";
  TrackTags also_third;
  also_third.track_number = "3";
  // The input order is wrong on purpose. "3/3" and "3" both count as 3 and "01" as 1, equal
  // numbers fall back to the file name (b before c, though c comes first here), and tracks without
  // a number go last, by name.
  std::vector<CueTrack> tracks = {track("z.wav", 300), track("c.wav", 300, third),
                                  track("b.wav", 300, also_third), track("y.wav", 300, first),
                                  track("a.wav", 300)};
  sort_disc_order(tracks);
  std::vector<std::string> names;
  for (const CueTrack& t : tracks) names.push_back(t.file_name);
  EXPECT_EQ(names, (std::vector<std::string>{"y.wav", "b.wav", "c.wav", "a.wav", "z.wav"}));

  EXPECT_EQ(cue_file_name(std::string("Night Songs")), "Night Songs.cue");
  EXPECT_EQ(cue_file_name(std::nullopt), "album.cue");
  // With ".cue" this would take 257 bytes, over the 255 that common file systems allow for a name.
  // Cutting to 251 would leave one byte of the three-byte character, so the character goes as a
  // whole and 254 bytes remain.
  const std::string long_name = std::string(250, 'a') + "夜";  // 253 bytes
  EXPECT_EQ(cue_file_name(long_name), std::string(250, 'a') + ".cue");
}

// The whole sheet of a tagged album, to the byte.
TEST(CueSheet, TaggedAlbum) {
  // The values set inside the lambda are the same on both tracks, so they can become disc entries;
  // only title, performer and ISRC vary.
  auto tags = [](std::string title, std::string performer, std::string isrc) {
    TrackTags t;
    t.title = std::move(title);
    t.performer = std::move(performer);
    t.album_artist = "The Band";
    t.songwriter = "Ann Writer";
    t.album = "Night Songs";
    t.genre = "Ambient";
    t.date = "2024";
    t.isrc = std::move(isrc);
    t.barcode = "036000291452";
    return t;
  };
  const std::vector<CueTrack> tracks = {
      track("01_unified_cd.wav", 300, tags("Dawn", "Ann", "USS1Z2400001")),
      track("02_unified_cd.wav", 300, tags("Café Crème", "Bob", "US-S1Z-24-00002"))};
  const CueSheet sheet = make_cue_sheet(tracks);
  // Disc entries must stand before the first FILE, because what follows a TRACK belongs to that
  // track. The disc PERFORMER comes from the album artist, not from Ann or Bob. Only track 1 has a
  // PREGAP, the two seconds before the first track, and the second ISRC has lost its hyphens. The
  // comparison also fixes the indents and the CRLF line ends.
  EXPECT_EQ(sheet.text,
            "REM GENRE \"Ambient\"\r\n"
            "REM DATE 2024\r\n"
            "CATALOG 0036000291452\r\n"
            "PERFORMER \"The Band\"\r\n"
            "TITLE \"Night Songs\"\r\n"
            "FILE \"01_unified_cd.wav\" WAVE\r\n"
            "  TRACK 01 AUDIO\r\n"
            "    TITLE \"Dawn\"\r\n"
            "    PERFORMER \"Ann\"\r\n"
            "    SONGWRITER \"Ann Writer\"\r\n"
            "    ISRC USS1Z2400001\r\n"
            "    PREGAP 00:02:00\r\n"
            "    INDEX 01 00:00:00\r\n"
            "FILE \"02_unified_cd.wav\" WAVE\r\n"
            "  TRACK 02 AUDIO\r\n"
            "    TITLE \"Café Crème\"\r\n"
            "    PERFORMER \"Bob\"\r\n"
            "    SONGWRITER \"Ann Writer\"\r\n"
            "    ISRC USS1Z2400002\r\n"
            "    INDEX 01 00:00:00\r\n");
  EXPECT_TRUE(sheet.warnings.empty());
}

// A tagger without an ISRC field keeps the code in a user frame: the sheet takes it where the tag
// has no TSRC, checked as any ISRC.
TEST(CueSheet, IsrcFromTsrcElseFromAUserFrame) {
  // Frames are written to the file in the order given here, so a case can put the user frame ahead
  // of TSRC.
  struct Case {
    std::vector<std::pair<std::string, std::string>> frames;
    std::string isrc;  // the sheet's, empty for none
    bool warned = false;
  };
  // The fourth case shows that TSRC wins even when the user frame comes first. The description
  // matches in either case of letters, another description such as CODE is ignored without a
  // warning, and a malformed code leaves the sheet without an ISRC but does warn.
  const std::vector<Case> cases = {
      {{{"TSRC", "US-S1Z-24-00002"}}, "USS1Z2400002"},
      {{{"TXXX:ISRC", "US-S1Z-24-00003"}}, "USS1Z2400003"},
      {{{"TXXX:isrc", " gbaym0512345 "}}, "GBAYM0512345"},
      {{{"TXXX:ISRC", "USS1Z2400003"}, {"TSRC", "USS1Z2400002"}}, "USS1Z2400002"},
      {{{"TXXX:ISRC", "USS1Z24"}}, "", true},
      {{{"TXXX:CODE", "USS1Z2400003"}}, ""},
  };
  const testing::ScratchFolder folder;
  for (const Case& c : cases) {
    const std::string path = folder.file("t_unified.wav");
    // The 0.1 s of audio only carries the tag. The track below claims 5 seconds, so no short-track
    // warning can disturb the count of warnings.
    testing::make_unified(path, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.1,
                          {std::nullopt, "Title", "Artist", false, c.frames});
    const std::vector<CueTrack> tracks = {
        track("t_unified_cd.wav", 5 * kSecond, read_track_tags(path))};
    const std::string text = make_cue_sheet(tracks).text;
    const std::string trace = c.frames.front().first + " " + c.frames.front().second;
    // Searching the whole sheet for the bare word works because no title, artist or file name used
    // here contains it.
    if (c.isrc.empty())
      EXPECT_EQ(text.find("ISRC"), std::string::npos) << trace << "\n" << text;
    else
      EXPECT_NE(text.find("    ISRC " + c.isrc + "\r\n"), std::string::npos) << trace << "\n"
                                                                             << text;
    const std::vector<std::string> warnings = all_warnings(tracks);
    EXPECT_EQ(warnings.size(), c.warned ? 1U : 0U) << trace;
  }
}

// Disc-wide entries come only from what the tracks share.
TEST(CueSheet, DiscEntriesFromWhatTheTracksShare) {
  TrackTags a;
  a.album = "One";
  a.performer = "Ann";
  a.genre = "Rock";
  a.barcode = "036000291452";
  // The second track starts as a copy, so performer stays shared while album, genre and barcode
  // each take a different path: two albums give no disc TITLE, an empty genre does not contradict
  // "Rock", and two barcodes drop CATALOG with a warning.
  TrackTags b = a;
  b.album = "Two";
  b.genre.clear();
  b.barcode = "4006381333931";
  const CueSheet sheet = make_cue_sheet({track("a.wav", 300, a), track("b.wav", 300, b)});
  // Neither track has a title, so a TITLE found anywhere could only be the disc's.
  EXPECT_EQ(sheet.text.find("TITLE"), std::string::npos) << sheet.text;
  // The match runs without a gap from genre to FILE, so it also proves that nothing else stands
  // between these entries.
  EXPECT_NE(sheet.text.find("REM GENRE \"Rock\"\r\nPERFORMER \"Ann\"\r\nFILE"), std::string::npos)
      << sheet.text;
  EXPECT_EQ(sheet.text.find("CATALOG"), std::string::npos) << sheet.text;
  EXPECT_EQ(sheet.warnings, (std::vector<std::string>{
                                "  [WARNING] The tracks carry different barcodes; the cue sheet "
                                "has no CATALOG"}));
}

// One disc with what each check must say about it. The warnings are compared in full, even when
// empty; an empty cueprint list skips the comparison of its output, and each cdrdao_says entry
// need only occur somewhere in the output.
struct DiscCase {
  std::string name;
  std::vector<CueTrack> tracks;
  std::vector<std::string> warnings;
  std::vector<std::string> cueprint;     // "%n|%t|%p|%i" per track, when given
  std::vector<std::string> cdrdao_says;  // in cdrdao's output
};

// Numbers start at 1 and are padded to three digits, so 100 tracks run from t001 to t100.
std::vector<CueTrack> tracks_of(std::size_t count, std::int64_t cd_frames) {
  std::vector<CueTrack> tracks;
  for (std::size_t i = 1; i <= count; ++i)
    tracks.push_back(track(fmt::format("t{:03}_unified_cd.wav", i), cd_frames));
  return tracks;
}

std::vector<DiscCase> disc_cases() {
  std::vector<DiscCase> cases;
  {
    // Only the second track has a barcode, which is enough for a CATALOG. Its length of 451 frames
    // is no whole number of seconds, so lost frames would show in the disc's total.
    TrackTags a = titled("Dawn", "USS1Z2400001");
    a.performer = "Ann";
    TrackTags b = titled("Dusk", "USS1Z2400002");
    b.performer = "Bob";
    b.barcode = "4006381333931";
    cases.push_back(
        {"isrcs_and_cd_text",
         {track("a.wav", 5 * kSecond, a), track("b.wav", 6 * kSecond + 1, b)},
         {},
         {"1|Dawn|Ann|USS1Z2400001", "2|Dusk|Bob|USS1Z2400002"},
         {"CATALOG NUMBER: 4006381333931", "ISRC US S1Z 24 00001", "ISRC US S1Z 24 00002"}});
  }
  // The warning concerns CD-Text alone: the title still goes into the sheet and cueprint reads it
  // back. Café fits Latin-1 and draws no warning.
  cases.push_back(
      {"japanese_title",
       {track("a.wav", 5 * kSecond, titled("夜の歌")), track("b.wav", 5 * kSecond, titled("Café"))},
       {"  [WARNING] CD-Text cannot carry the title of track 1 (a.wav) '夜の歌': it has characters "
        "outside Latin-1"},
       {"1|夜の歌||", "2|Café||"},
       {}});
  cases.push_back({"quote_and_line_break_in_a_title",
                   {track("a.wav", 5 * kSecond, titled("Say \"Hi\"\r\nAgain \\"))},
                   {},
                   {"1|Say 'Hi' Again /||"},
                   {}});
  // Track 3 matches track 1 only once its letters are raised. A duplicate is reported but stays on
  // both tracks, while the malformed code of track 2 is left out.
  cases.push_back({"invalid_and_duplicate_isrcs",
                   {track("a.wav", 5 * kSecond, titled("A", "USS1Z2400001")),
                    track("b.wav", 5 * kSecond, titled("B", "US-S1-24-1")),
                    track("c.wav", 5 * kSecond, titled("C", "uss1z2400001"))},
                   {"  [WARNING] Red Book: track 2 (b.wav) has the ISRC 'US-S1-24-1', not a valid "
                    "12-character code; it is left out of the cue sheet",
                    "  [WARNING] Red Book: the ISRC USS1Z2400001 stands on tracks 1, 3"},
                   {"1|A||USS1Z2400001", "2|B||", "3|C||USS1Z2400001"},
                   {}});
  {
    TrackTags bad_barcode;
    bad_barcode.barcode = "4006381333932";
    cases.push_back({"barcode_with_a_wrong_check_digit",
                     {track("a.wav", 5 * kSecond, bad_barcode)},
                     {"  [WARNING] The barcode '4006381333932' is no valid UPC or EAN; the cue "
                      "sheet has no CATALOG"},
                     {},
                     {}});
  }
  // Each track has exactly 300 frames, the shortest length allowed, and the disc lasts only 400
  // seconds, so the track count is the one thing to warn about.
  cases.push_back({"100_tracks",
                   tracks_of(100, 4 * kSecond),
                   {"  [WARNING] Red Book: 100 tracks, a CD holds at most 99"},
                   {},
                   {"TRACK 100 "}});
  // Track 2 has 225 frames, under the limit of 300; track 3 sits exactly on it and passes.
  cases.push_back(
      {"3_second_track",
       {track("a.wav", 5 * kSecond), track("b.wav", 3 * kSecond), track("c.wav", 4 * kSecond)},
       {"  [WARNING] Red Book: track 2 (b.wav) lasts 00:03:00, under the 4 s a track needs"},
       {},
       {"WARNING: Track 2: Length is shorter than 4 seconds."}});
  // The sum is 2 * 180000 + 1 = 360001 frames, shown as 80:00:01. Over the limit, the warning
  // replaces the note about 74 minutes.
  cases.push_back({"over_80_minutes",
                   {track("a.wav", 40 * 60 * kSecond), track("b.wav", 40 * 60 * kSecond + 1)},
                   {"  [WARNING] Red Book: 80:00:01 in all, over the 79:57:74 a CD holds"},
                   {},
                   {}});
  // The largest length that still fits gets a note instead of a warning.
  cases.push_back({"exactly_79_57_74",
                   {track("a.wav", kCdMaxFrames)},
                   {"  Note: 79:57:74 in all is over 74 minutes, where older players and "
                    "74-minute blanks stop"},
                   {},
                   {}});
  // Exactly 74 minutes is silent: the note starts above that length.
  cases.push_back({"74_minutes", {track("a.wav", 74 * 60 * kSecond)}, {}, {}, {}});
  return cases;
}

// The warnings are checked on every machine, the reading back only where the tools are found. Each
// disc gets its own scratch folder with one silent file per track, since the sheet names its files
// without a path.
TEST(CueSheet, DiscsAreReadBackAsWritten) {
  const bool readers = testing::disc_readers_available();
  for (const DiscCase& disc : disc_cases()) {
    SCOPED_TRACE(disc.name);
    EXPECT_EQ(all_warnings(disc.tracks), disc.warnings);
    if (!readers) continue;

    const testing::ScratchFolder folder;
    std::int64_t total = 0;
    for (const CueTrack& t : disc.tracks) {
      // The writer counts sample frames, so CD frames are multiplied by 588.
      testing::write_silent_cd_wav(folder.path() / path_from_utf8(t.file_name),
                                   t.cd_frames * kCdFrameSamples);
      total += t.cd_frames;
    }
    testing::write_file_bytes(folder.file("disc.cue"), make_cue_sheet(disc.tracks).text);

    // The disc format prints the number of tracks first, then one line follows per track; the
    // expected list is built in the same order.
    const ReaderRun print =
        run_reader({"cueprint", "-d", "%N\\n", "-t", "%n|%t|%p|%i\\n", "disc.cue"}, folder.path());
    EXPECT_EQ(print.exit_code, 0) << print.output;
    std::vector<std::string> lines = testing::split_lines(print.output);
    if (!disc.cueprint.empty()) {
      std::vector<std::string> expected = {std::to_string(disc.tracks.size())};
      expected.insert(expected.end(), disc.cueprint.begin(), disc.cueprint.end());
      EXPECT_EQ(lines, expected);
    }
    // Each track starts at the head of its own file: no break falls inside one. libcue stops at
    // the 99th track and says so.
    const ReaderRun breaks = run_reader({"cuebreakpoints", "disc.cue"}, folder.path());
    EXPECT_EQ(breaks.exit_code, 0) << breaks.output;
    EXPECT_EQ(breaks.output, disc.tracks.size() > kCdMaxTracks ? "too many tracks\n" : "");

    const ReaderRun toc = run_reader({"cdrdao", "show-toc", "disc.cue"}, folder.path());
    // An ASSERT leaves the test body, so a failure here also skips the discs after this one.
    ASSERT_EQ(toc.exit_code, 0) << toc.output;
    // cdrdao counts the two-second pregap in the disc's length. The first disc has 375 + 451
    // frames, and 150 more make 976, or 00:13:01.
    EXPECT_EQ(testing::last_track_end(toc.output), msf_text(total + 2 * kSecond)) << toc.output;
    for (const std::string& said : disc.cdrdao_says)
      EXPECT_NE(toc.output.find(said), std::string::npos) << said << "\n" << toc.output;
    // cdrdao's own rule for short tracks agrees with ours.
    const bool short_track =
        std::any_of(disc.tracks.begin(), disc.tracks.end(),
                    [](const CueTrack& t) { return t.cd_frames < kCdMinTrackFrames; });
    // Compared as two booleans, so the test fails both when cdrdao misses a short track and when
    // it reports one on a disc without any.
    EXPECT_EQ(toc.output.find("shorter than 4 seconds") != std::string::npos, short_track)
        << toc.output;
  }
}

}  // namespace
}  // namespace corvala
