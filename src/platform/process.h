// Child processes: started from an argument vector (never through a shell), standard input from the
// null device, both output streams captured whole, killed and reaped when their time is up.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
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

// The child stopped reading its standard input (it ended, or closed it).
struct ChildInputClosed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The write end of a child's standard input.
class ChildInput {
 public:
  virtual ~ChildInput() = default;
  // Blocks until the child has taken the bytes into its pipe; throws ChildInputClosed.
  virtual void write(const void* bytes, std::size_t size) = 0;
};

// Fills a child's standard input; the child reads the end of it when this returns.
using InputFeed = std::function<void(ChildInput&)>;

// run_process with `feed` writing the child's standard input on a thread of its own while the
// child runs, so that a child can consume a stream as it is made. A feed that throws closes the
// input, and its failure is what this throws once the child is gone; a child that ends early makes
// the feed's next write throw ChildInputClosed, which only ends the feed, and the child's own exit
// tells what happened. On a timeout or an interruption the child is ended, which ends the feed.
ProcessOutput run_process(const std::vector<std::string>& argv, double timeout_seconds,
                          const InputFeed& feed);

// Takes one of a child's output streams as it arrives, in pieces of any size, instead of keeping it
// whole in ProcessOutput: a long scan's frame reports need not all be held at once.
using OutputSink = std::function<void(std::string_view bytes)>;

// run_process with the feed (when given), standard error handed to `error_sink` and standard
// output to `output_sink`.
ProcessOutput run_process(const std::vector<std::string>& argv, double timeout_seconds,
                          const InputFeed* feed, const OutputSink& error_sink,
                          const OutputSink& output_sink);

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
