// STEP3 as a whole: banner, capability test, album folder, pool and closing lines, with the real
// ffmpeg and the real tag code, on generated unified files.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sndfile.h>
#include <taglib/mp4file.h>

#include "deliver/album_folders.h"
#include "deliver_fixtures.h"
#include "tags/m4a_tags.h"
#include "tags/wav_tags.h"

namespace corvala {
namespace {

using testing::CapturedConsole;
using testing::FakeFfmpeg;
using testing::ScratchFolder;
using testing::UnifiedTag;

// The title line in banner_and_test has the same 73 characters: 33 equals signs, the 7 of " STEP3
// ", and 33 more.
const std::string kRule(73, '=');

// Gives the six lines that open the step's output. The verdict sits on the same line as its
// question because the capability test prints just "OK" or "FAILED" after it. The tests below
// count on the length: what follows the banner starts at index 6.
std::vector<std::string> banner_and_test(const std::string& outcome) {
  return {"",    kRule, "================================= STEP3 =================================",
          kRule, "",    "Testing conversion capability... " + outcome};
}

// The size is read from the finished .m4a, since the encoder and the tags decide it and no fixed
// number would hold. One MB here is 1048576 bytes with one decimal, so 1572864 bytes give "1.5"
// and a file of a few kilobytes gives "0.0".
std::string size_text(const fs::path& m4a) {
  return fmt::format("{:.1f}", static_cast<double>(fs::file_size(m4a)) / 1048576.0);
}

// Searching backwards from position 0 leaves index 0 as the one place a match can start, so the
// rest of a long line is not searched.
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

class AlacStep : public ::testing::Test {
 protected:
  // One worker by default, so files are converted one after the other and the order of the result
  // lines can be predicted. The album reader and the tag copier are the real ones. A test that
  // changes settings_ has to do so before it calls this.
  AlacStepContext context(int pool_limit = 1) {
    return AlacStepContext{settings_, pool_limit, read_album_name, copy_metadata_wav_to_m4a, {}};
  }
  std::string unified(const std::string& name) { return utf8_of(output_ / path_from_utf8(name)); }

