#include "platform/process.h"

#include "platform/interrupt.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include <thread>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace corvala {

std::string decode_utf8_lossy(const std::string& bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      text.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    }
    // Maximal-subpart replacement: one U+FFFD per broken sequence, as decoders commonly do.
    std::size_t valid = 1;
    if (length > 0 && i + 1 < n && s[i + 1] >= low && s[i + 1] <= high) {
      valid = 2;
      while (valid < length && i + valid < n && s[i + valid] >= 0x80 && s[i + valid] <= 0xBF) ++valid;
    }
    if (length > 0 && valid == length) {
      text.append(bytes, i, length);
    } else {
      text.append(kReplacement);
    }
    i += valid;
  }
  return text;
}

#ifdef _WIN32

namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// Quoting by the rules CommandLineToArgvW reverses.
std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring quoted = L"\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      quoted.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    quoted.push_back(arg[i]);
  }
  quoted.push_back(L'"');
  return quoted;
}

}  // namespace

ProcessOutput run_process(const std::vector<std::string>& argv, double timeout_seconds) {
  interrupt::throw_if_requested();
  std::wstring command_line;
  for (const std::string& arg : argv) {
    if (!command_line.empty()) command_line.push_back(L' ');
    command_line += quote_argument(widen(arg));
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read, out_write, err_read, err_write;
  if (!CreatePipe(&out_read, &out_write, &inherit, 0) || !CreatePipe(&err_read, &err_write, &inherit, 0))
    throw std::runtime_error("Cannot create pipes");
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_in;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION info{};
  const BOOL started = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info);
  const DWORD start_error = GetLastError();
  CloseHandle(out_write);
  CloseHandle(err_write);
  CloseHandle(null_in);
  if (!started) {
    CloseHandle(out_read);
    CloseHandle(err_read);
    if (start_error == ERROR_FILE_NOT_FOUND || start_error == ERROR_PATH_NOT_FOUND)
      throw ProcessNotFound(fmt::format("{}: not found", argv.at(0)));
    throw std::runtime_error(fmt::format("Cannot start {} (error {})", argv.at(0), start_error));
  }
  interrupt::track_child(static_cast<long>(info.dwProcessId));
  ProcessOutput output;
  auto drain = [](HANDLE pipe, std::string& into) {
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof(buffer), &got, nullptr) && got > 0) into.append(buffer, got);
  };
  std::thread out_reader(drain, out_read, std::ref(output.out));
  std::thread err_reader(drain, err_read, std::ref(output.err));
  const DWORD waited = WaitForSingleObject(info.hProcess, static_cast<DWORD>(timeout_seconds * 1000));
  const bool timed_out = waited == WAIT_TIMEOUT;
  if (timed_out) {
    TerminateProcess(info.hProcess, 1);
    WaitForSingleObject(info.hProcess, INFINITE);
  }
  out_reader.join();
  err_reader.join();
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  interrupt::untrack_child(static_cast<long>(info.dwProcessId));
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  CloseHandle(out_read);
  CloseHandle(err_read);
  if (timed_out) throw ProcessTimeout("timeout");
  interrupt::throw_if_requested();
  output.exit_code = static_cast<int>(code);
  return output;
}

#else

namespace {

// Closes a descriptor on every path out.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

ProcessOutput run_process(const std::vector<std::string>& argv, double timeout_seconds) {
  interrupt::throw_if_requested();
  Fd out_read, out_write, err_read, err_write;
  int pipe_out[2], pipe_err[2];
  if (::pipe2(pipe_out, O_CLOEXEC) != 0) throw std::runtime_error(std::generic_category().message(errno));
  out_read.fd = pipe_out[0];
  out_write.fd = pipe_out[1];
  if (::pipe2(pipe_err, O_CLOEXEC) != 0) throw std::runtime_error(std::generic_category().message(errno));
  err_read.fd = pipe_err[0];
  err_write.fd = pipe_err[1];

  SpawnActions spawn;
  posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, out_write.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&spawn.actions, err_write.fd, STDERR_FILENO);

  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  const int started = ::posix_spawnp(&pid, args[0], &spawn.actions, nullptr, args.data(), environ);
  if (started == ENOENT) throw ProcessNotFound(fmt::format("{}: not found", argv.at(0)));
  if (started != 0)
    throw std::runtime_error(fmt::format("Cannot start {}: {}", argv.at(0), std::generic_category().message(started)));
  interrupt::track_child(pid);
  out_write.reset();
  err_write.reset();

  ProcessOutput output;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout_seconds));
  bool timed_out = false;
  // Both pipes are read as data arrives, so a child that fills one of them never blocks.
  while (out_read.fd >= 0 || err_read.fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // The break key ended the child, but a grandchild may still hold the pipes open.
    if (interrupt::requested()) break;
    pollfd fds[2] = {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 200)));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[65536];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof(buffer));
      if (got > 0) {
        (i == 0 ? output.out : output.err).append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        (i == 0 ? out_read : err_read).reset();
      }
    }
  }
  if (timed_out || interrupt::requested()) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  interrupt::untrack_child(pid);
  if (timed_out) throw ProcessTimeout("timeout");
  interrupt::throw_if_requested();
  output.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return output;
}

#endif

}  // namespace corvala
