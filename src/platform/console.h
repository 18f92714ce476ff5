// The program's standard output and console input. Every message passes through here as one whole
// line, so lines from worker threads never interleave and a capture sees exactly what the user saw.
#pragma once

#include <fmt/format.h>

#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvala {

// Standard output while a run is captured: text goes to the console (file1), then to the capture
// buffer (file2), under one lock so both sinks see the same lines in the same order.
class TeeOutput {
 public:
  TeeOutput(std::ostream& file1, std::ostream& file2) : file1_(file1), file2_(file2) {}
  void write(std::string_view text);
  void flush();

 private:
  std::mutex mutex_;
  std::ostream& file1_;
  std::ostream& file2_;
};

namespace console {

// Writes `line` and a line end as one piece.
void line(std::string_view line);

template <typename... Args>
void print(fmt::format_string<Args...> format, Args&&... args) {
  line(fmt::format(format, std::forward<Args>(args)...));
}

// While one of these lives, the lines its thread prints are held in it instead of printed: a
// worker's lines about one file then reach the console together, where the stage prints that
// file's result, and not between the lines of another file. Not nested.
class HeldLines {
 public:
  HeldLines();
  ~HeldLines();
  HeldLines(const HeldLines&) = delete;
  HeldLines& operator=(const HeldLines&) = delete;
  // What was held so far, in order; the holding goes on.
  std::vector<std::string> take();

 private:
  std::vector<std::string> lines_;
};

// Prints lines held on a worker, one by one.
void lines(const std::vector<std::string>& held);

// Text without a line end, flushed at once (a question waiting for an answer).
void prompt(std::string_view text);
void flush();

// One line from standard input without its line end; nothing when input is closed or at its end.
std::optional<std::string> read_line();

// Makes `tee` the standard output until it is uninstalled with nullptr. Main thread only, while no
// worker thread runs.
void install(TeeOutput* tee);

// Where text goes while no TeeOutput is installed: std::cout unless a test redirects it.
void redirect(std::ostream* sink);

}  // namespace console
}  // namespace corvala
