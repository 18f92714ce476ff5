#include "platform/console.h"

#include "platform/status_line.h"

#include <iostream>

#ifdef _WIN32
#include <windows.h>
#endif

namespace corvala {

void TeeOutput::write(std::string_view text) {
  std::lock_guard lock(mutex_);
  file1_.write(text.data(), static_cast<std::streamsize>(text.size()));
  file2_.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void TeeOutput::flush() {
  std::lock_guard lock(mutex_);
  file1_.flush();
  file2_.flush();
}

namespace console {
namespace {

struct State {
  std::mutex mutex;  // guards writes to `sink` when no tee is installed
  std::ostream* sink = &std::cout;
  TeeOutput* tee = nullptr;

  State() {
#ifdef _WIN32
    // Names are UTF-8 throughout; the console must show them as such.
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
#endif
  }
};

State& state() {
  static State instance;
  return instance;
}

void write(std::string_view text, bool flush_now) {
  // A status line on the terminal goes before the line takes its place.
  std::lock_guard status_lock(status_line::mutex());
  status_line::erase_locked();
  State& s = state();
  if (s.tee != nullptr) {
    s.tee->write(text);
    if (flush_now) s.tee->flush();
    return;
  }
  std::lock_guard lock(s.mutex);
  s.sink->write(text.data(), static_cast<std::streamsize>(text.size()));
  if (flush_now) s.sink->flush();
}

}  // namespace

void line(std::string_view text) {
  std::string whole;
  whole.reserve(text.size() + 1);
  whole.append(text);
  whole.push_back('\n');
  // Each line reaches a pipe or a file as it is printed, not when a block buffer fills: a script
  // or `tee` follows the run live.
  write(whole, true);
}

void prompt(std::string_view text) { write(text, true); }

void flush() { write({}, true); }

std::optional<std::string> read_line() {
  std::string answer;
  if (!std::getline(std::cin, answer)) return std::nullopt;
  if (!answer.empty() && answer.back() == '\r') answer.pop_back();
  return answer;
}

void install(TeeOutput* tee) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.tee = tee;
}

void redirect(std::ostream* sink) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.sink = sink != nullptr ? sink : &std::cout;
}

}  // namespace console
}  // namespace corvala
