// The naming, grouping and sizing rules of the delivery steps, as tables.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "deliver/alac.h"
#include "deliver/album_folders.h"
#include "deliver/cd_format.h"

namespace corvala {
namespace {

// The ending "_unified.wav" is removed wherever it occurs, with case respected, and ".m4a" is then
// added. A name without it keeps its ".wav", so "take.wav" becomes "take.wav.m4a".
TEST(DeliverRules, M4aNameDropsEveryUnifiedSuffix) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x_unified.wav", "x.m4a"},
      {"take.wav", "take.wav.m4a"},
      {"take 3_unified.wav", "take 3.m4a"},
      {"a_unified.wav_unified.wav", "a.m4a"},
      {"夜の歌 (live)_unified.wav", "夜の歌 (live).m4a"},
      {"x_UNIFIED.wav", "x_UNIFIED.wav.m4a"},
  };
  for (const auto& [source, target] : cases) EXPECT_EQ(m4a_name_for(source), target) << source;
}

// Each "_unified.wav" is replaced where it stands, so a doubled ending yields two
// "_unified_cd.wav"; a name without one comes back unchanged.
TEST(DeliverRules, CdNameReplacesEveryUnifiedSuffix) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"take 3_unified.wav", "take 3_unified_cd.wav"},
      {"a_unified.wav_unified.wav", "a_unified_cd.wav_unified_cd.wav"},
      {"plain.wav", "plain.wav"},
  };
  for (const auto& [unified, cd] : cases) EXPECT_EQ(cd_file_name(unified), cd) << unified;
}

// A unified name near the limit gives a CD name over it: the stem gives way at a character
// boundary (3-byte kana here), the ending stays, and a second copy of the same stem is numbered.
TEST(DeliverRules, CdNameFitsTheFileNameLimit) {
  std::string stem;
  while (stem.size() < 240) stem += "\u3042";  // 3 bytes each: 240 bytes
  const std::string unified = stem + "_unified.wav";  // 252 bytes: a valid name
  const std::string cd = cd_file_name(unified);
  EXPECT_LE(cd.size(), kMaxFileNameBytes);
  EXPECT_TRUE(cd.ends_with("_unified_cd.wav")) << cd;
  // What is left of the stem once the ending is taken off. Each kana is 3 bytes, so a length that
  // is not a multiple of 3 would mean a broken character.
  const std::string kept = cd.substr(0, cd.size() - std::string("_unified_cd.wav").size());
  EXPECT_EQ(kept.size() % 3, 0u) << "cut inside a character";
  EXPECT_TRUE(stem.starts_with(kept));

  const std::string second = cd_file_name(unified, 2);
  EXPECT_LE(second.size(), kMaxFileNameBytes);
  EXPECT_TRUE(second.ends_with("~2_unified_cd.wav")) << second;
  // A short name needs no cutting, which shows the number alone: it goes between the stem and the
  // ending.
  EXPECT_EQ(cd_file_name("a_unified.wav", 2), "a~2_unified_cd.wav");
}

// Surrounding white space, the full-width space included, is dropped and ASCII case ignored; what
// remains must be exactly "y" or "yes". Full-width letters, near misses such as "ye" and an empty
// answer all count as no.
TEST(DeliverRules, YesAnswers) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"y", true},     {"Y", true},       {" y ", true},
      {"\ty\r", true}, {"\u3000y", true},  // a full-width space from an East Asian input method
      {"yes", true},   {"YES", true},     {" Yes\r", true},  {"yEs", true},
      {"n", false},    {"No", false},     {"", false},       {"  ", false},
      {"y y", false},  {"ye", false},     {"yess", false},   {"yes!", false},
      {"ｙ", false},   {"ｙｅｓ", false},
  };
  for (const auto& [answer, yes] : cases) EXPECT_EQ(is_yes_answer(answer), yes) << answer;
}

// A plain name is needed as soon as one character is outside ASCII or is a round, square or curly
// bracket. Spaces, angle brackets and a leading hyphen do not call for one.
TEST(DeliverRules, PlainNameNeededForNonAsciiAndBrackets) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"take 3_unified.wav", false},
      {"café_unified.wav", true},
      {"夜_unified.wav", true},
      {"a(1).wav", true},
      {"a[1].wav", true},
      {"a{1}.wav", true},
      {"a<1>.wav", false},
      {"-rf.wav", false},
  };
  for (const auto& [name, needed] : cases) EXPECT_EQ(needs_plain_name(name), needed) << name;
}

TEST(DeliverRules, PlainCopyNameIsBoundedAndStable) {
  for (const std::string path : {"/a/b.wav", "/a/夜.wav", "", "C:\\x(1).wav"}) {
    const std::string name = plain_copy_name(path);
    ASSERT_EQ(name.rfind("temp_audio_", 0), 0U) << name;
    ASSERT_EQ(name.substr(name.size() - 4), ".wav");
    // The prefix has 11 bytes and ".wav" has 4, hence 15: "temp_audio_123.wav" is 18 bytes long
    // and leaves the 3 bytes "123".
    const std::string number = name.substr(11, name.size() - 15);
    ASSERT_FALSE(number.empty());
    // The number is written without padding, so a leading zero is allowed just for 0 itself.
    EXPECT_TRUE(number == "0" || number.front() != '0') << name;
    EXPECT_LT(std::stoul(number), 100000U);
    // The name depends on the path alone, so a second call for the same file gives the same name.
    EXPECT_EQ(plain_copy_name(path), name);
  }
}

