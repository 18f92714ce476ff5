// Trimming files: the written trimmed file, the console lines, the fallback writer and folder, bad
// inputs, and the pooled run.
#include "platform/interrupt.h"
#include "platform/sound_file.h"
#include "support/fixtures.h"
#include "trim/pcm16_wav_writer.h"
#include "trim/silence_trimmer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/tstring.h>
#include <taglib/wavfile.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <numbers>
#include <random>
#include <set>
#include <system_error>

namespace corvala {
namespace {

using testing::CapturedConsole;
using testing::ScratchFolder;
using testing::Section;

// The constants are the pipeline's trimming settings. Of these, 0.1 is the length of an analysis
// frame in seconds, as the message for the 10 Hz input further down shows. Changing one of them
// moves every cut position written out in the tests below.
const SilenceTrimmer kPipelineTrimmer(-50.0, 0.1, 0.2, 1.0);

// 1 s of silence, 10 s of a 440 Hz sine at 0.5, 3 s of silence.
const std::vector<Section> kExample{{1.0, 0.0}, {10.0, 0.5}, {3.0, 0.0}};

// The names in a folder, for exact comparison with an expected list, so that a leftover temporary
// file makes a test fail too. The folder must exist, because directory_iterator throws for a
// missing one.
std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(utf8_of(entry.path().filename()));
  // A directory is listed in no particular order, so without the sort a comparison of several
  // names could pass on one system and fail on another.
  std::sort(names.begin(), names.end());
  return names;
}

// The kept frames of an interleaved buffer.
std::vector<float> kept(const std::vector<float>& samples, int channels, std::int64_t head,
                        std::int64_t tail) {
  // Head and tail count frames, while the buffer holds single samples, hence the factor for the
  // channels. The tail is exclusive: with 2 channels, head 10 and tail 12 give samples 20 to 23.
  return {samples.begin() + head * channels, samples.begin() + tail * channels};
}

TEST(TrimmedName, KeepsTheExtensionAndItsCase) {
  // Only the last extension counts, so "a.b.wav" keeps ".b" in its stem. A name that is nothing
  // but ".wav" has no extension in the sense of std::filesystem, so the suffix lands at its very
  // end.
  const std::pair<const char*, const char*> rows[] = {
      {"take 3.wav", "take 3_trimmed.wav"}, {"Song.WAV", "Song_trimmed.WAV"},
      {"a.b.wav", "a.b_trimmed.wav"},       {".wav", ".wav_trimmed"},
      {"noext", "noext_trimmed"},
  };
  for (const auto& [input, expected] : rows) EXPECT_EQ(trimmed_name_for(input), expected);
}

TEST(ProcessFiles, OneFileTrimsOnTheCallingThreadAndReportsTheRemoval) {
  ScratchFolder folder;
  const std::string input = folder.file("take 3.wav");
  testing::write_wav(input, 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kExample);
  // The bytes of the input are taken before the run, so that the end of the test can show that
  // trimming leaves the source file as it was.
  const std::string before = testing::read_file_bytes(input);
  const std::string trimmed_dir = folder.file("trimmed");

  CapturedConsole console;
  const TrimmedFiles result = kPipelineTrimmer.process_files({input}, trimmed_dir, 4);

  // The sound lies between 1 s and 11 s, and the kept part between 0.75 s and 11.95 s. That
  // removes 0.75 s in front and 14 - 11.95 = 2.05 s behind, together 2.80 s, or 20% of 14 s.
  EXPECT_EQ(console.lines(), (std::vector<std::string>{
                                 "  [1/1] take 3.wav",
                                 "    Removed: Head 0.75s + Tail 2.05s = 2.80s (20.0%)",
                             }));
  const std::string output = folder.file("trimmed/take 3_trimmed.wav");
  EXPECT_EQ(result.trimmed_files, std::vector<std::string>{output});
  // Each pair has the written file first and its source second. Code that carries metadata over
  // has to read it in that direction.
  EXPECT_EQ(result.metadata_mapping,
            (std::vector<std::pair<std::string, std::string>>{{output, input}}));
  // An ASSERT rather than an EXPECT, because the next line takes a reference to the first element
  // and the test must not go on without one.
  ASSERT_EQ(result.trim_stats.size(), 1u);
  const TrimStat& stat = result.trim_stats[0];
  EXPECT_EQ(stat.filename, "take 3.wav");
  EXPECT_EQ(stat.input_path, input);
  EXPECT_EQ(stat.output_path, output);
  EXPECT_DOUBLE_EQ(stat.info.original_duration, 14.0);
  // The kept length is 11.95 - 0.75 = 11.2 s, which also equals 14 s less the 2.80 s on the
  // console line.
  EXPECT_DOUBLE_EQ(stat.info.new_duration, 11.2);
  EXPECT_DOUBLE_EQ(stat.info.head_removed, 0.75);

  const std::vector<float> samples = testing::read_samples(input);
  // At 44100 Hz the cuts at 0.75 s and 11.95 s are frames 33075 and 526995. The comparison is
  // exact, so neither a shift by one frame nor a fade on the kept sound would pass.
  EXPECT_EQ(testing::read_samples(output), kept(samples, 1, 33075, 526995));
  EXPECT_EQ(testing::read_file_bytes(input), before);
  EXPECT_EQ(entries_of(trimmed_dir), std::vector<std::string>{"take 3_trimmed.wav"});
}

TEST(ProcessFiles, ShortAndEmptyFilesGiveAFullOrNoRemoval) {
  struct Row {
    std::int64_t frames;
    const char* removed;
  };
  // 4000 frames at 44100 Hz last 0.09 s, less than one analysis frame of 4410. Nothing of them is
  // kept, and the whole length is reported as tail, even though the samples are loud. With 0
  // frames the share is given as 0.0%, where a plain division would be 0 by 0.
  for (const Row row : {Row{4000, "    Removed: Head 0.00s + Tail 0.09s = 0.09s (100.0%)"},
                        Row{0, "    Removed: Head 0.00s + Tail 0.00s = 0.00s (0.0%)"}}) {
    ScratchFolder folder;
    const std::string input = folder.file("short.wav");
    testing::write_samples(input, 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                           std::vector<float>(static_cast<std::size_t>(row.frames), 0.5f));
    CapturedConsole console;
    const TrimmedFiles result = kPipelineTrimmer.process_files({input}, folder.file("trimmed"), 2);
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"  [1/1] short.wav", row.removed}));
    ASSERT_EQ(result.trimmed_files.size(), 1u);
    // An input of which nothing is kept still counts as trimmed: its output is written as a
    // readable sound file with 0 frames, and is listed in the result.
    EXPECT_EQ(read_sound_info(result.trimmed_files[0]).frames, 0);
  }
}