  // Has to stay above output_, whose initialiser asks it for its path: members are initialised in
  // the order they are declared.
  ScratchFolder scratch_;
  fs::path output_ = scratch_.path() / "output_unified";
  EngineSettings settings_;
  // The output folder is the one entry made in the scratch folder, so a test can list the scratch
  // folder afterwards to find anything that landed outside the output.
  void SetUp() override { fs::create_directory(output_); }
};

TEST_F(AlacStep, OneAlbumGoesIntoItsOwnFolder) {
  // Name, sample rate, subtype, and whether the tag holds a cover. The differing rates and depths
  // also give the files different sizes, which decides the order of conversion.
  const std::vector<std::tuple<std::string, int, int, bool>> files = {
      {"a_unified.wav", 44100, SF_FORMAT_PCM_16, true},
      {"夜の歌_unified.wav", 96000, SF_FORMAT_PCM_24, false},
      {"c_unified.wav", 48000, SF_FORMAT_PCM_24, false},
  };
  std::vector<SaveResult> records;
  for (const auto& [name, rate, subtype, cover] : files) {
    testing::make_unified(unified(name), rate, SF_FORMAT_WAV | subtype, 1.0,
                          UnifiedTag{"Night Songs", name, "Artist", cover});
    records.push_back(testing::saved_record(unified(name)));
  }
  // A file whose saving failed has an error and no saved file. Placed second among the records, it
  // must neither stop the files after it nor count as a failed conversion: the result below is 3
  // converted and 0 failed, not 3 and 1.
  SaveResult failed;
  failed.file_name = "x_trimmed.wav";
  failed.error = "disk full";
  records.insert(records.begin() + 1, failed);

  CapturedConsole console;
  EXPECT_EQ(run_alac_step(records, utf8_of(output_), context()), std::make_pair(3, 0));

  const fs::path album = output_ / "Night Songs";
  std::vector<std::string> expected = banner_and_test("OK");
  expected.insert(expected.end(),
                  {"Converting to ALAC... (Parallel: 1 threads)", "Album folder: Night Songs", ""});
  // The one worker takes the largest file first.
  std::vector<std::string> largest_first;
  for (const auto& [name, rate, subtype, cover] : files) largest_first.push_back(name);
  // Sizes are taken from disk after the run, which also requires that the step left the WAV files
  // in place. For one second, each channel takes 96000 x 3 = 288000 bytes in the second file,
  // 144000 in the third and 88200 in the first, so the expected order is second, third, first.
  std::stable_sort(largest_first.begin(), largest_first.end(), [&](const auto& x, const auto& y) {
    return fs::file_size(path_from_utf8(unified(x))) > fs::file_size(path_from_utf8(unified(y)));
  });
  for (const std::string& name : largest_first) {
    const std::string m4a = m4a_name_for(name);
    expected.push_back(fmt::format("  Converting: {} -> {} ({}MB) [OK]", name, m4a,
                                   size_text(album / path_from_utf8(m4a))));
  }
  expected.insert(expected.end(),
                  {"", "Successfully converted 3 files with metadata preservation"});
  EXPECT_EQ(console.lines(), expected);

  EXPECT_EQ(testing::folder_entries(scratch_.path()), std::vector<std::string>{"output_unified"});
  for (const auto& [name, rate, subtype, cover] : files) {
    const fs::path m4a = album / path_from_utf8(m4a_name_for(name));
    const auto stream = testing::probe_audio(utf8_of(m4a));
    EXPECT_EQ(stream.codec_name, "alac") << name;
    EXPECT_EQ(stream.sample_rate, rate) << name;
    EXPECT_EQ(stream.bits_per_raw_sample, subtype == SF_FORMAT_PCM_16 ? 16 : 24) << name;
    TagLib::MP4::File tags(m4a.c_str());
    ASSERT_TRUE(tags.isValid()) << name;
    EXPECT_EQ(tags.tag()->album().to8Bit(true), "Night Songs") << name;
    // The cover has to arrive where the source had one and must not appear in the two files that
    // had none.
    EXPECT_EQ(tags.tag()->contains("covr"), cover) << name;
  }
}

TEST_F(AlacStep, BadFilesFailAloneAndNothingLandsOutsideTheOutputFolder) {
  for (const std::string name :
       {"good (take 1)_unified.wav", "slow_unified.wav", "gone_unified.wav"})
    testing::make_unified(unified(name), 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.5,
                          UnifiedTag{"Night Songs"});
  // Made and then removed, so its record still names a saved path with no file behind it.
  fs::remove(path_from_utf8(unified("gone_unified.wav")));
  testing::write_file_bytes(unified("broken_unified.wav"), std::string(4096, 'x'));
  std::vector<SaveResult> records;
  // The good and the slow file are made with the same arguments, so size does not separate them
  // and the order of the records does: good comes before slow in the results. The 4096 bytes of
  // the broken file are fewer than half a second of 16-bit sound at 44100 Hz, which puts it after
  // both.
  for (const std::string name :
       {"good (take 1)_unified.wav", "gone_unified.wav", "slow_unified.wav", "broken_unified.wav"})
    records.push_back(testing::saved_record(unified(name)));

  // FFmpeg hangs on one file only; the others are encoded for real.
  const FakeFfmpeg fake("on-input slow sleep 30\non-input slow exit 1\nrun-real");
  // Far below the fake's 30 s of sleep, yet it also limits the real encode of the good file, so it
  // cannot be made arbitrarily small. The value shows up in the expected message as "3 s".
  settings_.alac_timeout = 3.0;
  // The parentheses in "good (take 1)" make the step encode from a private copy. Redirecting the
  // temporary folder lets the test see whether that copy and the capability test's files are gone
  // afterwards.
  ScratchFolder temporary;
  CapturedConsole console;
  {
    const testing::TemporaryFolderOverride override(temporary.path());
    EXPECT_EQ(run_alac_step(records, utf8_of(output_), context()), std::make_pair(1, 3));
  }
  EXPECT_TRUE(testing::folder_entries(temporary.path()).empty());  // no test file, no copy

  // The deleted file's album cannot be read: whether the tag reader says so is its own affair.
  std::vector<std::string> lines;
  for (const std::string& line : console.lines())
    if (!starts_with(line, "    Warning: Failed to read album metadata from gone_unified.wav: "))
      lines.push_back(line);
  const auto tail = [&](std::size_t from_end) { return lines.at(lines.size() - from_end); };
  // 6 lines of banner and test, 3 up to the blank line after the album folder, 4 results, 2
  // exceptions, and 3 closing lines make 18. The fixed indexes below depend on this sum, hence the
  // assertion before them.
  ASSERT_EQ(lines.size(), 18U) << console.text();
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6), banner_and_test("OK"));
  EXPECT_EQ(lines[6], "Converting to ALAC... (Parallel: 1 threads)");
  // The files that can be read are tagged "Night Songs", but with two of the four unreadable the
  // expected folder is the fallback name.
  EXPECT_EQ(lines[7], "Album folder: alac");
  // A worker prints a file's own lines while the main thread may still be printing the result
  // line of the file before, so only each kind keeps its order.
  std::vector<std::string> results;
  std::vector<std::string> exceptions;
  // Indexes 9 to 14 are the six lines printed during conversion: four results and two exceptions,
  // sorted here by kind.
  for (std::size_t i = 9; i < 15; ++i) {
    if (starts_with(lines[i], "  Converting: ")) results.push_back(lines[i]);
    if (starts_with(lines[i], "      [ALAC EXCEPTION] ")) exceptions.push_back(lines[i]);
  }
  EXPECT_EQ(
      results,
      (std::vector<std::string>{
          fmt::format("  Converting: good (take 1)_unified.wav -> good (take 1).m4a ({}MB) [OK]",
                      size_text(output_ / "alac" / "good (take 1).m4a")),
          "  Converting: slow_unified.wav -> slow.m4a [FAILED] - FFmpeg did not finish within 3 s",
          // The largest files start first; a file that is gone has no size and comes last.
          // libsndfile's own words for a file it cannot read.
          "  Converting: broken_unified.wav -> broken.m4a [FAILED] - Not a readable WAV file: its first "
          "bytes are no sound file header",
          "  Converting: gone_unified.wav -> gone.m4a [FAILED]"}));
  EXPECT_EQ(exceptions.size(), 2U);  // the timeout and the file libsndfile cannot read
  EXPECT_EQ(tail(3), "");
  EXPECT_EQ(tail(2), "Successfully converted 1 files with metadata preservation");
  EXPECT_EQ(tail(1), "[ALAC] Failed conversions: 3 files");

