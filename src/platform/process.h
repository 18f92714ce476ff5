// Child processes: started from an argument vector (never through a shell), standard input from the
// null device, both output streams captured whole, killed and reaped when their time is up.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace corvala {

struct ProcessOutput {
  int exit_code = 0;   // negative when ended by a signal
  std::string out;     // raw bytes of standard output
  std::string err;     // raw bytes of standard error
};

// The program could not be found on the search path.
struct ProcessNotFound : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The time limit passed; the child has been killed and waited for.
struct ProcessTimeout : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs argv[0] (looked up on the search path) with the rest as its arguments. Any other failure to
// start or run the child throws std::runtime_error.
ProcessOutput run_process(const std::vector<std::string>& argv, double timeout_seconds);

// What a user does when FFmpeg cannot be used, as one line: install it; on Windows, where the
// release zip brings ffmpeg.exe and a child is looked for beside the program first, keep that
// file beside corvala.exe.
std::string ffmpeg_setup_advice();

// Bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(const std::string& bytes);

#ifdef _WIN32
// The UTF-8 arguments as one Windows command line, each quoted so that CommandLineToArgvW gives it
// back unchanged.
std::wstring windows_command_line(const std::vector<std::string>& argv);
#endif

}  // namespace corvala
