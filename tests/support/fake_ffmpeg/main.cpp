// A stand-in for the ffmpeg program in fault tests. The fixture copies it into a private folder as
// `ffmpeg` (`ffmpeg.exe` on Windows) and writes beside it the file `steps`, which it runs line by
// line; the language is described in fake_ffmpeg.h. A program rather than a shell script, because
// Windows starts only executables and has no shell to run one.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>
#else
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSleeperFlag = "--fake-ffmpeg-sleeper";

fs::path from_utf8(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string utf8_of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "fake ffmpeg: %s\n", why.c_str());
  std::fflush(stderr);
  std::exit(99);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) fail("cannot write " + utf8_of(path));
}

// Written beside and renamed into place, so that a test waiting for the file never reads it half
// written.
void write_file_whole(const fs::path& path, const std::string& bytes) {
  fs::path part = path;
  part += ".part";
  write_file(part, bytes);
  fs::rename(part, path);
}

// "\n", "\r", "\t", "\\" and "\xHH" in step texts.
std::string unescape(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      bytes.push_back(text[i]);
      continue;
    }
    const char c = text[++i];
    if (c == 'n') bytes.push_back('\n');
    else if (c == 'r') bytes.push_back('\r');
    else if (c == 't') bytes.push_back('\t');
    else if (c == 'x' && i + 2 < text.size()) {
      bytes.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else bytes.push_back(c);
  }
  return bytes;
}

void emit(std::FILE* stream, const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

#ifdef _WIN32

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string narrow(const wchar_t* wide) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), size, nullptr, nullptr);
  return text;
}

std::vector<std::string> arguments(int, char**) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(narrow(wide[i]));
  LocalFree(wide);
  return args;
}

fs::path own_path() {
  std::wstring buffer(32768, L'\0');
  buffer.resize(GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
  return fs::path(buffer);
}

// Quoting that CommandLineToArgvW undoes.
std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring text = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    text.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    text.push_back(c);
  }
  text.append(backslashes * 2, L'\\');
  return text + L"\"";
}

// Starts `program` with `args` (args[0] included) on this process's standard handles.
HANDLE start(const fs::path& program, const std::vector<std::string>& args) {
  std::wstring command_line;
  for (const std::string& arg : args) command_line += (command_line.empty() ? L"" : L" ") + quoted(widen(arg));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                      nullptr, &startup, &info))
    fail("cannot start " + utf8_of(program));
  CloseHandle(info.hThread);
  return info.hProcess;
}

[[noreturn]] void run_real(const fs::path& program, std::vector<std::string> args) {
  args[0] = utf8_of(program);
  const HANDLE process = start(program, args);
  WaitForSingleObject(process, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process, &code);
  std::exit(static_cast<int>(code));
}

// The test reads the pid file, so it must stand before this process goes on or ends, however
// long a busy machine takes to start the sleeper; one that dies without writing it fails here.
void spawn_sleeper(const std::string& seconds, const fs::path& pid_file) {
  const HANDLE sleeper = start(own_path(), {"ffmpeg", std::string(kSleeperFlag), seconds, utf8_of(pid_file)});
  while (!fs::exists(pid_file))
    if (WaitForSingleObject(sleeper, 10) == WAIT_OBJECT_0) fail("the sleeper ended without its pid file");
  CloseHandle(sleeper);
}

long own_pid() { return static_cast<long>(GetCurrentProcessId()); }

DWORD parent_pid() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  DWORD parent = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    if (entry.th32ProcessID == GetCurrentProcessId()) parent = entry.th32ParentProcessID;
  CloseHandle(snapshot);
  return parent;
}

// Presses Ctrl+C for the parent as the console host does: a thread started in that process at
// CtrlRoutine runs its control handlers. This works for a parent without a console too.
void interrupt_parent() {
  const HANDLE parent =
      OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION | PROCESS_VM_OPERATION |
                      PROCESS_VM_WRITE | PROCESS_VM_READ,
                  FALSE, parent_pid());
  const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine")));
  if (parent == nullptr || routine == nullptr) fail("cannot reach the parent's control handlers");
  const HANDLE thread = CreateRemoteThread(parent, nullptr, 0, routine,
                                           reinterpret_cast<void*>(static_cast<DWORD_PTR>(CTRL_C_EVENT)), 0, nullptr);
  if (thread == nullptr) fail("cannot press Ctrl+C for the parent");
  CloseHandle(thread);
  CloseHandle(parent);
}