  EXPECT_EQ(testing::folder_entries(scratch_.path()), std::vector<std::string>{"output_unified"});
  // The three failures leave nothing behind in the album folder, not even a partial file.
  EXPECT_EQ(testing::folder_entries(output_ / "alac"),
            std::vector<std::string>{"good (take 1).m4a"});
}

TEST_F(AlacStep, FailedCapabilityTestSkipsEverything) {
  testing::make_unified(unified("a_unified.wav"), 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.5,
                        UnifiedTag{"Night Songs"});
  SaveResult failed;
  failed.file_name = "b_trimmed.wav";
  const std::vector<SaveResult> records = {testing::saved_record(unified("a_unified.wav")), failed};
  const FakeFfmpeg fake("stderr Unknown encoder\\n\nexit 1");
  CapturedConsole console;
  // With the test failed, every record counts as failed, including the one that was never saved.
  // That differs from a normal run, where such a record is left out of both numbers.
  EXPECT_EQ(run_alac_step(records, utf8_of(output_), context()), std::make_pair(0, 2));
  std::vector<std::string> expected = banner_and_test("FAILED");
  expected.insert(expected.end(),
                  {"[ALAC TEST] Error: Unknown encoder",
                   "[ALAC] Warning: ALAC conversion test failed. Skipping ALAC conversion."});
  EXPECT_EQ(console.lines(), expected);
  // The album folder is not created either when the capability test fails.
  EXPECT_EQ(testing::folder_entries(output_), std::vector<std::string>{"a_unified.wav"});
}

TEST_F(AlacStep, DotAlbumsAndBlockedFolders) {
  struct Case {
    std::string album;
    std::string folder;
  };
  // Taken literally, ".." would put the file beside the output folder and "." straight into it,
  // while blanks leave no name at all; these three fall back to "alac". A slash would make a
  // nested folder, so it becomes an underscore.
  for (const Case& c :
       {Case{"..", "alac"}, Case{".", "alac"}, Case{"   ", "alac"}, Case{"A/B", "A_B"}}) {
    ScratchFolder scratch;
    const fs::path output = scratch.path() / "output_unified";
    fs::create_directory(output);
    const std::string source = utf8_of(output / "a_unified.wav");
    testing::make_unified(source, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.3,
                          UnifiedTag{c.album});
    CapturedConsole console;
    // Called below run_alac_step, so there is no banner: index 0 is the "Converting to ALAC" line
    // and the album folder follows at index 1.
    EXPECT_EQ(convert_album_to_alac({testing::saved_record(source)}, utf8_of(output), context()),
              std::make_pair(1, 0))
        << c.album;
    EXPECT_EQ(console.lines().at(1), "Album folder: " + c.folder);
    EXPECT_TRUE(fs::exists(output / c.folder / "a.m4a")) << c.album;
    EXPECT_EQ(testing::folder_entries(scratch.path()), std::vector<std::string>{"output_unified"});
  }

  // A file where the album folder should be: one error line, nothing converted, nothing failed.
  const std::string source = unified("a_unified.wav");
  testing::make_unified(source, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.3,
                        UnifiedTag{"Night Songs"});
  // A plain file already holds the album's name, so a folder of that name cannot be created.
  testing::write_file_bytes(unified("Night Songs"), "in the way");
  CapturedConsole console;
  EXPECT_EQ(convert_album_to_alac({testing::saved_record(source)}, utf8_of(output_), context()),
            std::make_pair(0, 0));
  ASSERT_EQ(console.lines().size(), 1U);
  // The rest of the line is the system's own wording, which differs between platforms, so the
  // prefix alone is compared.
  EXPECT_TRUE(starts_with(console.lines()[0], "  Error creating folder Night Songs: "))
      << console.lines()[0];
}

}  // namespace
}  // namespace corvala
