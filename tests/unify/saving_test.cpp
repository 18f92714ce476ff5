/*
 * Checks the last step of unification: naming the output, writing the audio with offset and gain
 * applied, copying the tags, and reporting failures. The tests write small source files into a
 * scratch folder, save them through `save_single_file` or `save_final_results`, then read the
 * output back and compare samples, format, tags and console lines. An `OriginalFilenames` table
 * links each analysed file to its input's name and, by the path it was entered under, to the file
 * the tags come from. A failed save comes back as a record with an error text, and later files are
 * still saved.
 */
#include "unify/saving.h"
#include "platform/sound_file.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/wavfile.h>

#include <cmath>

namespace corvala::testing {
namespace {

// The name is the input's stem plus a fixed "_unified.wav", so an upper-case extension does not
// carry over. When two entries share the analysed name, the one inserted first wins.
TEST(UnifiedName, InputStemWithLowerCaseSuffix) {
  const struct {
    // A list of pairs keeps the order of insertion, which the case with two entries of the same
    // name depends on.
    std::vector<std::pair<std::string, std::string>> originals;
    std::string file_name;
    std::string expected;
  } cases[] = {
      {{{"/rec/trimmed/Song_trimmed.WAV", "Song.WAV"}}, "Song_trimmed.WAV", "Song_unified.wav"},
      {{{"/rec/trimmed/a.b_trimmed.wav", "a.b.wav"}}, "a.b_trimmed.wav", "a.b_unified.wav"},
      {{{"/rec/trimmed/take 3_trimmed.wav", "take 3.wav"}},
       "take 3_trimmed.wav",
       "take 3_unified.wav"},
      {{}, "x_trimmed.wav", "x_trimmed_unified.wav"},  // no entry: the analysed name itself
      {{{"/one/trimmed/k_trimmed.wav", "first.wav"}, {"/two/trimmed/k_trimmed.wav", "second.wav"}},
       "k_trimmed.wav",
       "first_unified.wav"},
      {{{"/rec/trimmed/.wav", ".wav"}},
       ".wav",
       ".wav_unified.wav"},  // a leading dot is no extension
  };
  for (const auto& c : cases) {
    OriginalFilenames originals;
    for (const auto& [key, value] : c.originals) originals.insert(key, value);
    EXPECT_EQ(unified_output_path(c.file_name, "/out", originals), join_path("/out", c.expected));
  }
}

// The offsets for DC removal stay at their default; a test that checks the subtraction sets them
// itself.
IterationResult result_for(const std::string& path, double gain_db) {
  IterationResult result;
  result.file_path = path;
  result.file_name = base_name(path);
  result.applied_gain = gain_db;
  return result;
}

class Saving : public ::testing::Test {
 protected:
  // Has to be declared before `out_dir`, whose initializer uses it: members are initialized in the
  // order of their declaration.
  ScratchFolder scratch;
  std::string out_dir = utf8_of(scratch.path() / "output_unified");
  // Saving does not create the output folder. The last test relies on that when it passes one that
  // does not exist.
  void SetUp() override { fs::create_directory(path_from_utf8(out_dir)); }
};

TEST_F(Saving, KeepsMajorFormatAndSubtypeAndAppliesTheGain) {
  // The tolerances follow the coarsest step on the way: two steps for 24 bits, and for 32 bits the
  // resolution of the floats that `read_samples` returns, which is coarser than the file's own
  // step.
  const struct {
    int major;
    int subtype;
    int saved_subtype;
    double tolerance;  // 16 bits: the noise and the rounding, a step and a half at most
  } cases[] = {{SF_FORMAT_WAV, SF_FORMAT_PCM_16, SF_FORMAT_PCM_16, 1.5 / 32768},
               {SF_FORMAT_WAV, SF_FORMAT_PCM_24, SF_FORMAT_PCM_24, 2.0 / 8388608},
               {SF_FORMAT_WAV, SF_FORMAT_FLOAT, SF_FORMAT_FLOAT, 1e-7},
               {SF_FORMAT_WAV, SF_FORMAT_PCM_32, SF_FORMAT_PCM_32, 1e-7},
               {SF_FORMAT_WAVEX, SF_FORMAT_PCM_24, SF_FORMAT_PCM_24, 2.0 / 8388608}};
  for (const auto& c : cases) {
    // The same names are used in every round, so from the second case on the save has to replace
    // an output that already exists.
    const std::string source = scratch.file("take 3_trimmed.wav");
    std::vector<float> samples;
    for (int i = 0; i < 30000; ++i) {
      // Both channels sit 0.1 above zero but differ in level and frequency, so swapped channels
      // would show in the comparison. The peaks stay within 0.4, far from clipping.
      samples.push_back(static_cast<float>(0.1 + 0.3 * std::sin(i * 0.05)));
      samples.push_back(static_cast<float>(0.1 - 0.2 * std::sin(i * 0.02)));
    }
    write_samples(source, 44100, 2, c.major | c.subtype, samples);
    OriginalFilenames originals;
    originals.insert(source, "take 3.wav");

    // The means are taken from the file as read back, since rounding to the subtype has already
    // changed the samples computed above.
    const std::vector<float> source_read = read_samples(source);
    double sums[2] = {0.0, 0.0};
    // Samples are interleaved, so even positions belong to the first channel and odd ones to the
    // second.
    for (std::size_t i = 0; i < source_read.size(); ++i) sums[i % 2] += source_read[i];
    const double frames = static_cast<double>(source_read.size() / 2);
    const double means[2] = {sums[0] / frames, sums[1] / frames};
    IterationResult result = result_for(source, -3.0);
    result.dc_removal.offsets = {means[0], means[1]};

    CapturedConsole console;
    const SaveResult saved = save_single_file(result, out_dir, originals);
    ASSERT_TRUE(saved.success) << saved.error;
    EXPECT_EQ(saved.file_name, "take 3_trimmed.wav");
    EXPECT_EQ(saved.output_filename, "take 3_unified.wav");
    EXPECT_EQ(saved.output_path, join_path(out_dir, "take 3_unified.wav"));
    EXPECT_TRUE(saved.error.empty());
    const std::vector<std::string> lines = console.lines();
    ASSERT_FALSE(lines.empty());
    // Either outcome is accepted here, as the tags do not decide whether the save succeeds.
    EXPECT_TRUE(lines.back() == "    [OK] Metadata copied successfully" ||
                lines.back() == "    [FAILED] Metadata copy failed")
        << lines.back();

    const SoundInfo info = read_sound_info(saved.output_path);
    EXPECT_EQ(info.major(), c.major);
    EXPECT_EQ(info.subtype(), c.saved_subtype);
    EXPECT_EQ(info.sample_rate_hz, 44100);
    const double gain = std::pow(10.0, -3.0 / 20.0);
    const std::vector<float> unified = read_samples(saved.output_path);
    ASSERT_EQ(unified.size(), source_read.size());
    // The offset comes off before the gain. Done the other way round, 0.1 would become 0.1 * 0.708
    // - 0.1, leaving about -0.029 in every sample. The fatal check stops at the first wrong sample
    // instead of printing up to 60000 failures.
    for (std::size_t i = 0; i < unified.size(); ++i)
      ASSERT_NEAR(unified[i], (source_read[i] - means[i % 2]) * gain, c.tolerance)
          << c.subtype << " " << i;
  }
}

TEST_F(Saving, TagsOfTheAnalysedFileTravel) {
  const std::string source = scratch.file("Song_trimmed.WAV");
  write_wav(source, 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {{0.5, 0.2}});
  {
    // The block closes the tagged file before saving opens it again.
    TagLib::RIFF::WAV::File file(path_from_utf8(source).c_str());
    file.ID3v2Tag()->setTitle("Night Songs");
    ASSERT_TRUE(file.save());
  }
  OriginalFilenames originals;
  originals.insert(source, "Song.WAV");
  CapturedConsole console;
  const SaveResult saved = save_single_file(result_for(source, 1.0), out_dir, originals);
  ASSERT_TRUE(saved.success) << saved.error;
  EXPECT_EQ(saved.output_filename, "Song_unified.wav");
  EXPECT_EQ(console.lines().back(), "    [OK] Metadata copied successfully");
  TagLib::RIFF::WAV::File unified(path_from_utf8(saved.output_path).c_str());
  // `ID3v2Tag()` returns an object even for a file without such a tag, so the presence of the tag
  // is asked for separately.
  ASSERT_TRUE(unified.hasID3v2Tag());
  EXPECT_EQ(unified.ID3v2Tag()->title().to8Bit(true), "Night Songs");
}

// The audio is read from the result's own path, the tags from the path in the table. Here only the
// second is missing, so the samples are saved and a single warning is printed.
TEST_F(Saving, MissingTagSourceOnlyWarns) {
  const std::string source = scratch.file("x_trimmed.wav");
  write_wav(source, 44100, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT, {{0.2, 0.1}});
  OriginalFilenames originals;  // the entry names a file of that name elsewhere, long gone
  originals.insert(utf8_of(scratch.path() / "elsewhere" / "x_trimmed.wav"), "x.wav");
  CapturedConsole console;
  const SaveResult saved = save_single_file(result_for(source, 0.0), out_dir, originals);
  EXPECT_TRUE(saved.success);
  EXPECT_EQ(saved.output_filename, "x_unified.wav");
  EXPECT_EQ(console.lines(), std::vector<std::string>{
                                 "    Warning: Source file for metadata not found: x_trimmed.wav"});
}

TEST_F(Saving, FailuresAreRecordsAndLeaveNoFileBehind) {
  const std::string good = scratch.file("good_trimmed.wav");
  const std::string gone = scratch.file("gone_trimmed.wav");
  const std::string broken = scratch.file("broken_trimmed.wav");
  write_wav(good, 44100, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT, {{0.2, 0.1}});
  // Sixteen bytes that end inside the header: the file exists, so it gets past the check that
  // stops the missing one, and fails when its audio is opened.
  write_file_bytes(broken, "RIFF....WAVEfmt ");
  OriginalFilenames originals;
  CapturedConsole console;
  // The good file stands between two that fail, which shows that a failure stops nothing and that
  // the records keep the order of the input. One thread makes the order of the console lines
  // predictable.
  const std::vector<SaveResult> saved =
      save_final_results({result_for(gone, 1.0), result_for(good, 1.0), result_for(broken, 1.0)},
                         out_dir, originals, 1);

  ASSERT_EQ(saved.size(), 3u);
  EXPECT_FALSE(saved[0].success);
  EXPECT_EQ(saved[0].file_name, "gone_trimmed.wav");
  EXPECT_EQ(saved[0].error, "Source file not found: " + gone);
  // The missing file fails before an output is named for it, so both fields stay empty.
  EXPECT_TRUE(saved[0].output_path.empty() && saved[0].output_filename.empty());
  EXPECT_TRUE(saved[1].success);
  EXPECT_FALSE(saved[2].success);
  EXPECT_TRUE(saved[2].error.starts_with("Audio processing failed: ")) << saved[2].error;
  EXPECT_FALSE(fs::exists(path_from_utf8(join_path(out_dir, "broken_trimmed_unified.wav"))));

  const std::vector<std::string> lines = console.lines();
  // Three lines of heading, one for each failure and three for the good file. The count is checked
  // first because the lines are indexed below.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "Saving files... (Parallel: 1 threads)");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "  Save error: gone_trimmed.wav - Source file not found: " + gone);
  EXPECT_TRUE(lines[4].starts_with("    [METADATA]")) << lines[4];
  // The table is empty in this test, so the tags came from the analysed file itself, just as its
  // own stem gives the output name.
  EXPECT_EQ(lines[5], "    [OK] Metadata copied successfully");
  EXPECT_EQ(lines[6], "  Save completed: good_trimmed_unified.wav");
  EXPECT_EQ(lines[7], "  Save error: broken_trimmed.wav - " + saved[2].error);

  // An output folder that cannot be written fails the audio step, not the whole stage.
  CapturedConsole quiet;
  const SaveResult unwritable = save_single_file(
      result_for(good, 1.0), utf8_of(scratch.path() / "no such folder"), originals);
  EXPECT_FALSE(unwritable.success);
  EXPECT_TRUE(unwritable.error.starts_with("Audio processing failed: ")) << unwritable.error;
}

}  // namespace
}  // namespace corvala::testing