[[noreturn]] void kill_self() {
  TerminateProcess(GetCurrentProcess(), 0xC0000005);  // as a crash ends a Windows program
  std::abort();
}

#else

std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }

fs::path own_path() { return fs::read_symlink("/proc/self/exe"); }

pid_t start(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<char*> raw;
  for (const std::string& arg : args) raw.push_back(const_cast<char*>(arg.c_str()));
  raw.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, raw.data(), environ) != 0)
    fail("cannot start " + utf8_of(program));
  return pid;
}

[[noreturn]] void run_real(const fs::path& program, std::vector<std::string> args) {
  args[0] = utf8_of(program);
  std::vector<char*> raw;
  for (const std::string& arg : args) raw.push_back(const_cast<char*>(arg.c_str()));
  raw.push_back(nullptr);
  ::execv(program.c_str(), raw.data());
  fail("cannot start " + utf8_of(program));
}

// As on Windows: on once the pid file stands, failing if the sleeper dies without writing it.
void spawn_sleeper(const std::string& seconds, const fs::path& pid_file) {
  const pid_t sleeper = start(own_path(), {"ffmpeg", std::string(kSleeperFlag), seconds, utf8_of(pid_file)});
  while (!fs::exists(pid_file)) {
    if (::waitpid(sleeper, nullptr, WNOHANG) == sleeper) fail("the sleeper ended without its pid file");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

long own_pid() { return static_cast<long>(::getpid()); }

void interrupt_parent() { ::kill(::getppid(), SIGINT); }

[[noreturn]] void kill_self() {
  ::raise(SIGKILL);
  std::abort();
}

#endif

void sleep_for(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The first free number of `calls/`, taken by creating its folder: creation is atomic, so calls
// that run side by side never share a number.
int take_call_number(const fs::path& folder) {
  fs::create_directories(folder / "calls");
  for (int n = 1;; ++n)
    if (fs::create_directory(folder / "calls" / std::to_string(n))) return n;
}

class Steps {
 public:
  Steps(std::vector<std::string> args, fs::path folder)
      : args_(std::move(args)), folder_(std::move(folder)), call_(take_call_number(folder_)) {}

  void run(std::string_view line) {
    const std::string word = next_word(line);
    if (word.empty() || word[0] == '#') return;
    if (word == "on-call") {
      if (std::stoi(next_word(line)) == call_) run(line);
    } else if (word == "on-arg") {
      const std::string wanted = next_word(line);
      for (std::size_t i = 1; i < args_.size(); ++i)
        if (args_[i] == wanted) return run(line);
    } else if (word == "on-input") {
      if (input().find(next_word(line)) != std::string::npos) run(line);
    } else if (word == "stdout") {
      emit(stdout, unescape(line));
    } else if (word == "stderr") {
      emit(stderr, unescape(line));
    } else if (word == "echo-stdin") {
      for (int c; (c = std::getchar()) != EOF;) std::putchar(c);
      std::fflush(stdout);
    } else if (word == "sleep") {
      sleep_for(std::stod(std::string(line)));
    } else if (word == "exit") {
      const int code = std::stoi(std::string(line));
      if (code == 0) drain_piped_input();
      std::exit(code);
    } else if (word == "kill-self") {
      kill_self();
    } else if (word == "interrupt-parent") {
      interrupt_parent();
    } else if (word == "log-args") {
      std::string text;
      for (std::size_t i = 1; i < args_.size(); ++i) text += args_[i] + "\n";
      if (line == "-") emit(stdout, text);
      else write_file(file_name(line), text);
    } else if (word == "copy-input") {
      // Removed first: libstdc++ on Windows takes any two files of one drive for the same file
      // and will not overwrite.
      fs::remove(file_name(line));
      if (input_is_piped()) {
        write_file(file_name(line), piped_input());
        piped_copy_ = file_name(line);
      } else {
        fs::copy_file(from_utf8(input()), file_name(line));
      }
    } else if (word == "copy-to-output") {
      const fs::path output = from_utf8(args_.back());
      fs::remove(output);
      fs::copy_file(file_name(line), output);
    } else if (word == "write-output") {
      write_file(from_utf8(args_.back()), std::string(std::stoul(std::string(line)), '\0'));
    } else if (word == "run-real") {
      const std::string real = read_file(folder_ / "real-ffmpeg");
      if (real.empty()) fail("no real ffmpeg was found when the fake was made");
      // A piped input already read for copy-input reaches the real one as that copy.
      std::vector<std::string> args = args_;
      if (piped_copy_)
        for (std::size_t i = 1; i + 1 < args.size(); ++i)
          if (args[i] == "-i") args[i + 1] = utf8_of(*piped_copy_);
      run_real(from_utf8(real), args);
    } else if (word == "copy-file") {
      const fs::path from = file_name(next_word(line));
      const fs::path to = file_name(line);
      fs::remove(to);
      fs::copy_file(from, to);
    } else if (word == "write-pid") {
      write_file_whole(file_name(line), std::to_string(own_pid()));
    } else if (word == "wait-file") {
      const fs::path file = file_name(line);
      while (!fs::exists(file)) sleep_for(0.01);
    } else if (word == "spawn-sleeper") {
      const std::string seconds = next_word(line);
      spawn_sleeper(seconds, file_name(line));
    } else {
      fail("unknown step: " + word);
    }
  }

 private:
  static std::string next_word(std::string_view& line) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) {
      line = {};
      return {};
    }
    std::size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    std::string word(line.substr(start, end - start));
    line = end < line.size() ? line.substr(end + 1) : std::string_view();
    return word;
  }

  // A scan that reads its input from standard input reads all of it, as FFmpeg does, before it
  // ends well; the bytes are kept for copy-input.
  bool input_is_piped() const {
    for (std::size_t i = 1; i + 1 < args_.size(); ++i)
      if (args_[i] == "-i") return args_[i + 1] == "pipe:0" || args_[i + 1] == "-";
    return false;
  }
  const std::string& piped_input() {
    if (!stdin_bytes_) {
      std::string bytes;
      char buffer[65536];
      for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;)
        bytes.append(buffer, got);
      stdin_bytes_ = std::move(bytes);
    }
    return *stdin_bytes_;
  }

 public:
  void drain_piped_input() {
    if (input_is_piped()) piped_input();
  }

 private:
  // The argument after "-i".
  std::string input() const {
    for (std::size_t i = 1; i + 1 < args_.size(); ++i)
      if (args_[i] == "-i") return args_[i + 1];
    fail("no -i argument");
  }

  // A file named in a step: "{call}" becomes the call number; relative names lie beside the fake.
  fs::path file_name(std::string_view text) const {
    std::string name(text);
    for (std::size_t at; (at = name.find("{call}")) != std::string::npos;)
      name.replace(at, 6, std::to_string(call_));
    return folder_ / from_utf8(name);
  }

  std::vector<std::string> args_;
  fs::path folder_;
  int call_;
  std::optional<std::string> stdin_bytes_;
  std::optional<fs::path> piped_copy_;  // where copy-input put a piped input
};

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // The bytes of a step reach the pipe as written, "\r" and all.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  const std::vector<std::string> args = arguments(argc, argv);
  if (args.size() == 4 && args[1] == kSleeperFlag) {
    write_file_whole(from_utf8(args[3]), std::to_string(own_pid()));
    sleep_for(std::stod(args[2]));
    write_file_whole(from_utf8(args[3] + ".slept"), "");
    return 0;
  }
  const fs::path folder = own_path().parent_path();
  Steps steps(args, folder);
  const std::string script = read_file(folder / "steps");
  std::size_t start = 0;
  while (start < script.size()) {
    std::size_t end = script.find('\n', start);
    if (end == std::string::npos) end = script.size();
    std::string_view line(script.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    steps.run(line);
    start = end + 1;
  }
  steps.drain_piped_input();
  return 0;
}
