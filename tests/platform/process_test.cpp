#include "platform/process.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <thread>

#include "platform/interrupt.h"
#include "support/fixtures.h"

namespace corvala {
namespace {

using testing::FakeFfmpeg;
using testing::ScratchFolder;

TEST(RunProcess, CapturesBothStreamsWholeWithoutDeadlock) {
  // Far more than a pipe buffer on each stream, interleaved, so a runner reading one stream at a
  // time would block forever.
  std::string steps;
  for (int i = 0; i < 2000; ++i) steps += fmt::format("stdout out-{0}\\n\nstderr err-{0}\\n\n", i);
  steps += "stdout " + std::string(300000, 'z') + "\nexit 3";
  const FakeFfmpeg fake(steps);
  const ProcessOutput output = run_process({"ffmpeg"}, 60);
  EXPECT_EQ(output.exit_code, 3);
  // "out-0\n" ... "out-1999\n" add up to 16890 bytes.
  EXPECT_EQ(output.out.size(), 16890u + 300000u);
  EXPECT_NE(output.out.find("out-1999\n"), std::string::npos);
  EXPECT_NE(output.err.find("err-1999\n"), std::string::npos);
}

TEST(RunProcess, StandardInputIsTheNullDevice) {
  const FakeFfmpeg fake("echo-stdin\nstdout done\\n");
  EXPECT_EQ(run_process({"ffmpeg"}, 10).out, "done\n");
}

// A feed several pipes long, written in pieces of every size, to a child that only starts reading
// once the pipe is full: the feed waits for room however it waits, and the child gets every byte
// in order. A child that ends without reading ends the feed instead of leaving it waiting.
TEST(RunProcess, AFeedReachesASlowChildWholeAndEndsWithAChildThatLeaves) {
  std::string fed;
  for (std::size_t i = 0; fed.size() < (3u << 20); ++i) fed += fmt::format("{:07}|", i);
  const InputFeed feed = [&fed](ChildInput& input) {
    for (std::size_t at = 0, piece = 1; at < fed.size(); at += piece, piece = piece * 3 % 300007)
      input.write(fed.data() + at, std::min(piece, fed.size() - at));
  };
  {
    const FakeFfmpeg fake("sleep 0.3\necho-stdin");
    const ProcessOutput output = run_process({"ffmpeg"}, 60, feed);
    EXPECT_EQ(output.exit_code, 0);
    EXPECT_TRUE(output.out == fed) << output.out.size() << " bytes of " << fed.size();
  }
  {
    const FakeFfmpeg fake("sleep 0.3\nexit 4");
    EXPECT_EQ(run_process({"ffmpeg"}, 60, feed).exit_code, 4);
  }
}

// A limit too far away for the clock's arithmetic is no limit, not one that has already passed.
TEST(RunProcess, AFarLimitIsNoLimit) {
  const FakeFfmpeg fake("stdout done\\n");
  for (const double seconds : {1e10, 1e300, std::numeric_limits<double>::infinity()})
    EXPECT_EQ(run_process({"ffmpeg"}, seconds).out, "done\n") << seconds;
}

// The child would leave a file once its sleep is over: the runner that returns without it did not
// wait the sleep out, however slow the machine.
TEST(RunProcess, TimeoutKillsAndReapsTheChild) {
  ScratchFolder folder;
  const std::string slept = folder.file("slept");
  const FakeFfmpeg fake("sleep 30\nwrite-pid " + slept);
  EXPECT_THROW(run_process({"ffmpeg"}, 0.3), ProcessTimeout);
  EXPECT_FALSE(fs::exists(path_from_utf8(slept)));
}

// A child that leaves a grandchild behind holding its pipes, then hangs: the runner must neither
// wait for the grandchild nor leave it running.
TEST(RunProcess, TimeoutEndsTheWholeProcessTree) {
  ScratchFolder folder;
  std::string pid_file;
  // The limit must fall once the grandchild is there; a loaded machine may take longer than the
  // first limit to start two processes, so each miss doubles it.
  for (double limit = 1.0; limit <= 512.0 && (pid_file.empty() || !fs::exists(path_from_utf8(pid_file)));
       limit *= 2) {
    pid_file = folder.file(fmt::format("sleeper-{}.pid", limit));
    const FakeFfmpeg fake("spawn-sleeper 60 " + pid_file + "\nsleep 60");
    EXPECT_THROW(run_process({"ffmpeg"}, limit), ProcessTimeout);
  }
  const std::string pid = testing::read_file_bytes(pid_file);
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(testing::wait_for_process_end(std::stol(pid), 600.0)) << "grandchild " << pid;
  EXPECT_FALSE(fs::exists(path_from_utf8(pid_file + ".slept"))) << "the runner waited for the grandchild";
}

TEST(RunProcessDeathTest, InterruptionEndsTheWholeProcessTree) {
  // The interruption flag cannot be lowered again, so the run happens in a child process.
  ScratchFolder folder;
  const std::string pid_file = folder.file("sleeper.pid");
  const FakeFfmpeg fake("spawn-sleeper 600 " + pid_file + "\nsleep 600");
  EXPECT_EXIT(
      {
        // The user presses the key once the grandchild is there (its pid file holds its pid),
        // however long a busy machine takes to start it.
        std::thread user([&pid_file] {
          // Bounded only so that a fake that never starts its grandchild fails instead of hanging.
          for (int i = 0; i < 30000 && testing::read_file_bytes(pid_file).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          interrupt::request();
        });
        bool interrupted = false;
        try {
          run_process({"ffmpeg"}, 3600);
        } catch (const Interrupted&) {
          interrupted = true;
        }
        user.join();
        const std::string pid = testing::read_file_bytes(pid_file);
        const bool ended = !pid.empty() && testing::wait_for_process_end(std::stol(pid), 600.0);
        std::exit(interrupted && ended ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A Corvala killed outright takes its FFmpeg with it: nothing goes on writing into the album.
TEST(RunProcessDeathTest, TheChildDiesWithItsParent) {
  if (!testing::death_tests_fork())
    GTEST_SKIP() << "the dying process must be a fork that shares the test's pid file; on Windows "
                    "the job object's kill-on-close ends the child";
  ScratchFolder folder;
  const std::string pid_file = folder.file("ffmpeg.pid");
  const FakeFfmpeg fake("write-pid " + pid_file + "\nsleep 600");
  EXPECT_EXIT(
      {
        std::thread worker([] {
          try {
            run_process({"ffmpeg"}, 3600);
          } catch (...) {
          }
        });
        worker.detach();
        for (int i = 0; i < 30000 && testing::read_file_bytes(pid_file).empty(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::abort();  // ends the process at once, as a crash or kill -9 would
      },
      [](int) { return true; }, "");
  const std::string pid = testing::read_file_bytes(pid_file);
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(testing::wait_for_process_end(std::stol(pid), 600.0)) << "ffmpeg " << pid;
}

TEST(RunProcess, ChildrenTakeNoOtherOpenFileWithThem) {
  // A file another worker has open while a child starts must be deletable once that worker is done
  // with it, even while the child still runs.
  ScratchFolder folder;
  const fs::path path = path_from_utf8(folder.file("temp_audio_1.wav"));
  auto file = std::make_unique<std::ofstream>(path, std::ios::binary);
  *file << "audio";
  // The child runs until the test lets it go, so the file is deleted while the child surely runs.
  const std::string started = folder.file("started");
  const std::string release = folder.file("release");
  const FakeFfmpeg fake("write-pid " + started + "\nwait-file " + release);
  std::thread worker([] { run_process({"ffmpeg"}, 3600); });
  while (!fs::exists(path_from_utf8(started))) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  file.reset();
  std::error_code error;
  EXPECT_TRUE(fs::remove(path, error)) << error.message();
  testing::write_file_bytes(release, "");
  worker.join();
}

TEST(RunProcess, MissingProgramIsToldApartFromOtherFailures) {
  EXPECT_THROW(run_process({"corvala-no-such-program"}, 5), ProcessNotFound);
  // A file exists but is no program (and may not be run): a start failure, not "not found". Its
  // name ends in ".exe" because Windows looks for "<name>.exe" when the name has no extension.
  ScratchFolder folder;
  testing::write_file_bytes(folder.file("program.exe"), "not a program\n");
  try {
    run_process({folder.file("program.exe")}, 5);
    FAIL() << "a text file cannot be started";
  } catch (const ProcessNotFound&) {
    FAIL() << "an existing file is not a missing program";
  } catch (const std::runtime_error&) {
  }
}

TEST(RunProcess, ArgumentsReachTheChildUnchanged) {
  const FakeFfmpeg fake("log-args -");
  // Quotes, backslashes and spaces are what a Windows command line must carry through.
  const ProcessOutput output = run_process(
      {"ffmpeg", "-i", "a b", "x;y", "$(z)", "夜の歌", "\"q\"", "C:\\dir\\", "a\\\"b", "", "%PATH%"},
      10);
  EXPECT_EQ(output.out, "-i\na b\nx;y\n$(z)\n夜の歌\n\"q\"\nC:\\dir\\\na\\\"b\n\n%PATH%\n");
}

TEST(DecodeUtf8Lossy, ReplacesInvalidSequences) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"plain", "plain"},
      {"\xE5\xA4\x9C", "夜"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE5\xA4", "\xEF\xBF\xBD"},                 // cut short at the end
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},     // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace corvala