// Each of the nine characters in the class becomes one underscore, so different tags can end up as
// one folder name, as "A/B" and "A:B" do. Spaces at either end are kept.
TEST(DeliverRules, AlbumNameCleaning) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Night Songs", "Night Songs"},
      {"Live at Home: Part 1/2?", "Live at Home_ Part 1_2_"},
      {R"(<>:"/\|?*)", "_________"},
      {"A/B", "A_B"},
      {"A:B", "A_B"},
      {"  spaced  ", "  spaced  "},
      {"夜の歌：第1集", "夜の歌：第1集"},  // the full-width colon is not in the class
      {"a.b", "a.b"},
  };
  for (const auto& [album, cleaned] : cases) EXPECT_EQ(clean_album_name(album), cleaned) << album;

  // Longer than a folder name can be: cut to 255 bytes, never inside a character.
  const std::string latin(300, 'a');
  EXPECT_EQ(clean_album_name(latin), std::string(255, 'a'));
  std::string japanese;  // three bytes a character: 85 fit, the 86th would cross the limit
  for (int i = 0; i < 100; ++i) japanese += "夜";
  const std::string cut = clean_album_name("x" + japanese);
  // The "x" and 84 characters take 1 + 84 * 3 = 253 bytes; one more character would end at byte
  // 256.
  EXPECT_EQ(cut, "x" + japanese.substr(0, 84 * 3));
  // Two ASCII bytes and 252 bytes of kanji make 254. The one byte left under the limit cannot hold
  // another character, so it stays unused.
  EXPECT_EQ(clean_album_name("ab" + japanese).size(), 254u);
}

// The path is "/out/" plus the name, which is the key the album lookups in the tests below rely
// on.
SaveResult saved(const std::string& name, bool success = true) {
  SaveResult record;
  record.file_name = name;
  record.output_path = "/out/" + name;
  record.success = success;
  return record;
}

std::vector<std::string> names_of(const std::vector<SaveResult>& records) {
  std::vector<std::string> names;
  for (const SaveResult& record : records) names.push_back(record.file_name);
  return names;
}

// The album names the folder just when all files agree on it after cleaning; otherwise the folder
// is "alac". A missing or empty tag, a name of dots alone, or one that cleans to "Unknown_Album"
// counts as no album.
TEST(DeliverRules, AlbumFolderChoice) {
  using Albums = std::vector<std::optional<std::string>>;
  struct Case {
    Albums albums;  // one per file a.wav, b.wav, c.wav ...
    std::string folder;
    // Files of one album are brought together and otherwise keep their order, so X, Y, X gives a,
    // c, b. Files without a usable album go last, as "" before "X" gives b, a.
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      {{"Night Songs", "Night Songs"}, "Night Songs", {"a", "b"}},
      {{"Live at Home: Part 1/2?"}, "Live at Home_ Part 1_2_", {"a"}},
      {{"A/B", "A:B"}, "A_B", {"a", "b"}},
      {{"X", "Y", "X"}, "alac", {"a", "c", "b"}},
      {{"X", std::nullopt, "X"}, "alac", {"a", "c", "b"}},
      {{std::nullopt, std::nullopt}, "alac", {"a", "b"}},
      {{"Unknown_Album", "Unknown_Album"}, "alac", {"a", "b"}},
      {{"Unknown?Album"}, "alac", {"a"}},
      {{"", "X"}, "alac", {"b", "a"}},
      {{"."}, "alac", {"a"}},
      {{"..", ".."}, "alac", {"a", "b"}},
      {{"...", "X"}, "alac", {"b", "a"}},
      {{".hidden"}, ".hidden", {"a"}},
  };
  for (const Case& c : cases) {
    std::vector<SaveResult> records;
    std::map<std::string, std::optional<std::string>> albums;
    for (std::size_t i = 0; i < c.albums.size(); ++i) {
      // File i is named by one letter, so the third album belongs to "c" and is looked up as
      // "/out/c".
      const std::string name(1, static_cast<char>('a' + i));
      records.push_back(saved(name));
      albums["/out/" + name] = c.albums[i];
    }
    const AlbumFolderPlan plan =
        plan_album_folder(records, [&](const std::string& path) { return albums.at(path); });
    EXPECT_EQ(plan.folder_name, c.folder) << c.folder;
    EXPECT_EQ(names_of(plan.files), c.order) << c.folder;
  }
}

// The lookup notes every path it is asked for. The exact comparison shows one lookup per
// successful record, in record order, and none for the failed "b", which is also absent from the
// plan.
TEST(DeliverRules, FailedRecordsAreNeitherLookedUpNorPlaced) {
  const std::vector<SaveResult> records = {saved("a"), saved("b", false), saved("c")};
  std::vector<std::string> looked_up;
  const AlbumFolderPlan plan = plan_album_folder(records, [&](const std::string& path) {
    looked_up.push_back(path);
    return std::optional<std::string>("Night Songs");
  });
  EXPECT_EQ(looked_up, (std::vector<std::string>{"/out/a", "/out/c"}));
  EXPECT_EQ(plan.folder_name, "Night Songs");
  EXPECT_EQ(names_of(plan.files), (std::vector<std::string>{"a", "c"}));
}

// Both pools are bounded by the file count and the worker limit, but the ALAC pool also stops at
// 4. Six files with a limit of 8 therefore give 4 ALAC threads and 6 CD threads.
TEST(DeliverRules, PoolSizes) {
  struct Case {
    std::size_t files;
    int limit;
    int alac;
    int cd;
  };
  const std::vector<Case> cases = {
      {6, 3, 3, 3}, {2, 4, 2, 2}, {6, 4, 4, 4}, {6, 8, 4, 6}, {1, 8, 1, 1}, {10, 2, 2, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(alac_pool_size(c.files, c.limit), c.alac) << c.files << "/" << c.limit;
    EXPECT_EQ(cd_pool_size(c.files, c.limit), c.cd) << c.files << "/" << c.limit;
  }
}

}  // namespace
}  // namespace corvala
