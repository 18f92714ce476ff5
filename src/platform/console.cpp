#include "platform/console.h"

#include "platform/status_line.h"

#include <iostream>
#include <utility>

#ifdef _WIN32
#include <windows.h>

#include <thread>

#include "platform/interrupt.h"
#endif

namespace corvala {
namespace {

#ifdef _WIN32

// The C runtime passes UTF-8 to the console byte by byte, which the console does not put together
// again (Japanese names come out as "å¤æã"): text for a console goes to it as UTF-16. Output
// that is redirected stays UTF-8 bytes.
bool write_to_console(std::string_view text) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == nullptr || out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) return false;
  std::wstring wide;
  if (!text.empty()) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    wide.resize(static_cast<std::size_t>(size));
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  }
  // What the C runtime still holds comes first.
  std::cout.flush();
  // One call per piece of text keeps a line whole; the console may take a long text in parts.
  const wchar_t* next = wide.data();
  std::size_t left = wide.size();
  while (left > 0) {
    DWORD written = 0;
    if (!WriteConsoleW(out, next, static_cast<DWORD>(left), &written, nullptr) || written == 0) break;
    next += written;
    left -= written;
  }
  return true;
}

#else

bool write_to_console(std::string_view) { return false; }

#endif

void write_to(std::ostream& sink, std::string_view text) {
  if (&sink == &std::cout && write_to_console(text)) return;
  sink.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

void TeeOutput::write(std::string_view text) {
  std::lock_guard lock(mutex_);
  write_to(file1_, text);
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
  write_to(*s.sink, text);
  if (flush_now) s.sink->flush();
}

}  // namespace

namespace {
thread_local std::vector<std::string>* t_held = nullptr;

// A file name may hold any byte but "/": an escape sequence in one would recolour the terminal or
// move its cursor, a bell ring it, a carriage return overwrite the line. Every control character
// of a line (C0, DEL and the C1 range) but the line feed, which some of the program's own messages
// hold between their lines, is shown as an escape instead, on the terminal and in the log alike.
std::string with_visible_controls(std::string_view text) {
  const auto is_c1_lead = [&](std::size_t i) {
    return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
           static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
           static_cast<unsigned char>(text[i + 1]) <= 0x9F;
  };
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\t') {
      shown += "\\t";
    } else if (byte == '\r') {
      shown += "\\r";
    } else if ((byte < 0x20 && byte != '\n') || byte == 0x7F) {
      shown += fmt::format("\\x{:02x}", byte);
    } else if (is_c1_lead(i)) {
      shown += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++i]));
    } else {
      shown.push_back(text[i]);
    }
  }
  return shown;
}

bool has_controls(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\n') || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80)
      return true;
  }
  return false;
}
}  // namespace

HeldLines::HeldLines() { t_held = &lines_; }
HeldLines::~HeldLines() { t_held = nullptr; }
std::vector<std::string> HeldLines::take() { return std::exchange(lines_, {}); }

void lines(const std::vector<std::string>& held) {
  for (const std::string& text : held) line(text);
}

void line(std::string_view text) {
  std::string visible;
  if (has_controls(text)) text = visible = with_visible_controls(text);
  if (t_held != nullptr) {
    t_held->emplace_back(text);
    return;
  }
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

namespace {

#ifdef _WIN32

// A line typed into the console, read as UTF-16. Ctrl+C ends a console read early without a
// line; the read simply goes on, as the break is the handler's business. Ctrl+Z at the start of
// a line is the end of input, as the C runtime takes it.
std::optional<std::string> read_console_line(HANDLE in) {
  std::wstring line;
  for (;;) {
    wchar_t buffer[256];
    DWORD got = 0;
    if (!ReadConsoleW(in, buffer, 256, &got, nullptr)) {
      if (GetLastError() == ERROR_OPERATION_ABORTED) continue;
      return std::nullopt;
    }
    line.append(buffer, got);
    if (!line.empty() && line.front() == L'\x1a') return std::nullopt;
    const std::size_t end = line.find(L'\n');
    if (end == std::wstring::npos) continue;
    line.erase(end);
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    break;
  }
  if (line.empty()) return std::string();
  const int size = WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), text.data(), size, nullptr, nullptr);
  return text;
}

// A line from a pipe or a file, read without the C runtime: its lock on stdin, held by a read
// that waits, would keep the program from ending (the runtime flushes every stream at exit).
std::optional<std::string> read_file_line(HANDLE in) {
  static std::string buffered;  // the reader thread's alone
  for (;;) {
    const std::size_t end = buffered.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered.substr(0, end);
      buffered.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    char chunk[4096];
    DWORD got = 0;
    if (!ReadFile(in, chunk, sizeof(chunk), &got, nullptr) || got == 0) {
      if (buffered.empty()) return std::nullopt;
      std::string line = std::move(buffered);
      buffered.clear();
      if (line.back() == '\r') line.pop_back();
      return line;
    }
    buffered.append(chunk, got);
  }
}

// On Windows the break key does not end a read of standard input (neither from a console nor from
// a pipe): the read happens on a thread of its own while the caller waits for the line or the
// key. A read the key cut short goes on behind, and its line answers the next question.
class LineReader {
 public:
  LineReader() {
    std::thread([this] { serve(); }).detach();
  }

  std::optional<std::string> next() {
    const unsigned breaks_before = interrupt::break_count();
    if (!pending_) {
      pending_ = true;
      SetEvent(request_);
    }
    const HANDLE break_key = interrupt::break_event();
    ResetEvent(break_key);
    if (interrupt::break_count() != breaks_before) return std::nullopt;
    const HANDLE waits[] = {ready_, break_key};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) return std::nullopt;
    pending_ = false;
    return std::move(line_);
  }

 private:
  void serve() {
    for (;;) {
      WaitForSingleObject(request_, INFINITE);
      const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
      DWORD mode = 0;
      line_ = GetConsoleMode(in, &mode) ? read_console_line(in) : read_file_line(in);
      SetEvent(ready_);
    }
  }

  const HANDLE request_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  const HANDLE ready_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::optional<std::string> line_;  // written by the reader before `ready_`, taken after it
  bool pending_ = false;             // the caller's side: a line was asked for and has not come
};

// Standard input as the program started with it; a test may put text of its own in its place.
std::streambuf* const g_standard_input = std::cin.rdbuf();

#endif

std::optional<std::string> read_standard_input_line() {
  std::string answer;
  if (!std::getline(std::cin, answer)) return std::nullopt;
  if (!answer.empty() && answer.back() == '\r') answer.pop_back();
  return answer;
}

}  // namespace

std::optional<std::string> read_line() {
  // What was printed must be out before the program waits (std::cin would flush std::cout, to
  // which it is tied, but on Windows the line is not read through std::cin).
  std::cout.flush();
#ifdef _WIN32
  if (std::cin.rdbuf() == g_standard_input) {
    // Never destroyed: its thread may still wait for a line when the program ends.
    static LineReader* const reader = new LineReader;
    return reader->next();
  }
#endif
  return read_standard_input_line();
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
