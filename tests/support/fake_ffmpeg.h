// A fake `ffmpeg` first on PATH: a small program (fake_ffmpeg/main.cpp) copied into a private folder
// as `ffmpeg` (`ffmpeg.exe` on Windows), which runs the steps written beside it, one per line, in
// order, then exits 0:
//
//   stdout TEXT / stderr TEXT   writes TEXT; \n \r \t \\ and \xHH are escapes, no line end is added
//   echo-stdin                  copies standard input to standard output, to its end
//   sleep SECONDS               waits (fractions allowed)
//   exit CODE                   ends with that status
//   kill-self                   ends abnormally (SIGKILL; on Windows a crash status)
//   interrupt-parent            presses Ctrl+C for the program that started it (SIGINT; on Windows
//                               its control handlers run as the console would run them)
//   log-args FILE               writes the arguments, one per line, to FILE ("-": standard output)
//   copy-input FILE             copies the file given after -i to FILE (standard input, read to its
//                               end, when that is pipe:0; run-real then reads the copy)
//   write-output BYTES          writes BYTES zero bytes to the last argument
//   copy-to-output FILE         copies FILE to the last argument
//   run-real                    runs the real ffmpeg (found on PATH when the fake was made) with the
//                               same arguments and output, and ends with its status
//   spawn-sleeper SECONDS FILE  starts a grandchild that holds the output pipes, writes its process id
//                               to FILE, sleeps SECONDS and then writes FILE.slept; goes on once
//                               FILE stands
//   copy-file FROM TO           copies FROM to TO (one-word names)
//   write-pid FILE              writes its own process id to FILE
//   wait-file FILE              waits until FILE stands
//   on-call N STEP              STEP only in the N-th run of this fake (counted from 1)
//   on-arg TEXT STEP            STEP only when an argument equals TEXT (one word)
//   on-input TEXT STEP          STEP only when the file after -i contains TEXT (one word)
//   # ...                       a comment; empty lines are skipped too
//
// In FILE, "{call}" is the number of the run; a relative FILE lies in the fake's own folder.
#pragma once

#include <string>

#include "platform/files.h"
#include "support/system.h"

namespace corvala::testing {

// Steps that answer the version and filter checks as a working ffmpeg does; more steps may follow.
inline constexpr const char* kPassesTheChecks =
    "on-arg -version stdout ffmpeg\\n\n"
    "on-arg -version exit 0\n"
    "on-arg -filters stdout  ... ebur128 A->A\\n\n"
    "on-arg -filters exit 0\n";

// Puts a fake ffmpeg running `steps` first on PATH for the life of the object.
class FakeFfmpeg {
 public:
  explicit FakeFfmpeg(const std::string& steps);
  FakeFfmpeg(const FakeFfmpeg&) = delete;
  FakeFfmpeg& operator=(const FakeFfmpeg&) = delete;

  const fs::path& folder() const { return folder_.path(); }
  // The fake program itself.
  fs::path program() const;
  // A file in the fake's folder (where relative step files go).
  std::string file(const std::string& name) const { return folder_.file(name); }
  // How many times the fake has been started.
  int calls() const;

 private:
  ScratchFolder folder_;
  std::string real_ffmpeg_;
  ScopedVariable path_;
};

}  // namespace corvala::testing
