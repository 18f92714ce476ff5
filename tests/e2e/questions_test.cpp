// The program's two questions, read through a pipe as they come out: each appears after every line
// that comes before it, and nothing comes between a question and what its answer starts.
#include <gtest/gtest.h>
#include <sndfile.h>

#include "support/conversation.h"
#include "support/fixtures.h"

namespace corvala {
namespace {

using testing::ScratchFolder;

TEST(Questions, EachAppearsAfterEveryLineBeforeIt) {
  ScratchFolder work;
  testing::write_wav(work.file("a.wav"), 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                     {{0.5, 0.0}, {3.0, 0.5, 440}, {0.5, 0.0}});
  testing::write_wav(work.file("b.wav"), 96000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24,
                     {{0.5, 0.0}, {3.0, 0.3, 330}, {0.5, 0.0}});
  const std::string cd_question = "Convert to CD format? (y/n): ";
  const std::string exit_question = "Press Enter to exit...\n";
  const auto run = testing::converse_with_corvala(
      {work.file("a.wav"), work.file("b.wav")}, {{cd_question, "y\n"}, {exit_question, "\n"}});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  ASSERT_EQ(run.out_at_question.size(), 2u) << run.out;

  // When the CD question came out, STEP3's closing line and the question's own lines had too.
  const std::string& at_cd = run.out_at_question[0];
  EXPECT_EQ(run.out.substr(0, at_cd.size()), at_cd);
  EXPECT_NE(at_cd.find("\nSuccessfully converted 2 files with metadata preservation\n"),
            std::string::npos)
      << at_cd;
  EXPECT_NE(at_cd.find("\n1 file(s) would be converted.\n" + cd_question), std::string::npos)
      << at_cd;
  // The answer is not echoed through a pipe: the step's first lines follow the question at once.
  EXPECT_EQ(run.out.substr(at_cd.size(), 28), "\nConverting to CD format... ");

  // The exit question is the last text, after the CD step's closing lines and the log's line.
  const std::string& at_exit = run.out_at_question[1];
  EXPECT_EQ(at_exit, run.out);
  EXPECT_NE(at_exit.find("CD format conversion completed\n"), std::string::npos) << at_exit;
  EXPECT_NE(at_exit.find("\nAll processing completed\n\n" + exit_question), std::string::npos)
      << at_exit;
}

}  // namespace
}  // namespace corvala
