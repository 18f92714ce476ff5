// Outputs appear whole or not at all, never through a link, and whatever the length of their name.
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/files.h"
#include "platform/output_file.h"
#include "support/fixtures.h"

namespace corvala {
namespace {

using testing::ScratchFolder;

// Sorted because directory_iterator promises no order, and the tests compare the result with a
// fixed list. Subfolders count as entries too but are not entered, so any temporary left beside
// the output shows up as an extra name.
std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(utf8_of(entry.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

// An intermediate file is only spared the flush to the disk: it is as whole under its name.
TEST(OutputFile, AppearsUnderItsNameOnlyWhenCommitted) {
  for (const Durability durability : {Durability::delivered, Durability::intermediate}) {
    SCOPED_TRACE(durability == Durability::delivered ? "delivered" : "intermediate");
    ScratchFolder folder;
    const std::string final_path = folder.file("take_unified.wav");
    {
      // The inner scope destroys the OutputFile before the folder is listed, so the checks below
      // see what remains after both commit and destructor.
      OutputFile output(final_path, durability);
      testing::write_file_bytes(output.path(), "whole");
      EXPECT_FALSE(fs::exists(path_from_utf8(final_path)));
      // The temporary has to share the folder of the final name: a rename can swap a file in as
      // one step only within one file system.
      EXPECT_EQ(path_from_utf8(output.path()).parent_path(), folder.path());
      output.commit();
    }
    EXPECT_EQ(testing::read_file_bytes(final_path), "whole");
    EXPECT_EQ(entries_of(folder.path()), std::vector<std::string>{"take_unified.wav"});

    // A writer that fails half way: the temporary goes, an older complete file stays as it was.
    try {
      // Leaving by exception skips commit(), so the cleanup falls to the destructor during
      // unwinding. The final name still holds "whole" from the commit above, and "ha" there would
      // mean that the failed write had reached it.
      OutputFile output(final_path, durability);
      testing::write_file_bytes(output.path(), "ha");
      throw std::runtime_error("disk full");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(testing::read_file_bytes(final_path), "whole");
    EXPECT_EQ(entries_of(folder.path()), std::vector<std::string>{"take_unified.wav"});
  }
}

TEST(OutputFile, ReplacesALinkAtItsNameInsteadOfWritingThroughIt) {
  ScratchFolder folder;
  const std::string master = folder.file("master.wav");
  testing::write_file_bytes(master, "the only copy");
  const std::string final_path = folder.file("master_unified.wav");
  std::error_code no_links;
  // The error_code overload reports a refusal in no_links instead of throwing, which lets the test
  // skip rather than fail.
  fs::create_symlink(path_from_utf8(master), path_from_utf8(final_path), no_links);
  if (no_links)
    GTEST_SKIP() << "Windows lets only administrators and developer mode make symbolic links ("
                 << no_links.message() << ")";
  {
    OutputFile output(final_path);
    testing::write_file_bytes(output.path(), "new");
    output.commit();
  }
  EXPECT_EQ(testing::read_file_bytes(master), "the only copy");
  // is_symlink looks at the entry itself and does not follow it, so this proves the link is gone.
  // Reading the contents alone could not tell a new file from a link to one.
  EXPECT_FALSE(fs::is_symlink(path_from_utf8(final_path)));
  EXPECT_EQ(testing::read_file_bytes(final_path), "new");
}

TEST(OutputFile, TheTemporaryNameIsShortWhateverTheFinalName) {
  ScratchFolder folder;
  // 81 three-byte characters and ".m4a": 247 bytes, a name that fits the 255-byte limit.
  std::string name;
  for (int i = 0; i < 81; ++i) name += "夜";
  name += ".m4a";
  ASSERT_EQ(name.size(), 247u);
  OutputFile output(folder.file(name));
  // Names of the form used in the next test take 9 + 16 + 5 = 30 bytes. Appending those 30 to the
  // final name instead would give 277 bytes, over the limit.
  EXPECT_LE(base_name(output.path()).size(), 32u);
  testing::write_file_bytes(output.path(), "x");
  output.commit();
  EXPECT_TRUE(fs::is_regular_file(path_from_utf8(folder.file(name))));
}

// What a killed run left goes; names that only look alike, and folders, stay.
TEST(OutputFile, AbandonedTemporariesAreRemovedAndNothingElse) {
  ScratchFolder folder;
  // The form to be removed: the prefix, sixteen hex digits in either letter case, then ".part" at
  // the very end.
  const std::vector<std::string> abandoned{".corvala_0123456789abcdef.part",
                                           ".corvala_FEDCBA9876543210.part"};
  // Each of these breaks the form somewhere: a "g" among the digits, too few digits, something
  // after ".part", or a missing prefix or leading dot.
  const std::vector<std::string> kept{".corvala_0123456789abcdeg.part", ".corvala_0123.part",
                                      ".corvala_0123456789abcdef.part.wav", "song.part",
                                      "corvala_0123456789abcdef.part", ".corvala.lock"};
  for (const auto& name : abandoned) testing::write_file_bytes(folder.file(name), "x");
  for (const auto& name : kept) testing::write_file_bytes(folder.file(name), "x");
  // This name fits the form, so only being a folder can spare it.
  fs::create_directory(path_from_utf8(folder.file(".corvala_00000000000000aa.part")));

  EXPECT_EQ(remove_abandoned_temporaries(folder.path()), abandoned.size());
  for (const auto& name : abandoned) EXPECT_FALSE(fs::exists(path_from_utf8(folder.file(name))));
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(path_from_utf8(folder.file(name)))) << name;
  EXPECT_TRUE(fs::is_directory(path_from_utf8(folder.file(".corvala_00000000000000aa.part"))));
  // A folder that does not exist counts as nothing removed, not as an error.
  EXPECT_EQ(remove_abandoned_temporaries(folder.path() / "not there"), 0u);
}

TEST(SameDirectoryEntry, OneFolderReachedTwoWaysIsOneFolder) {
  ScratchFolder folder;
  fs::create_directory(folder.path() / "real");
  testing::write_file_bytes(folder.file("real/x.wav"), "x");
  testing::write_file_bytes(folder.file("real/y.wav"), "y");
  // Windows lets only administrators and developer mode make links: there the cases without
  // them still run.
  std::error_code no_links;
  fs::create_directory_symlink(folder.path() / "real", folder.path() / "alias", no_links);
  // Runs only if the folder link worked. This overload throws, so a refusal here fails the test
  // instead of skipping rows.
  if (!no_links) fs::create_symlink(folder.path() / "real/x.wav", folder.path() / "real/link.wav");
  struct Case {
    std::string a, b;
    bool same;
    bool needs_links;
  } cases[] = {
      {"real/x.wav", "alias/x.wav", true, true},
      {"real/x.wav", "alias/X.WAV", true, true},  // letter case never counts
      {"real/x.wav", "real/X.WAV", true, false},
      {"real/x.wav", "real/../real/x.wav", true, false},
      {"real/x.wav", "real/new.wav", false, false},
      {"real/x.wav", "real/y.wav", false, false},
      {"real/link.wav", "real/x.wav", false, true},  // a link is an entry of its own
      {"real/x.wav", "missing/x.wav", false, false},
  };
  // Some rows name entries that do not exist, such as real/new.wav, and must still get an answer
  // without an exception. Where the file system is case-sensitive, real/X.WAV is missing too, yet
  // has to equal real/x.wav.
  for (const Case& c : cases) {
    if (c.needs_links && no_links) continue;
    EXPECT_EQ(same_directory_entry(folder.path() / c.a, folder.path() / c.b), c.same)
        << c.a << " " << c.b;
  }
}

TEST(ListFolder, TakesFilesOnlyNotFoldersWithAMatchingName) {
  ScratchFolder folder;
  testing::write_file_bytes(folder.file("a.wav"), "x");
  // Both folder names match "*.wav", so the entry's type alone keeps them out of the listing.
  fs::create_directory(folder.path() / "b.wav");
  fs::create_directory(folder.path() / "c_unified.wav");
  // The result holds paths that include the folder, not bare names.
  EXPECT_EQ(list_folder(utf8_of(folder.path()), "*.wav"), std::vector<std::string>{folder.file("a.wav")});
  EXPECT_TRUE(list_folder(utf8_of(folder.path()), "*_unified.wav").empty());
}

}  // namespace
}  // namespace corvala
