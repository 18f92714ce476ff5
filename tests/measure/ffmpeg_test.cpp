/*
 * Checks how FFmpeg is probed and started: the reasons given when it cannot measure, the exact
 * arguments of the loudness scan and the ALAC encodes, and what becomes of its output. Scripted
 * fakes stand in for the program, so exit codes, stray bytes and line ends can be chosen at will.
 * The runner tests work from a scratch current folder, since the names they pass are relative. Two
 * tests run the real FFmpeg, because a fake accepts arguments that the real program might refuse.
 */
#include "measure/ffmpeg.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <string>
#include <vector>

#include "support/fixtures.h"

namespace corvala {
namespace {

using testing::FakeFfmpeg;
using testing::ScopedVariable;
using testing::ScratchFolder;

// Needs a real ffmpeg with the ebur128 filter on the search path; without one this fails rather
// than skips.
TEST(FfmpegCheck, RealFfmpegPasses) {
  const FfmpegCheck check = check_ffmpeg_availability();
  EXPECT_TRUE(check.ok) << check.reason;
  EXPECT_EQ(check.reason, "");
}

TEST(FfmpegCheck, ReportsWhyFfmpegCannotMeasure) {
  struct Case {
    const char* name;
    std::string script;
    std::string reason;
  };
  const Case cases[] = {
      {"version probe fails", "exit 1", "FFmpeg command not found"},
      {"filter probe fails", "on-arg -version exit 0\nexit 2",
       "Cannot check FFmpeg filters"},
      {"no ebur128 in the filter list", "stdout  ... volume           A->A       Change volume.\\n",
       "ebur128 filter not available in FFmpeg"},
      // The filter list is read from standard output only.
      {"ebur128 only on standard error", "stderr  ... ebur128          A->N       EBU R128\\n",
       "ebur128 filter not available in FFmpeg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFfmpeg fake(c.script);
    const FfmpegCheck check = check_ffmpeg_availability();
    EXPECT_FALSE(check.ok);
    // Only the start is compared, so a reason may go on with details. A reason shorter than
    // expected is compared whole and fails.
    EXPECT_EQ(check.reason.substr(0, c.reason.size()), c.reason);
  }

  // The \xff is not valid UTF-8: a broken byte in the filter list must not hide the filter.
  FakeFfmpeg with_ebur128("on-arg -filters stdout  ... ebur128 \\xff A->N  EBU R128 scanner.\\n");
  EXPECT_TRUE(check_ffmpeg_availability().ok);
}

TEST(FfmpegCheck, MissingOrUnstartableProgram) {
  ScratchFolder empty;
  {
    // The inner scope puts PATH back before the fake below is set up.
    ScopedVariable path("PATH", utf8_of(empty.path()));
    const FfmpegCheck check = check_ffmpeg_availability();
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(check.reason, "FFmpeg not installed");
  }
  FakeFfmpeg fake("exit 0");
  // Neither a program the system can load nor allowed to run.
  testing::write_file_bytes(utf8_of(fake.program()), "not a program\n");
  fs::permissions(fake.program(), fs::perms::owner_read);
  // With the fake's folder alone on PATH, the search cannot pass over the unusable file and find a
  // real ffmpeg further on.
  ScopedVariable path("PATH", utf8_of(fake.folder()));
  const FfmpegCheck check = check_ffmpeg_availability();
  EXPECT_FALSE(check.ok);
  EXPECT_EQ(check.reason.rfind("FFmpeg check error: ", 0), 0u) << check.reason;
}

// A fake that prints each argument on a line of standard output, and some text with mixed line
// ends and a broken UTF-8 byte on standard error.
constexpr const char* kEcho =
    "log-args -\n"
    "stderr one\\r\\ntwo\\rthree\\xff\\n\n"
    "exit 3";

class FfmpegRunners : public ::testing::Test {
 protected:
  void SetUp() override { fs::current_path(work_.path()); }
  void TearDown() override { fs::current_path(saved_); }

  // Read while the fixture is constructed, before SetUp changes the folder. TearDown returns there
  // before work_ is destroyed, so the scratch folder is not the current one when it goes.
  fs::path saved_ = fs::current_path();
  ScratchFolder work_;
  FakeFfmpeg fake_{kEcho};

  // Relative names that FFmpeg would read as an option and as a protocol.
  const std::string source_ = "-odd name.wav";
  const std::string target_ = "concat:x.m4a";
  std::string absolute(const std::string& name) const { return work_.file(name); }
};

// The frame reports come on standard output, cut into lines apart from standard error's: of a
// loudness scan only the last integrated loudness and true peak are kept, after the rest.
TEST_F(FfmpegRunners, LoudnessScanKeepsItsArgumentsLineEndsAndLastReports) {
  // The loudness arrives in two pieces, "-20" and ".500", with standard error's text between them;
  // they must still join to -20.500.
  const FakeFfmpeg scanner(
      "log-args args.txt\n"
      "stdout frame:0    pts:0       pts_time:0\\nlavfi.r128.M=-21.000\\nlavfi.r128.I=-20\n"
      "stderr one\\r\\ntwo\\rthree\\xff\\n\n"
      "stdout .500\\nlavfi.r128.true_peak=0.250\\n\n"
      "exit 3");
  const ProcessOutput scan = run_loudness_scan(source_, 30);
  EXPECT_EQ(scan.exit_code, 3);
  EXPECT_EQ(testing::split_lines(testing::read_file_bytes(scanner.file("args.txt"))),
            (std::vector<std::string>{"-i", absolute(source_), "-vn", "-af",
                                      "ebur128=peak=true:metadata=1,ametadata=mode=print:file=-",
                                      "-f", "null", "-"}));
  // The scan keeps \r\n and \r as they came, and the byte \xff becomes U+FFFD, which is EF BF BD
  // in UTF-8. The frame and lavfi.r128.M lines are dropped.
  EXPECT_EQ(scan.err,
            "one\r\ntwo\rthree\xEF\xBF\xBD\nlavfi.r128.I=-20.500\nlavfi.r128.true_peak=0.250\n");
  EXPECT_EQ(scan.out, "");
}

TEST_F(FfmpegRunners, AlacRunsGetAbsolutePathsAndNewlineEnds) {
  const ProcessOutput test = run_alac_test_encode(source_, target_);
  EXPECT_EQ(test.exit_code, 3);
  EXPECT_EQ(testing::split_lines(test.out),
            (std::vector<std::string>{"-y", "-v", "error", "-i", absolute(source_), "-c:a", "alac",
                                      absolute(target_)}));
  // Unlike the scan, these runs turn both \r\n and a lone \r into \n.
  EXPECT_EQ(test.err, "one\ntwo\nthree\xEF\xBF\xBD\n");

  const ProcessOutput encode = run_alac_encode(source_, target_, 5);
  EXPECT_EQ(encode.exit_code, 3);
  EXPECT_EQ(testing::split_lines(encode.out),
            (std::vector<std::string>{"-y", "-v", "error", "-i", absolute(source_), "-c:a", "alac",
                                      "-vn", "-f", "ipod", absolute(target_)}));
  EXPECT_EQ(encode.err, "one\ntwo\nthree\xEF\xBF\xBD\n");
}

TEST(FfmpegAlac, RealFfmpegEncodesWithTheseArguments) {
  ScratchFolder folder;
  const std::string wav = folder.file("-take 1.wav");
  testing::write_wav(wav, 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {{0.5, 0.3, 440.0}});
  for (const bool muxer : {false, true}) {
    const std::string m4a = folder.file(muxer ? "ipod.m4a" : "test.m4a");
    const ProcessOutput run =
        muxer ? run_alac_encode(wav, m4a, 60) : run_alac_test_encode(wav, m4a);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_GT(fs::file_size(path_from_utf8(m4a)), 500u);
  }
}

}  // namespace
}  // namespace corvala