// A WAV file whatever the input holds under its .wav name: W64 and MP3 data come out as WAV, the
// coded MP3 data as 32-bit float.
TEST(TrimSilence, KeepsTheSubtypeInAWavContainer) {
  const std::pair<int, int> formats[] = {
      {SF_FORMAT_WAV | SF_FORMAT_PCM_16, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
      {SF_FORMAT_WAV | SF_FORMAT_PCM_24, SF_FORMAT_WAV | SF_FORMAT_PCM_24},
      {SF_FORMAT_WAV | SF_FORMAT_FLOAT, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
      {SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, SF_FORMAT_WAVEX | SF_FORMAT_PCM_24},
      {SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT},
      {SF_FORMAT_W64 | SF_FORMAT_PCM_24, SF_FORMAT_WAV | SF_FORMAT_PCM_24},
      {SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
  };
  // One folder serves all rounds, so each format writes over the in.wav and out.wav of the round
  // before. The trimmer therefore also has to cope with an output that already exists.
  ScratchFolder folder;
  for (const auto& [format, expected] : formats) {
    SCOPED_TRACE(major_format_name(format & SF_FORMAT_TYPEMASK) + " " +
                 subtype_name(format & SF_FORMAT_SUBMASK));
    const std::string input = folder.file("in.wav");
    const std::string output = folder.file("out.wav");
    try {
      // The last argument scales each channel, so the left one peaks at 0.5 and the right one at
      // 0.125. Channels that differ let the comparison below notice swapped or mixed samples.
      testing::write_wav(input, 48000, 2, format, {{0.5, 0.0}, {2.0, 0.5}, {1.5, 0.0}},
                         {1.0, 0.25});
    } catch (const std::exception&) {
      // A libsndfile without an MP3 encoder (the Windows build's) cannot make this input.
      if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) continue;
      // Only a missing MP3 encoder excuses a failure to write the input. For the other formats the
      // exception goes on, so that a broken fixture fails the test instead of skipping a row.
      throw;
    }
    CapturedConsole console;
    const std::optional<TrimInfo> info = kPipelineTrimmer.trim_silence(input, output);
    ASSERT_TRUE(info.has_value()) << console.text();
    // Trimming a single file is silent when it succeeds: the progress and "Removed" lines seen in
    // the other tests come with process_files, and an unexpected warning would show up here.
    EXPECT_EQ(console.text(), "");
    EXPECT_EQ(read_sound_info(output).format, expected);
    // The expected cuts are asked from the trimmer instead of being written as frame numbers,
    // since coded MP3 data does not decode to exactly the samples that went in. The check ties
    // what trim_silence writes to what find_trim_points reports for the same input.
    SoundReader reader(input);
    const TrimPoints points = kPipelineTrimmer.find_trim_points(reader);
    EXPECT_EQ(testing::read_samples(output), kept(testing::read_samples(input), 2, points.head_trim_sample,
                                                     points.tail_trim_sample));
  }
}

// A quiet master's fades are music: 1 s of digital silence, 20 s of a 440 Hz sine at -35 dBFS
// with a 4 s linear fade-in and a 6 s fade-out, 2 s of silence. Every non-zero sample is kept,
// bit for bit, and the cuts in digital silence get no fade.
TEST(TrimSilence, AQuietMasterKeepsItsFadesWhole) {
  constexpr int kRate = 44100;
  std::vector<float> samples(static_cast<std::size_t>(23 * kRate * 2), 0.0f);
  // -35 dBFS as a linear factor, about 0.0178.
  const double amplitude = std::pow(10.0, -35.0 / 20.0);
  for (int i = 0; i < 20 * kRate; ++i) {
    const double t = static_cast<double>(i) / kRate;
    // The smallest of the three terms wins: t / 4 during the fade-in, 1 in between, and (20 - t) /
    // 6 during the fade-out. At t = 2 this gives 0.5, from 4 s to 14 s it is 1, and at t = 17 it
    // is 0.5 again.
    const double fade = std::min({1.0, t / 4.0, (20.0 - t) / 6.0});
    // Rounding to whole steps of 1/8388608, the step of 24-bit PCM, makes each value survive the
    // way through the file unchanged. Without it the exact comparison at the end would see
    // quantisation as a difference.
    const auto value = static_cast<float>(
        std::round(amplitude * fade * std::sin(2 * std::numbers::pi * 440 * t) * 8388608.0) /
        8388608.0);
    // The sine starts one second in, after kRate silent frames, and both channels get the same
    // value. The 2 s left over at the end keep the 0.0f the vector was filled with.
    samples[static_cast<std::size_t>((kRate + i) * 2)] = value;
    samples[static_cast<std::size_t>((kRate + i) * 2 + 1)] = value;
  }
  ScratchFolder folder;
  const std::string input = folder.file("quiet.wav");
  const std::string output = folder.file("out.wav");
  testing::write_samples(input, kRate, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24, samples);
  CapturedConsole console;
  ASSERT_TRUE(kPipelineTrimmer.trim_silence(input, output).has_value()) << console.text();

  std::vector<float> sound = samples;
  // With all zeros taken out of both buffers, the test need not know where the cuts fell. Zeros
  // inside the music, at crossings or at the start of the fade, go from both sides alike, so the
  // remaining order still has to match.
  std::erase(sound, 0.0f);
  std::vector<float> kept_sound = testing::read_samples(output);
  // These two checks come before the zeros are erased from the output. A zero at each end shows
  // that both cuts lie in digital silence and not inside a fade.
  EXPECT_EQ(kept_sound.front(), 0.0f);
  EXPECT_EQ(kept_sound.back(), 0.0f);
  std::erase(kept_sound, 0.0f);
  EXPECT_EQ(kept_sound, sound);
}

// Silence that is not digital silence: a noise floor at -80 dBFS, on a DC offset of +0.004
// (-48 dBFS) in the left channel only, 1 s before and 2 s after 3 s of sound. The offset does not make the silence
// sound; it is the offset the silences carry, and the cuts in the noise are faded toward it.
TEST(TrimSilence, CutsInANoiseFloorOnADcOffsetAreTrimmedAndFaded) {
  constexpr int kRate = 48000;
  constexpr double kDc = 0.004;
  // A fixed seed gives the same noise in each run, so a failure can be repeated.
  std::mt19937 random(11);
  std::uniform_real_distribution<double> noise(-1e-4, 1e-4);
  std::vector<float> samples;
  for (int i = 0; i < 6 * kRate; ++i) {
    // Sound fills the frames from 1 s up to 4 s, which leaves 2 s of noise behind it in a file of
    // 6 s.
    const bool sound = i >= kRate && i < 4 * kRate;
    const double music = sound ? 0.5 * std::sin(2 * std::numbers::pi * 440 * i / kRate) : 0.0;
    samples.push_back(static_cast<float>(kDc + music + noise(random)));
    samples.push_back(static_cast<float>(music + noise(random)));
  }
  ScratchFolder folder;
  const std::string input = folder.file("hiss.wav");
  const std::string output = folder.file("out.wav");
  testing::write_samples(input, kRate, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, samples);
  CapturedConsole console;
  const std::optional<TrimInfo> info = kPipelineTrimmer.trim_silence(input, output);
  ASSERT_TRUE(info.has_value()) << console.text();
  // The head keeps 0.25 to 0.3 s before the sound, the tail 0.95 to 1 s after it.
  EXPECT_GT(info->head_removed, 0.65);
  // Keeping 0.25 to 0.3 s of the first second removes between 0.70 and 0.75 s. The bounds leave
  // 0.05 s of room on either side, because the noise may shift the exact cut.
  EXPECT_LT(info->head_removed, 0.8);
  // The 2 s behind the sound lose what is left after 0.95 to 1 s are kept, so 1.0 to 1.05 s.
  EXPECT_GT(info->tail_removed, 1.0);
  EXPECT_LT(info->tail_removed, 1.1);

  ASSERT_EQ(info->dc_removal.offsets.size(), 2u);
  // The tolerance is a hundredth of the noise peak of 1e-4, so the reported offset has to be close
  // to the mean of the noise. A value picked from a single sample would rarely meet it.
  EXPECT_NEAR(info->dc_removal.offsets[0], kDc, 1e-6);
  EXPECT_NEAR(info->dc_removal.offsets[1], 0.0, 1e-6);

  const std::vector<float> out = testing::read_samples(output);
  const auto frames = static_cast<std::ptrdiff_t>(out.size() / 2);
  // The report gives seconds, and the comparison needs frames. Rounding is needed because seconds
  // times rate can come out just under a whole number, where truncation would be one frame short.
  const auto head = static_cast<std::ptrdiff_t>(std::lround(info->head_removed * kRate));
  // The first and the last frame written are where the fades reach their ends. There the left
  // channel must sit at its offset of 0.004 and not at zero, which would be a step against the
  // surrounding noise.
  for (const std::ptrdiff_t edge : {std::ptrdiff_t{0}, frames - 1}) {
    SCOPED_TRACE(edge);
    EXPECT_NEAR(out[static_cast<std::size_t>(edge * 2)], kDc, 1e-5);
    EXPECT_NEAR(out[static_cast<std::size_t>(edge * 2 + 1)], 0.0, 1e-5);
  }
  // Beyond the 5 ms of each fade, the kept part is the input as it was.
  const std::ptrdiff_t fade = kRate * 5 / 1000;
  // 5 ms are 240 frames at 48000 Hz, or 480 interleaved samples, left out at each end. Everything
  // between must equal the input exactly, so the offset is reported but not taken out of the
  // written file.
  EXPECT_TRUE(std::equal(out.begin() + fade * 2, out.end() - fade * 2,
                         samples.begin() + (head + fade) * 2));
}

// Samples that no fade touches are the input's own: 32-bit PCM whose low bits a 32-bit float
// cannot hold comes out bit for bit, between cuts in digital silence and cuts in hiss alike.
TEST(TrimSilence, KeptSamplesAreTheInputsOwnBits) {
  constexpr int kRate = 48000;
  ScratchFolder folder;
  for (const bool hiss : {false, true}) {
    SCOPED_TRACE(hiss ? "cuts in hiss" : "cuts in silence");
    std::mt19937 random(5);
    // The noise stays within 20000 of 2147483648, about -101 dBFS. That is far below any sound,
    // but it is not digital silence, so cuts in it are expected to be faded.
    std::uniform_int_distribution<int> noise(-20000, 20000);
    std::vector<int> samples;
    for (int i = 0; i < 4 * kRate; ++i) {
      const bool sound = i >= kRate && i < 2 * kRate;
      const double music = sound ? 0.5 * std::sin(2 * std::numbers::pi * 440 * i / kRate) : 0.0;
      const int floor = hiss ? noise(random) : 0;
      // The music peaks near 1.07e9, so adding the noise stays well inside the range of a 32-bit
      // int. Just below that peak neighbouring floats are 64 apart, so a detour through float
      // would change the low bits and fail the test.
      samples.push_back(static_cast<int>(music * 2147483647.0) + floor);
    }
    const std::string input = folder.file("deep.wav");
    const std::string output = folder.file("out.wav");
    {
      // The input is written with libsndfile directly, as integers, because the float buffers used
      // by the other tests could not hold these samples exactly.
      SF_INFO info{};
      info.samplerate = kRate;
      info.channels = 1;
      info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_32;
      SNDFILE* file = sf_open(input.c_str(), SFM_WRITE, &info);
      ASSERT_NE(file, nullptr);
      ASSERT_EQ(sf_write_int(file, samples.data(), static_cast<sf_count_t>(samples.size())),
                static_cast<sf_count_t>(samples.size()));
      // libsndfile completes the header when the file is closed, so this has to happen before the
      // trimmer opens the file.
      sf_close(file);
    }
    CapturedConsole console;
    const std::optional<TrimInfo> info = kPipelineTrimmer.trim_silence(input, output);
    ASSERT_TRUE(info.has_value()) << console.text();
    SF_INFO out_info{};
    SNDFILE* file = sf_open(output.c_str(), SFM_READ, &out_info);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(out_info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_32);
    // The file is mono, so the number of frames is also the number of samples to make room for.
    std::vector<int> out(static_cast<std::size_t>(out_info.frames));
    sf_read_int(file, out.data(), out_info.frames);
    sf_close(file);
    const auto head = static_cast<std::ptrdiff_t>(std::lround(info->head_removed * kRate));
    // Cuts in digital silence get no fade, so the comparison covers the whole output. In hiss it
    // leaves out the 240 frames of each fade.
    const std::ptrdiff_t fade = hiss ? kRate * 5 / 1000 : 0;
    // An output no longer than its two fades would put the start of the compared range behind its
    // end, so the test stops here instead of handing std::equal an invalid range.
    ASSERT_GT(out.size(), static_cast<std::size_t>(2 * fade));
    EXPECT_TRUE(std::equal(out.begin() + fade, out.end() - fade, samples.begin() + head + fade));
  }
}

TEST(TrimSilence, CopiesTheInputsTag) {
  ScratchFolder folder;
  const std::string input = folder.file("tagged.wav");
  testing::write_wav(input, 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kExample);
  {
    // The block closes the TagLib file before trimming starts, so the saved tag is on disk and no
    // second handle to the input stays open.
    TagLib::RIFF::WAV::File file(path_from_utf8(input).c_str());
    file.ID3v2Tag()->setAlbum(TagLib::String("Night Songs", TagLib::String::UTF8));
    ASSERT_TRUE(file.save());
  }
  const std::string output = folder.file("out.wav");
  CapturedConsole console;
  ASSERT_TRUE(kPipelineTrimmer.trim_silence(input, output).has_value());
  EXPECT_EQ(console.text(), "");
  TagLib::RIFF::WAV::File file(path_from_utf8(output).c_str());
  // ID3v2Tag() hands out an empty tag object even for a file without one, so the presence of the
  // tag is checked separately before its album is read.
  ASSERT_TRUE(file.hasID3v2Tag());
  EXPECT_EQ(file.ID3v2Tag()->album().to8Bit(true), "Night Songs");
}

TEST(Pcm16WavWriter, TruncatesTowardZeroAndClamps) {
  // The factor is 32767 and the fraction is dropped: 0.5 gives 16383.5 and so 16383, and -0.5
  // gives -16383, where rounding down would give -16384. -1.0001 gives about -32770 and is clamped
  // to -32768. NaN becomes 0. Limiting has to come before the conversion, since converting an
  // out-of-range float to an integer is undefined.
  const std::pair<float, std::int16_t> rows[] = {
      {0.5f, 16383},      {-0.5f, -16383},    {1.0f, 32767},  {-1.0f, -32767},
      {1e-5f, 0},         {-1e-5f, 0},        {1.5f, 32767},  {-1.5f, -32768},
      {-1.0001f, -32768}, {std::nanf(""), 0}, {1e30f, 32767}, {-INFINITY, -32768},
  };
  for (const auto& [sample, expected] : rows) EXPECT_EQ(pcm16_of(sample), expected) << sample;
}

TEST(Pcm16WavWriter, LibsndfileReadsBackWhatItWrote) {
  ScratchFolder folder;
  std::mt19937 random(3);
  // The range goes past full scale on both sides, so some of the samples also take the clamping
  // path.
  std::uniform_real_distribution<float> any(-1.2f, 1.2f);
  std::vector<float> samples(3 * 5000);
  for (float& sample : samples) sample = any(random);
  // 0 frames checks that a header without any data is still a valid file, and 5000 that the sizes
  // in the header match what was written.
  for (const std::int64_t frames : {std::int64_t{0}, std::int64_t{5000}}) {
    const std::string path = folder.file("plain.wav");
    Pcm16WavWriter writer(path, 22050, 3);
    // Writing in two halves shows that blocks follow each other without a gap. The pointer moves
    // on by frames times 3 channels: after 2500 frames the second block starts at sample 7500.
    writer.write(samples.data(), frames / 2);
    writer.write(samples.data() + frames / 2 * 3, frames - frames / 2);
    // The writer is still in scope when the file is read back, so the explicit close is what
    // completes the file before libsndfile opens it.
    writer.close();

    const SoundInfo info = read_sound_info(path);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(info.sample_rate_hz, 22050);
    EXPECT_EQ(info.channels, 3);
    EXPECT_EQ(info.frames, frames);
    std::vector<float> expected;
    // The writer scales by 32767, while libsndfile divides by 32768 on reading. A sample of 0.5
    // therefore comes back as 16383 / 32768, slightly under 0.5, and the expected values have to
    // go the same way.
    for (std::int64_t i = 0; i < frames * 3; ++i)
      expected.push_back(pcm16_of(samples[i]) / 32768.0f);
    EXPECT_EQ(testing::read_samples(path), expected);
  }
}

// The kept part of a 32-bit float file takes 706 kB, its 16-bit copy 353 kB.
struct FullDiskCase {
  // The size in bytes past which no file can grow while the case runs.
  std::uint64_t limit;
  std::vector<std::string> lines;
  // Whether the fallback writer is expected to succeed. It decides if the test then looks for an
  // output or for an empty folder.
  bool trimmed;
};

TEST(TrimSilence, FallsBackToTheBuiltInWriterWhenLibsndfileCannotWrite) {
  if (!testing::FileSizeLimit::available())
    GTEST_SKIP() << "Windows has no per-process file size limit to stand in for a full disk";
  const std::string library_failed =
      "    Error: libsndfile save failed - System error : File too large.";
  // The limits are chosen around the two sizes: 2 s x 44100 x 2 channels x 4 bytes = 705600 and
  // half of that, 352800. At 500000 only the 16-bit copy fits, at 1000 neither does. The first
  // failure is reported in both cases, since the fallback runs only after libsndfile has given up.
  const FullDiskCase cases[] = {
      {500000,
       {"  [1/1] loud.wav", library_failed,
        "    Alternative save successful: Using built-in 16-bit WAV writer (16bit conversion)",
        "    Removed: Head 0.00s + Tail 0.00s = 0.00s (0.0%)"},
       true},
      {1000,
       {"  [1/1] loud.wav", library_failed,
        "    Error: Alternative save also failed - Write error: File too large",
        "    Error: Silence trimming failed - File save failed: System error : File too large."},
       false},
  };
  for (const FullDiskCase& c : cases) {
    SCOPED_TRACE(c.limit);
    ScratchFolder folder;
    const std::string input = folder.file("loud.wav");
    // The channel factors turn 0.9 into 0.9 and -1.08. A float file can hold the second value, but
    // 16-bit PCM cannot, which puts the clamping of the fallback writer to use.
    testing::write_wav(input, 44100, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, {{2.0, 0.9}}, {1.0, -1.2});
    const std::string trimmed_dir = folder.file("trimmed");
    CapturedConsole console;
    TrimmedFiles result;
    {
      // The limit holds only inside this block. The input is written before it and the output read
      // after it, so the trimming run alone meets the full disk.
      const testing::FileSizeLimit full_disk(c.limit);
      result = kPipelineTrimmer.process_files({input}, trimmed_dir, 1);
    }
    EXPECT_EQ(console.lines(), c.lines);
    const std::string output = folder.file("trimmed/loud_trimmed.wav");
    if (!c.trimmed) {
      EXPECT_TRUE(result.trimmed_files.empty());
      EXPECT_TRUE(entries_of(trimmed_dir).empty());  // nothing half-written left behind
      continue;
    }
    EXPECT_EQ(result.trimmed_files, std::vector<std::string>{output});
    EXPECT_EQ(entries_of(trimmed_dir), std::vector<std::string>{"loud_trimmed.wav"});
    EXPECT_EQ(read_sound_info(output).format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    std::vector<float> expected;
    // The sound fills the file, so all 88200 frames, 2 s at 44100 Hz, are kept. Each sample is
    // then passed through the conversion of the fallback writer, because the output is no longer
    // float.
    for (const float sample : kept(testing::read_samples(input), 2, 0, 88200))
      expected.push_back(pcm16_of(sample) / 32768.0f);
    EXPECT_EQ(testing::read_samples(output), expected);  // the -1.08 channel clamped, not wrapped
  }
}

TEST(ProcessFiles, FallsBackToAPrivateTemporaryFolderWhenTrimmedIsAFile) {
  ScratchFolder folder, temp;
  const std::string input = folder.file("take.wav");
  testing::write_wav(input, 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kExample);
  const std::string trimmed_dir = folder.file("trimmed");
  // A plain file already stands where the output folder should go, so creating the folder fails on
  // each system, whatever the user's rights.
  testing::write_file_bytes(trimmed_dir, "not a folder");
  // What another user could plant under a fixed name in the shared temporary folder.
  ScratchFolder victim;
  testing::write_file_bytes(victim.file("take_trimmed.wav"), "someone else's");
  std::error_code no_links;  // a system without links for this user has nothing to plant
  fs::create_directory_symlink(victim.path(), temp.path() / "audio_trimmed", no_links);
  // The override must be in place before process_files looks for a temporary folder. It lasts to
  // the end of the test.
  const testing::TemporaryFolderOverride tmpdir(temp.path());

  // Declared outside the block, because the path is needed again after the results that own the
  // folder are gone.
  fs::path private_folder;
  {
    CapturedConsole console;
    const TrimmedFiles result = kPipelineTrimmer.process_files({input}, trimmed_dir, 1);
    private_folder = path_from_utf8(result.folder);
    const std::vector<std::string> lines = console.lines();
    ASSERT_EQ(lines.size(), 5u) << console.text();
    // The rest of the warning is the system's own wording, so only the start and the name of the
    // folder are compared.
    EXPECT_EQ(lines[0].rfind("    Warning: Directory creation error - ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(trimmed_dir), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "    Trying alternative path...");
    EXPECT_EQ(lines[2], "    Alternative directory: " + result.folder);
    EXPECT_EQ(lines[3], "  [1/1] take.wav");
    // The folder is a new one directly inside the temporary folder. A run that used the link
    // "audio_trimmed" would have written into the victim folder, which the checks after the block
    // rule out.
    EXPECT_EQ(private_folder.parent_path(), temp.path());
    EXPECT_EQ(result.trimmed_files,
              std::vector<std::string>{utf8_of(private_folder / "take_trimmed.wav")});
    EXPECT_TRUE(fs::is_regular_file(private_folder / "take_trimmed.wav"));
  }
  // The folder goes with the results; the planted link and what it points to stay untouched.
  EXPECT_FALSE(fs::exists(private_folder));
  EXPECT_EQ(testing::read_file_bytes(victim.file("take_trimmed.wav")), "someone else's");
  // An error code converts to true when it holds an error, so the link is expected exactly when it
  // could be created.
  EXPECT_EQ(fs::is_symlink(temp.path() / "audio_trimmed"), !no_links);
  EXPECT_EQ(testing::read_file_bytes(trimmed_dir), "not a folder");
}

// Where each file's lines stand in a pooled run: its progress line, and the line just before it.
std::map<std::string, std::size_t> progress_positions(const std::vector<std::string>& lines,
                                                      std::size_t count) {
  std::map<std::string, std::size_t> at;
  std::size_t completed = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Only the next number in turn is looked for. If "[2/3]" came before "[1/3]", it would be
    // passed over and the final count would fall short of 3, which is how the check below notices
    // a wrong order.
    const std::string prefix =
        "  [" + std::to_string(completed + 1) + "/" + std::to_string(count) + "] ";
    if (lines[i].rfind(prefix, 0) == 0) {
      // What follows the prefix is the file name, so the map leads from a name to the index of its
      // progress line.
      at[lines[i].substr(prefix.size())] = i;
      ++completed;
    }
  }
  EXPECT_EQ(completed, count) << "progress lines must count completions in order";
  return at;
}

TEST(ProcessFiles, BadInputsFailAloneAndLeaveNoOutput) {
  ScratchFolder folder;
  const std::string good = folder.file("good.wav");
  testing::write_wav(good, 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24, kExample);
  // 30 bytes end inside the format chunk, so the file starts like a WAV file but never reaches its
  // data chunk.
  std::string header = testing::read_file_bytes(good).substr(0, 30);
  std::string noise(20000, '\0');
  std::mt19937 random(11);
  for (char& byte : noise) byte = static_cast<char>(random());
  // A master cut short in a copy: libsndfile reads it up to where it ends.
  const std::string whole = testing::read_file_bytes(good);
  // The data chunk begins at byte 36, so its samples start at byte 44. The byte counts in the
  // expected error message below rest on that.
  ASSERT_EQ(whole.substr(36, 4), "data");
  // Three fifths of the file keep the header whole, with its full data size. The 14 s in 24-bit
  // stereo promise 3704400 bytes, of which 2222622 are left.
  const std::string short_master = whole.substr(0, whole.size() * 3 / 5);
  const std::map<std::string, std::string> bad{{"noise.wav", noise},
                                               {"cut.wav", header},
                                               {"empty.wav", ""},
                                               {"short.wav", short_master}};
  std::vector<std::string> inputs{good};
  for (const auto& [name, bytes] : bad) {
    testing::write_file_bytes(folder.file(name), bytes);
    inputs.push_back(folder.file(name));
  }
  const std::string slow_rate = folder.file("slow.wav");  // 10 Hz: no frame grid
  testing::write_samples(slow_rate, 10, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                         std::vector<float>(50, 0.5f));
  inputs.push_back(slow_rate);
  const std::string trimmed_dir = folder.file("trimmed");

  CapturedConsole console;
  const TrimmedFiles result = kPipelineTrimmer.process_files(inputs, trimmed_dir, 3);
  const std::vector<std::string> lines = console.lines();
  // The good file prints 2 lines, its progress and its removal. Each of the 5 bad ones prints 3:
  // the error, the warning and the progress, which makes 17.
  EXPECT_EQ(lines.size(), 2 + 3 * 5u) << console.text();
  const std::map<std::string, std::size_t> at = progress_positions(lines, inputs.size());
  // The lines of tasks running side by side interleave; a task's own lines precede its progress.
  std::multiset<std::string> errors;
  // The error lines are gathered without their order, since three workers may report in any
  // sequence. A multiset still notices a message that is printed twice.
  for (const std::string& line : lines)
    if (line.rfind("    Error: ", 0) == 0) errors.insert(line);
  const std::string failed = "    Error: Silence trimming failed - ";
  EXPECT_EQ(errors, (std::multiset<std::string>{
                        failed + "Format not recognised.",  // empty
                        failed + "Not a readable WAV file: its first bytes are no sound file header",
                        failed + "Error in WAV file. No 'data' chunk marker.",
                        failed + "Sample rate 10 Hz is too low for 0.1 s analysis frames",
                        failed + fmt::format("The file is cut short: its data chunk should hold "
                                             "{} bytes, {} are there",
                                             whole.size() - 44, short_master.size() - 44),
                    }));
  // Failed files count as completed as well. The warning must come before the file's progress
  // line, but other tasks may print in between, so only the order is checked.
  for (const std::string name : {"noise.wav", "cut.wav", "empty.wav", "slow.wav", "short.wav"}) {
    SCOPED_TRACE(name);
    const auto warning =
        std::find(lines.begin(), lines.end(),
                  "        Warning: " + name + " - Silence trimming process failed");
    ASSERT_NE(warning, lines.end());
    ASSERT_TRUE(at.count(name));
    EXPECT_LT(static_cast<std::size_t>(warning - lines.begin()), at.at(name));
  }
  // The removal stands directly below its progress line even with other workers printing, so those
  // two lines have to be written together.
  EXPECT_EQ(lines[at.at("good.wav") + 1], "    Removed: Head 0.75s + Tail 2.05s = 2.80s (20.0%)");

  EXPECT_EQ(result.trimmed_files,
            std::vector<std::string>{folder.file("trimmed/good_trimmed.wav")});
  EXPECT_EQ(entries_of(trimmed_dir), std::vector<std::string>{"good_trimmed.wav"});
  for (const auto& [name, bytes] : bad)
    EXPECT_EQ(testing::read_file_bytes(folder.file(name)), bytes);
}

TEST(ProcessFiles, PooledResultsFollowTheOrderOfCompletion) {
  ScratchFolder folder;
  std::vector<std::string> inputs;
  // Lengths are mixed so that the order of completion is likely to differ from the order of the
  // inputs.
  for (const double seconds : {6.0, 0.5, 3.0, 1.0}) {
    inputs.push_back(folder.file(fmt::format("{}s.wav", seconds)));
    testing::write_wav(inputs.back(), 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                       {{0.5, 0.0}, {seconds, 0.5}, {0.5, 0.0}});
  }
  CapturedConsole console;
  const TrimmedFiles result = kPipelineTrimmer.process_files(inputs, folder.file("trimmed"), 2);
  const std::vector<std::string> lines = console.lines();
  ASSERT_EQ(lines.size(), 8u) << console.text();
  std::vector<std::string> completion_order;
  // Lines come in pairs, a progress line and its removal, so the loop takes two at a time and i /
  // 2 + 1 is the expected count. The names found this way give the order in which the files
  // finished.
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    const std::string prefix = fmt::format("  [{}/4] ", i / 2 + 1);
    ASSERT_EQ(lines[i].rfind(prefix, 0), 0u) << lines[i];
    completion_order.push_back(lines[i].substr(prefix.size()));
    EXPECT_EQ(lines[i + 1].rfind("    Removed: Head 0.25s + Tail 0.", 0), 0u) << lines[i + 1];
  }
  ASSERT_EQ(result.trimmed_files.size(), 4u);
  ASSERT_EQ(result.trim_stats.size(), 4u);
  ASSERT_EQ(result.metadata_mapping.size(), 4u);
  // No fixed order is assumed, as it depends on the timing of the threads. The three result lists
  // must agree with the order printed on the console, and entry i of each must belong to the same
  // file.
  for (std::size_t i = 0; i < 4; ++i) {
    const TrimStat& stat = result.trim_stats[i];
    EXPECT_EQ(stat.filename, completion_order[i]);
    EXPECT_EQ(stat.input_path, folder.file(completion_order[i]));
    EXPECT_EQ(stat.output_path, folder.file("trimmed/" + trimmed_name_for(completion_order[i])));
    EXPECT_EQ(result.trimmed_files[i], stat.output_path);
    EXPECT_EQ(result.metadata_mapping[i], std::make_pair(stat.output_path, stat.input_path));
  }
}

TEST(ProcessFiles, NeverReplacesAnInputOfTheRun) {
  // A trimmed file of an earlier run, given again as an input, lies where x.wav's trimmed file
  // goes.
  ScratchFolder folder;
  const std::string first = folder.file("x.wav");
  const std::string earlier = folder.file("trimmed/x_trimmed.wav");
  // The folder is normally made by the run itself, but here the earlier output has to be inside it
  // beforehand.
  fs::create_directories(folder.path() / "trimmed");
  testing::write_wav(first, 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kExample);
  testing::write_wav(earlier, 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {{2.0, 0.5}});
  const std::string before = testing::read_file_bytes(earlier);

  CapturedConsole console;
  const TrimmedFiles result =
      kPipelineTrimmer.process_files({first, earlier}, folder.file("trimmed"), 2);
  const std::vector<std::string> lines = console.lines();
  ASSERT_GE(lines.size(), 3u) << console.text();
  EXPECT_EQ(
      lines[0],
      "    Error: Silence trimming failed - The trimmed file would replace the input " + earlier);
  EXPECT_EQ(lines[1], "        Warning: x.wav - Silence trimming process failed");
  EXPECT_EQ(lines[2], "  [1/2] x.wav");
  // The refusal concerns x.wav alone. The earlier output is still trimmed as an input, and its own
  // result takes the suffix a second time, so it collides with nothing.
  EXPECT_EQ(result.trimmed_files,
            std::vector<std::string>{folder.file("trimmed/x_trimmed_trimmed.wav")});
  EXPECT_EQ(testing::read_file_bytes(earlier), before);
}

TEST(ProcessFilesDeathTest, AnInterruptionEndsTheStageQuietlyWithoutOutput) {
  // The interruption flag cannot be lowered again, so the run happens in a child process.
  ScratchFolder folder;
  const std::string a = folder.file("a.wav");
  const std::string b = folder.file("b.wav");
  testing::write_wav(a, 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kExample);
  testing::write_wav(b, 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kExample);
  const std::string trimmed_dir = folder.file("trimmed");
  // Failed expectations in the child would not reach the parent, so the child folds its findings
  // into the exit code, 0 meaning that all held. With the flag raised, the single-file run still
  // prints its progress line, while the run with two files prints nothing. Listing the folder also
  // requires that it was created, since entries_of throws otherwise.
  EXPECT_EXIT(
      {
        CapturedConsole console;
        interrupt::request();
        const TrimmedFiles one = kPipelineTrimmer.process_files({a}, trimmed_dir, 1);
        const TrimmedFiles two = kPipelineTrimmer.process_files({a, b}, trimmed_dir, 2);
        const bool quiet = console.lines() == std::vector<std::string>{"  [1/1] a.wav"};
        const bool nothing = one.trimmed_files.empty() && two.trimmed_files.empty() &&
                             entries_of(trimmed_dir).empty();
        std::exit(quiet && nothing ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvala
