// One file to ALAC, and the capability test, against the real ffmpeg and against small fake ones.
#include "deliver/alac.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <future>
#include <numbers>

#include "deliver_fixtures.h"
#include "measure/ffmpeg.h"
#include "platform/output_file.h"
#include "platform/process.h"
#include "platform/sound_file.h"
#include "tags/m4a_tags.h"

namespace corvala {
namespace {

using testing::CapturedConsole;
using testing::FakeFfmpeg;
using testing::ScratchFolder;

// A fake ffmpeg that writes `bytes` bytes to its last argument and exits with `status`.
std::string writes_bytes(int bytes, int status = 0) {
  // The script runs line by line: writes_bytes(4000, 1) writes 4000 bytes and then exits with 1.
  // The output therefore exists even when the status reports a failure, which lets a test tell the
  // two checks apart.
  return fmt::format("write-output {}\nexit {}", bytes, status);
}

// A fake ffmpeg that records each call's arguments, one per line, in a file of its own inside
// `log_folder`, then lets the real one do the work.
std::string logs_then_runs_real(const fs::path& log_folder, const std::string& before = "") {
  // The text is joined, not formatted, so "{call}" reaches the fake as it stands and gives each
  // call a log of its own. `before` has to end with a newline, or its last command would run into
  // "run-real".
  return "log-args " + utf8_of(log_folder / "call_{call}") + "\n" + before + "run-real";
}

// The argument after "-i" of every logged call.
std::vector<std::string> logged_inputs(const fs::path& log_folder) {
  // The inputs come in the order of the log folder's entries. A call without "-i" adds nothing, so
  // an empty result means that no logged call was given an input. Stopping one short of the end
  // keeps args[i + 1] in range.
  std::vector<std::string> inputs;
  for (const std::string& name : testing::folder_entries(log_folder)) {
    const auto args = testing::split_lines(testing::read_file_bytes(utf8_of(log_folder / name)));
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "-i") inputs.push_back(args[i + 1]);
  }
  return inputs;
}

// Stands in for the tag step and notes the paths it was given. The restorer keeps a pointer to
// this object, which must outlive it, and appends without a lock, so it suits one conversion at a
// time.
struct RestoreCalls {
  std::vector<std::pair<std::string, std::string>> calls;
  TagRestorer restorer() {
    return [this](const std::string& wav, const std::string& m4a) { calls.emplace_back(wav, m4a); };
  }
};

TEST(AlacCapability, RealFfmpegPassesAndGetsTheSpecifiedSignal) {
  ScratchFolder logs;
  ScratchFolder kept;
  // The fake keeps a copy of the test's WAV file before the real ffmpeg encodes it.
  const FakeFfmpeg fake(
      logs_then_runs_real(logs.path(), "copy-input " + kept.file("signal.wav") + "\n"));
  CapturedConsole console;
  EXPECT_TRUE(test_alac_encoder());
  EXPECT_EQ(console.lines(), std::vector<std::string>{"OK"});

  // Both temporary files are gone.
  const auto args = testing::split_lines(
      testing::read_file_bytes(utf8_of(logs.path() / testing::folder_entries(logs.path()).at(0))));
  // The output path is the last argument, and back() on an empty list would be undefined, so the
  // count is asserted first.
  ASSERT_GE(args.size(), 2U);
  EXPECT_FALSE(fs::exists(path_from_utf8(args.back())));
  EXPECT_FALSE(fs::exists(path_from_utf8(logged_inputs(logs.path()).at(0))));

  const std::string signal_path = utf8_of(kept.path() / "signal.wav");
  const SoundInfo info = read_sound_info(signal_path);
  EXPECT_EQ(info.sample_rate_hz, 44100);
  EXPECT_EQ(info.channels, 1);
  const std::vector<float> samples = testing::read_samples(signal_path);
  ASSERT_EQ(samples.size(), 44100U);
  double worst = 0.0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Dividing by 44099 puts the last sample at exactly t = 1. With 44100 the time would be off by
    // about 1/44100 s at the end, a phase of 0.063 rad, or 0.0063 at this amplitude: some 205
    // steps of 16 bits, far beyond the tolerance of 2 below.
    const double t = static_cast<double>(i) / 44099.0;  // both ends of the second included
    worst =
        std::max(worst, std::fabs(samples[i] - 0.1 * std::sin(2.0 * std::numbers::pi * 440.0 * t)));
  }
  EXPECT_LT(worst, 2.0 / 32768.0);
}

TEST(AlacCapability, FailuresPrintTheirLines) {
  // The first expected line doubles as the expected verdict: "OK" there means the test must return
  // true.
  struct Case {
    std::string script;
    std::vector<std::string> lines;
  };
  // To pass, FFmpeg has to exit with 0 and leave more than 500 bytes: 500 fails, 501 passes, and
  // 4000 with status 1 fails. An error line follows the verdict where FFmpeg wrote to stderr, with
  // the blanks around its text trimmed.
  const std::vector<Case> cases = {
      {"stderr   Unknown encoder 'alac'  \\n\nexit 1",
       {"FAILED", "[ALAC TEST] Error: Unknown encoder 'alac'"}},
      {"exit 1", {"FAILED"}},
      {"exit 0", {"FAILED"}},
      {writes_bytes(500), {"FAILED"}},
      {writes_bytes(501), {"OK"}},
      {writes_bytes(4000, 1), {"FAILED"}},
  };
  // Run where it is reported, or ahead of it: the same verdict, printed only where it is asked for.
  for (const bool ahead : {false, true})
    for (const Case& c : cases) {
      const FakeFfmpeg fake(c.script);
      CapturedConsole console;
      // Left without a state unless `ahead` is set; test_alac_encoder then has to run the test
      // itself instead of taking a finished verdict.
      std::shared_future<AlacTestVerdict> early;
      if (ahead) {
        early = start_alac_encoder_test();
        // Waiting first makes the next check meaningful: the test has run to its end by then, so a
        // line printed by it would already be in the console.
        early.wait();
        EXPECT_EQ(console.lines(), std::vector<std::string>{}) << c.script;
      }
      EXPECT_EQ(test_alac_encoder(early), c.lines.front() == "OK") << c.script;
      EXPECT_EQ(console.lines(), c.lines) << c.script;
    }
}

TEST(AlacCapability, MissingFfmpegIsATestError) {
  ScratchFolder empty;
  CapturedConsole console;
  bool passed = true;
  std::shared_future<AlacTestVerdict> early;
  {
    // PATH names an empty folder while this is in scope, so no ffmpeg can be found there.
    const testing::ScopedVariable path("PATH", utf8_of(empty.path()));
    passed = test_alac_encoder();
    early = start_alac_encoder_test();
    // The test runs ahead on its own, so it has to finish before PATH is restored at the end of
    // this block; otherwise it could still find the real ffmpeg.
    early.wait();
  }
  EXPECT_FALSE(passed);
  // PATH is back by now, so a false result shows that the earlier verdict was used and the test
  // was not run again.
  EXPECT_FALSE(test_alac_encoder(early));
  const auto lines = console.lines();
  // One line from each of the two reports. The test that ran ahead adds none of its own, and no
  // separate "FAILED" line precedes them.
  ASSERT_EQ(lines.size(), 2U);
  for (const std::string& line : lines)
    EXPECT_EQ(line.rfind("[ALAC TEST] [FAILED] ALAC conversion test error: ", 0), 0U) << line;
}

const std::string kUnusable =
    "      [ALAC ERROR] FFmpeg reported success, but the encoded file is unusable: ";

class AlacFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Half a second of 16-bit stereo. Tests that compare durations overwrite this file with a
    // longer one.
    testing::write_wav(source_, 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {{0.5, 0.3, 440.0}});
  }
  AlacFileResult convert(const std::string& source) {
    return convert_file_to_alac(testing::saved_record(source), album_dir_, settings_,
                                restore_.restorer());
  }

  ScratchFolder scratch_;
  // Built from scratch_, which therefore has to be declared above it. The "_unified" in the name
  // is what the target name drops: take_unified.wav becomes take.m4a.
  std::string source_ = scratch_.file("take_unified.wav");
  std::string album_dir_ = scratch_.file("Album");
  EngineSettings settings_;
  RestoreCalls restore_;
};

TEST_F(AlacFile, FfmpegOutcomes) {
  struct Case {
    std::string script;
    bool success;
    std::vector<std::string> lines;
  };
  // Two limits meet here. An output of 1000 bytes is rejected for its size without a word, while
  // 1001 bytes pass that check and are then read back, which is where the filler is found to be no
  // MP4 file. A status other than 0 fails whatever the size.
  const std::vector<Case> cases = {
      {"stderr   cannot read input \\n\nexit 1", false, {"      [ALAC ERROR] cannot read input"}},
      {"exit 1", false, {}},
      {"exit 0", false, {}},  // no output file
      {writes_bytes(1000), false, {}},
      {writes_bytes(1001), false, {kUnusable + "it is no complete MP4 file with an audio stream"}},
      {writes_bytes(4000, 2), false, {}},
  };
  for (const Case& c : cases) {
    const FakeFfmpeg fake(c.script);
    restore_.calls.clear();
    CapturedConsole console;
    const AlacFileResult result = convert(source_);
    EXPECT_EQ(result.success, c.success) << c.script;
    EXPECT_EQ(console.lines(), c.lines) << c.script;
    // Both names are filled in for a failed conversion too, since the result line of the step
    // prints them either way.
    EXPECT_EQ(result.source_filename, "take_unified.wav");
    EXPECT_EQ(result.target_filename, "take.m4a");
    // All of these cases fail, so no tag call is expected: tags are not written into an encode
    // that was turned down.
    EXPECT_EQ(restore_.calls.size(), c.success ? 1U : 0U) << c.script;
  }
}

// FFmpeg says it succeeded, but what it wrote is not the source in ALAC: the file fails and
// nothing takes its name.
TEST_F(AlacFile, AnEncodeThatExitsZeroIsReadBackBeforeItCounts) {
  const std::string one_second = scratch_.file("one_second.wav");
  testing::write_wav(one_second, 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {{1.0, 0.3, 440.0}});
  // Replaces the half-second source. Three seconds against one makes the short encode clearly
  // wrong in length, while the mono and the cut one are made from this very file.
  testing::write_wav(source_, 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {{3.0, 0.3, 440.0}});
  const std::string alac = scratch_.file("short.m4a");
  const std::string aac = scratch_.file("aac.m4a");
  const std::string mono = scratch_.file("mono.m4a");
  const std::string cut = scratch_.file("cut.m4a");
  // Runs the real ffmpeg, so the files have to be encoded before the loop puts a fake in its
  // place.
  const auto encode = [](const std::string& input, const std::vector<std::string>& options,
                         const std::string& output) {
    std::vector<std::string> argv = {"ffmpeg", "-y", "-v", "error", "-i", input};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(output);
    return run_process(argv, 60.0).exit_code == 0;
  };
  ASSERT_TRUE(encode(one_second, {"-c:a", "alac"}, alac));
  ASSERT_TRUE(encode(source_, {"-ac", "1", "-c:a", "alac"}, mono));
  ASSERT_TRUE(encode(source_, {"-c:a", "alac"}, cut));
  // FFmpeg writes an MP4 file's index after the audio unless told otherwise, so the first half
  // alone has no description of its stream.
  fs::resize_file(path_from_utf8(cut), fs::file_size(path_from_utf8(cut)) / 2);
  std::vector<std::pair<std::string, std::string>> cases{
      {alac, "it lasts 1.0 s for a source of 3.0 s"},
      {mono, "it holds 44100 Hz, 1 channel(s) for a source of 44100 Hz, 2 channel(s)"},
      {cut, "it is no complete MP4 file with an audio stream"},
  };
  // The minimal ffmpeg.exe of the Windows build has no AAC encoder to make this one.
  if (encode(source_, {"-c:a", "aac"}, aac)) cases.emplace_back(aac, "its audio stream is not ALAC");
  for (const auto& [encoded, fault] : cases) {
    SCOPED_TRACE(encoded);
    const FakeFfmpeg fake("copy-to-output " + encoded);
    CapturedConsole console;
    EXPECT_FALSE(convert(source_).success);
    EXPECT_EQ(console.lines(), std::vector<std::string>{kUnusable + fault});
    // A rejected encode must not stay in the album folder, neither under the final name nor under
    // a temporary one.
    EXPECT_TRUE(testing::folder_entries(path_from_utf8(album_dir_)).empty());
  }
}

TEST_F(AlacFile, HangingFfmpegIsStoppedAtTheTimeLimitAndTheCopyGoes) {
  // A child that slept its 30 s out would leave this file: the step must not wait for it.
  const std::string slept = scratch_.file("slept");
  const FakeFfmpeg fake("sleep 30\nwrite-pid " + slept);
  // Short, so that the test ends quickly, and far from the 30 s the fake sleeps.
  settings_.alac_timeout = 0.5;
  // The brackets make the step work on a private copy, so this also checks that the copy is
  // removed when FFmpeg is stopped instead of finishing.
  const std::string source = scratch_.file("hang [1]_unified.wav");
  fs::copy_file(path_from_utf8(source_), path_from_utf8(source));
  ScratchFolder temporary;
  CapturedConsole console;
  {
    const testing::TemporaryFolderOverride override(temporary.path());
    EXPECT_FALSE(convert(source).success);
  }
  EXPECT_FALSE(fs::exists(path_from_utf8(slept)));
  const auto lines = console.lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].rfind("      [ALAC EXCEPTION] ", 0), 0U) << lines[0];
  EXPECT_TRUE(testing::folder_entries(temporary.path()).empty());
}

TEST_F(AlacFile, BadSourcesNeverReachFfmpeg) {
  ScratchFolder logs;
  // The real ffmpeg stands behind the log, so a source that did get through would leave an entry
  // with its path.
  const FakeFfmpeg fake(logs_then_runs_real(logs.path()));
  const std::string empty = scratch_.file("empty_unified.wav");
  const std::string garbage = scratch_.file("garbage_unified.wav");
  testing::write_file_bytes(empty, "");
  testing::write_file_bytes(garbage, std::string(5000, 'x'));

  // An empty or a missing source fails without a line of its own; one that has bytes but cannot be
  // read as sound reports why.
  struct Case {
    std::string path;
    bool exception_line;
  };
  for (const Case& c : {Case{empty, false}, Case{scratch_.file("missing_unified.wav"), false},
                        Case{garbage, true}}) {
    CapturedConsole console;
    EXPECT_FALSE(convert(c.path).success) << c.path;
    const auto lines = console.lines();
    ASSERT_EQ(lines.size(), c.exception_line ? 1U : 0U) << c.path;
    if (c.exception_line) {
      EXPECT_EQ(lines[0].rfind("      [ALAC EXCEPTION] ", 0), 0U) << lines[0];
    }
  }
  EXPECT_TRUE(logged_inputs(logs.path()).empty());
  EXPECT_FALSE(fs::exists(path_from_utf8(album_dir_) / "empty.m4a"));
}

TEST_F(AlacFile, AwkwardNamesGoThroughAPrivateCopyThatIsGoneAfterwards) {
  ScratchFolder logs;
  const FakeFfmpeg fake(logs_then_runs_real(logs.path()));
  for (const std::string name :
       {"夜の歌_unified.wav", "take (live)_unified.wav", "café{1}_unified.wav"}) {
    const std::string source = scratch_.file(name);
    fs::copy_file(path_from_utf8(source_), path_from_utf8(source));
    // Cleared for each name, so the count of 1 below belongs to this conversion alone.
    restore_.calls.clear();
    CapturedConsole console;
    const AlacFileResult result = convert(source);
    ASSERT_TRUE(result.success) << name;
    EXPECT_TRUE(console.lines().empty());
    EXPECT_EQ(result.target_filename, m4a_name_for(name));
    const std::string target =
        utf8_of(path_from_utf8(album_dir_) / path_from_utf8(result.target_filename));
    EXPECT_EQ(testing::probe_audio(target).codec_name, "alac");
    // Tags come from the source itself, never from the copy, and go into the .m4a before it takes
    // its name beside the others.
    ASSERT_EQ(restore_.calls.size(), 1U);
    EXPECT_EQ(restore_.calls[0].first, source);
    EXPECT_EQ(path_from_utf8(restore_.calls[0].second).parent_path(), path_from_utf8(album_dir_));
    EXPECT_NE(restore_.calls[0].second, target);
  }
  const std::vector<std::string> inputs = logged_inputs(logs.path());
  // The log covers the whole loop: three names, one FFmpeg call for each.
  ASSERT_EQ(inputs.size(), 3U);
  for (const std::string& input : inputs) {
    const fs::path copy = path_from_utf8(input);
    // FFmpeg was given the copy under a plain name, not the source with its awkward one.
    EXPECT_EQ(utf8_of(copy.filename()).rfind("temp_audio_", 0), 0U) << input;
    EXPECT_FALSE(fs::exists(copy)) << input;
    EXPECT_FALSE(fs::exists(copy.parent_path())) << input;  // the private folder went too
  }
}

TEST_F(AlacFile, PlainNameInAnAwkwardFolderIsHandedOverUnchanged) {
  ScratchFolder logs;
  const FakeFfmpeg fake(logs_then_runs_real(logs.path()));
  fs::create_directory(path_from_utf8(scratch_.file("録音 (2024)")));
  const std::string source = scratch_.file("録音 (2024)/take_unified.wav");
  fs::copy_file(path_from_utf8(source_), path_from_utf8(source));
  ASSERT_TRUE(convert(source).success);
  // The file name decides whether a copy is made, not the folder: the parentheses and Japanese
  // characters stand in the folder here, and FFmpeg still gets the source's own path.
  EXPECT_EQ(logged_inputs(logs.path()), std::vector<std::string>{source});
}

TEST_F(AlacFile, TwoConversionsOfOneSourceNeverShareACopy) {
  ScratchFolder logs;
  // The pause keeps both copies alive at the same time.
  const FakeFfmpeg fake(logs_then_runs_real(logs.path(), "sleep 0.5\n"));
  const std::string source = scratch_.file("同じ_unified.wav");
  fs::copy_file(path_from_utf8(source_), path_from_utf8(source));
  // Both threads run this at once. They share the source and the settings, and the empty restorer
  // keeps the recording one, which has no lock, out of it.
  auto convert_to = [&](const std::string& target) {
    return encode_alac(source, target, settings_, [](const std::string&, const std::string&) {});
  };
  auto first = std::async(std::launch::async, convert_to, scratch_.file("one/a.m4a"));
  auto second = std::async(std::launch::async, convert_to, scratch_.file("two/a.m4a"));
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  const auto inputs = logged_inputs(logs.path());
  ASSERT_EQ(inputs.size(), 2U);
  // With one shared copy, the conversion that finished first would remove the file the other one
  // is still reading.
  EXPECT_NE(inputs[0], inputs[1]);
}

// The scan that measured the unified file encoded it as well: that encode is delivered, no FFmpeg
// runs. One that is not the source in ALAC is passed over for an encode of the file, without a
// word: it is no fault of the source.
TEST_F(AlacFile, AnEncodeMadeBeforehandIsDeliveredWhenItIsTheSourceInAlac) {
  testing::write_wav(source_, 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {{3.0, 0.3, 440.0}});
  const std::string one_second = scratch_.file("one_second.wav");
  testing::write_wav(one_second, 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {{1.0, 0.3, 440.0}});
  // Reuses one output file for both encodes, so the bytes are read into memory before the next
  // call overwrites it.
  const auto encode = [&](const std::string& input) {
    const std::string output = scratch_.file("encoded.m4a");
    EXPECT_EQ(run_process({"ffmpeg", "-y", "-v", "error", "-i", input, "-c:a", "alac", output}, 60)
                  .exit_code,
              0);
    return testing::read_file_bytes(output);
  };
  struct Case {
    const char* name;
    std::string encoded;
    bool delivered;  // else FFmpeg encodes the file
  } cases[] = {
      {"the source in ALAC", encode(source_), true},
      {"a second of it", encode(one_second), false},
      {"no MP4 file", std::string(5000, 'x'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the .m4a of the case before, so that what is read back below was delivered by this
    // one.
    fs::remove_all(path_from_utf8(album_dir_));
    SaveResult record = testing::saved_record(source_);
    // Takes the place of the encode made during measuring: a temporary owned through the record,
    // filled with the bytes of the case.
    record.alac_encode = std::make_shared<OutputFile>(scratch_.file("encoded_alongside"),
                                                      Durability::intermediate);
    testing::write_file_bytes(record.alac_encode->path(), c.encoded);
    // Where the encode should be delivered, a fake that fails makes an unwanted FFmpeg run
    // visible; where it should be passed over, the real one has to do the work.
    const FakeFfmpeg fake(c.delivered ? "exit 1" : "run-real");
    restore_.calls.clear();
    CapturedConsole console;
    const AlacFileResult result = convert_file_to_alac(record, album_dir_, settings_,
                                                       restore_.restorer());
    EXPECT_TRUE(result.success) << console.text();
    EXPECT_TRUE(console.lines().empty()) << console.text();
    // The tag step runs once either way, as the encode made beforehand has no tags restored to it
    // yet.
    EXPECT_EQ(restore_.calls.size(), 1U);
    EXPECT_EQ(fake.calls(), c.delivered ? 0 : 1);
    const std::string delivered = testing::read_file_bytes(album_dir_ + "/take.m4a");
    // The restorer here changes nothing, so a delivered encode matches byte for byte. A new encode
    // of the three seconds cannot equal one second of sound or the filler.
    EXPECT_EQ(delivered == c.encoded, c.delivered);
    const std::string temporary = record.alac_encode->path();
    // The record is the last holder, so letting go of it has to remove the temporary, whether its
    // encode was delivered or not.
    record.alac_encode.reset();
    EXPECT_FALSE(fs::exists(path_from_utf8(temporary)));
  }
}

TEST_F(AlacFile, TagStepFailureStillLeavesASuccess) {
  CapturedConsole console;
  // The audio is complete before tags are added, so a restorer that throws costs a warning and not
  // the file.
  const bool made = encode_alac(
      source_, scratch_.file("Album/take.m4a"), settings_,
      [](const std::string&, const std::string&) { throw std::runtime_error("tag writer gone"); });
  EXPECT_TRUE(made);
  EXPECT_EQ(console.lines(), std::vector<std::string>{
                                 "      [WARNING] Metadata restoration failed: tag writer gone"});
}

TEST_F(AlacFile, RealEncodeKeepsRateAndDepth) {
  struct Case {
    int rate_hz;
    int subtype;
    int bits;
  };
  // Covers both depths, and 24 bits at two rates, so neither a fixed rate nor a fixed depth in the
  // encode would pass.
  for (const Case c : {Case{44100, SF_FORMAT_PCM_16, 16}, Case{96000, SF_FORMAT_PCM_24, 24},
                       Case{48000, SF_FORMAT_PCM_24, 24}}) {
    const std::string source = scratch_.file(fmt::format("r{}_{}_unified.wav", c.rate_hz, c.bits));
    testing::write_wav(source, c.rate_hz, 2, SF_FORMAT_WAV | c.subtype, {{0.5, 0.3, 440.0}});
    const AlacFileResult result = convert_file_to_alac(testing::saved_record(source), album_dir_,
                                                       settings_, copy_metadata_wav_to_m4a);
    ASSERT_TRUE(result.success) << source;
    const auto stream =
        testing::probe_audio(utf8_of(path_from_utf8(album_dir_) / result.target_filename));
    EXPECT_EQ(stream.codec_name, "alac");
    EXPECT_EQ(stream.sample_rate, c.rate_hz);
    // FFmpeg decodes 24-bit ALAC into 32-bit samples, so the depth has to be read from the raw
    // sample size and not from the sample format.
    EXPECT_EQ(stream.bits_per_raw_sample, c.bits);
    EXPECT_EQ(stream.channels, 2);
  }
}

}  // namespace
}  // namespace corvala
