#include "platform/process.h"

#include "platform/interrupt.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#include <mutex>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace corvala {

std::string ffmpeg_setup_advice() {
#ifdef _WIN32
  return "Please keep ffmpeg.exe from the Corvala zip in the same folder as corvala.exe.";
#else
  return "Please install FFmpeg with ebur128 filter support.";
#endif
}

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

namespace {

// The clock counts nanoseconds in 64 bits, so a limit past about 292 years would wrap the sum; a
// limit of a billion seconds or more (or not a number) means none, and one of zero or less has passed.
std::chrono::steady_clock::time_point deadline_after(double seconds) {
  constexpr double kLongestSeconds = 1e9;
  const auto now = std::chrono::steady_clock::now();
  if (!(seconds < kLongestSeconds)) return std::chrono::steady_clock::time_point::max();
  if (seconds <= 0.0) return now;
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(seconds));
}

// A child that reports in trickles (a scan prints a few short lines for every 100 ms of sound, each
// with a write of its own) would otherwise wake this reader for every line, and those wake-ups cost
// more CPU than the meter itself. After a read that found less than a full buffer the reader lets
// the pipe fill for a moment; a child that writes in bulk fills the buffer and is read at once.
constexpr std::size_t kReadBufferBytes = 65536;
constexpr int kTrickleWaitMilliseconds = 10;

// The sinks a child's output streams go to as they arrive; a stream without one is kept whole in
// ProcessOutput.
struct OutputSinks {
  const OutputSink* out = nullptr;
  const OutputSink* err = nullptr;
};

// What has arrived of each stream goes to its sink, when it has one.
void hand_over(ProcessOutput& output, const OutputSinks& sinks) {
  for (auto [text, sink] : {std::pair{&output.out, sinks.out}, std::pair{&output.err, sinks.err}}) {
    if (sink == nullptr || text->empty()) continue;
    (*sink)(*text);
    text->clear();
  }
}

// Runs a feed on a thread of its own over the write end of a child's input, and closes that end
// when the feed is done, so that the child reads the end of its input. A child that stopped reading
// only ends the feed; any other failure of the feed is kept for the caller.
template <typename InputPipe>
class FeedThread {
 public:
  FeedThread(const InputFeed& feed, InputPipe& pipe)
      : thread_([this, &feed, &pipe] {
          try {
            feed(pipe);
          } catch (const ChildInputClosed&) {
          } catch (...) {
            failure_ = std::current_exception();
          }
          pipe.close();
        }) {}
  ~FeedThread() { join(); }
  FeedThread(const FeedThread&) = delete;
  FeedThread& operator=(const FeedThread&) = delete;

  // Waits for the feed; the child must have ended or be reading, or this waits with it.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  void rethrow_failure() const {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace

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

// Owns a handle; INVALID_HANDLE_VALUE and null both mean none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) { reset(handle); }
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset(HANDLE handle = nullptr) {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

std::runtime_error system_failure(const char* what) {
  return std::runtime_error(fmt::format("{} (error {})", what, GetLastError()));
}

// A pipe whose read end can be waited on with a time limit. Anonymous pipes cannot be read
// asynchronously, so it is a uniquely named one that admits a single client: this process.
void make_pipe(Handle& read_end, Handle& write_end) {
  static std::atomic<unsigned> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\corvala-" + std::to_wstring(GetCurrentProcessId()) +
                            L"-" + std::to_wstring(counter++);
  read_end.reset(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0, 65536, 0, nullptr));
  if (!read_end) throw system_failure("Cannot create pipes");
  write_end.reset(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!write_end) throw system_failure("Cannot create pipes");
}

// Reads one pipe asynchronously into a string until every writer has closed it.
class PipeReader {
 public:
  PipeReader(const Handle& pipe, std::string& into)
      : pipe_(pipe), into_(into), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!event_) throw system_failure("Cannot create pipes");
    start();
  }
  ~PipeReader() { cancel(); }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  bool open() const { return open_; }
  HANDLE event() const { return event_.get(); }

  // The pending read has completed: takes its bytes and starts the next one.
  void take() {
    DWORD got = 0;
    pending_ = false;
    const bool completed = GetOverlappedResult(pipe_.get(), &overlapped_, &got, FALSE) != FALSE;
    if (completed) {
      into_.append(buffer_, got);
    } else {
      open_ = false;  // ERROR_BROKEN_PIPE: the last writer has gone
    }
    if (completed && got < sizeof(buffer_)) Sleep(kTrickleWaitMilliseconds);
    start();
  }

  // No more waiting: a read still pending is called off before its buffer goes.
  void cancel() {
    if (!pending_) return;
    CancelIoEx(pipe_.get(), &overlapped_);
    DWORD got = 0;
    if (GetOverlappedResult(pipe_.get(), &overlapped_, &got, TRUE)) into_.append(buffer_, got);
    pending_ = false;
    open_ = false;
  }

 private:
  void start() {
    while (open_ && !pending_) {
      overlapped_ = OVERLAPPED{};
      overlapped_.hEvent = event_.get();
      DWORD got = 0;
      if (ReadFile(pipe_.get(), buffer_, sizeof(buffer_), &got, &overlapped_)) {
        into_.append(buffer_, got);
      } else if (GetLastError() == ERROR_IO_PENDING) {
        pending_ = true;
      } else {
        open_ = false;
      }
    }
  }

  const Handle& pipe_;
  std::string& into_;
  Handle event_;
  OVERLAPPED overlapped_{};
  char buffer_[kReadBufferBytes];
  bool pending_ = false;
  bool open_ = true;
};

// A child inherits every inheritable handle of this process unless it is given a list, and the C
// runtime opens files inheritable: without the list, an FFmpeg started by one worker would hold
// another worker's temporary file (which then cannot be deleted) or pipe (which then never ends).
class InheritedHandles {
 public:
  explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) throw system_failure("Cannot start a child");
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list_);
      throw system_failure("Cannot start a child");
    }
  }
  ~InheritedHandles() { DeleteProcThreadAttributeList(list_); }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// The child's three handles are inheritable only while it is created, one creation at a time, so
// that a program started elsewhere without a list cannot take them either.
std::mutex g_creation_mutex;

}  // namespace

std::wstring windows_command_line(const std::vector<std::string>& argv) {
  std::wstring command_line;
  for (const std::string& arg : argv) {
    if (!command_line.empty()) command_line.push_back(L' ');
    command_line += quote_argument(widen(arg));
  }
  return command_line;
}

namespace {

// The write end of an anonymous pipe that a child reads as its standard input.
class InputPipe final : public ChildInput {
 public:
  explicit InputPipe(HANDLE write_end) : write_end_(write_end) {}
  void write(const void* bytes, std::size_t size) override {
    const char* next = static_cast<const char*>(bytes);
    while (size > 0) {
      DWORD wrote = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
      if (!WriteFile(write_end_.get(), next, chunk, &wrote, nullptr)) {
        const DWORD error = GetLastError();
        if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA)
          throw ChildInputClosed("The child closed its input");
        throw std::runtime_error(fmt::format("Cannot write to the child (error {})", error));
      }
      next += wrote;
      size -= wrote;
    }
  }
  void close() { write_end_.reset(); }

 private:
  Handle write_end_;
};

ProcessOutput run_child(const std::vector<std::string>& argv, double timeout_seconds,
                        const InputFeed* feed, const OutputSinks& sinks) {
  interrupt::throw_if_requested();
  std::wstring command_line = windows_command_line(argv);
  Handle out_read, out_write, err_read, err_write;
  make_pipe(out_read, out_write);
  make_pipe(err_read, err_write);
  // The child's input: the null device, or a pipe the feed writes into. An anonymous pipe will do
  // here: only the child reads it, and a blocked write ends when the child does.
  Handle null_in;
  std::optional<InputPipe> input;
  if (feed != nullptr) {
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, nullptr, 1u << 20)) throw system_failure("Cannot create pipes");
    null_in.reset(read_end);
    input.emplace(write_end);
  } else {
    null_in.reset(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr));
    if (!null_in) throw system_failure("Cannot open the null device");
  }

  // The job holds the child and everything it starts; closing its last handle ends them all.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) throw system_failure("Cannot create a job object");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits));

  const InheritedHandles inherited({null_in.get(), out_write.get(), err_write.get()});
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_in.get();
  startup.StartupInfo.hStdOutput = out_write.get();
  startup.StartupInfo.hStdError = err_write.get();
  startup.lpAttributeList = inherited.list();
  PROCESS_INFORMATION info{};
  BOOL started = FALSE;
  DWORD start_error = 0;
  {
    std::lock_guard lock(g_creation_mutex);
    for (HANDLE handle : {null_in.get(), out_write.get(), err_write.get()})
      SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    // Suspended until it is in the job, so that nothing it starts can escape the job.
    started = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
                             nullptr, nullptr, &startup.StartupInfo, &info);
    start_error = GetLastError();
    null_in.reset();
    out_write.reset();
    err_write.reset();
  }
  if (!started) {
    if (start_error == ERROR_FILE_NOT_FOUND || start_error == ERROR_PATH_NOT_FOUND)
      throw ProcessNotFound(fmt::format("{}: not found", argv.at(0)));
    throw std::runtime_error(fmt::format("Cannot start {} (error {})", argv.at(0), start_error));
  }
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  // Where a job cannot hold the child (a system that refuses nested jobs), only the child itself
  // can be ended.
  const bool in_job = AssignProcessToJobObject(job.get(), process.get()) != FALSE;
  const HANDLE tree = in_job ? job.get() : process.get();
  auto end_tree = [&] {
    if (!in_job || !TerminateJobObject(job.get(), 1)) TerminateProcess(process.get(), 1);
  };
  interrupt::track_child(reinterpret_cast<interrupt::ChildTree>(tree));
  ResumeThread(thread.get());
  std::optional<FeedThread<InputPipe>> feeding;
  if (input) feeding.emplace(*feed, *input);

  ProcessOutput output;
  const auto deadline = deadline_after(timeout_seconds);
  bool timed_out = false;
  {
    PipeReader out(out_read, output.out);
    PipeReader err(err_read, output.err);
    while (out.open() || err.open()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      // The break key ended the child, but a process outside the job may still hold the pipes.
      if (interrupt::requested()) break;
      HANDLE events[2];
      PipeReader* readers[2];
      DWORD count = 0;
      for (PipeReader* reader : {&out, &err}) {
        if (!reader->open()) continue;
        events[count] = reader->event();
        readers[count++] = reader;
      }
      const DWORD waited = WaitForMultipleObjects(
          count, events, FALSE, static_cast<DWORD>(std::min<long long>(left.count(), 200)));
      if (waited == WAIT_FAILED) break;
      if (waited < WAIT_OBJECT_0 + count) readers[waited - WAIT_OBJECT_0]->take();
      hand_over(output, sinks);
    }
  }
  hand_over(output, sinks);
  // Both pipes are closed, but the child may still run: its exit is awaited within the same limit.
  while (!timed_out && !interrupt::requested() &&
         WaitForSingleObject(process.get(), 10) == WAIT_TIMEOUT) {
    if (std::chrono::steady_clock::now() >= deadline) timed_out = true;
  }
  if (timed_out || interrupt::requested()) end_tree();
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  interrupt::untrack_child(reinterpret_cast<interrupt::ChildTree>(tree));
  // Whatever the child left running goes with it, as its process group does on POSIX.
  end_tree();
  if (feeding) feeding->join();  // the child is gone: a blocked write has failed
  if (timed_out) throw ProcessTimeout("timeout");
  interrupt::throw_if_requested();
  if (feeding) feeding->rethrow_failure();
  output.exit_code = static_cast<int>(code);
  return output;
}

}  // namespace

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

// The program as execve() needs it: a name with a slash as it is, any other looked up on PATH as
// execvp() would: the first that may be run, else the first file of that name (whose exec then
// fails with the reason, "Permission denied"). Empty when there is none.
std::string program_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::string not_runnable;
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = end > start ? folders.substr(start, end - start) : ".";
    const std::string candidate = folder + "/" + name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      if (not_runnable.empty()) not_runnable = candidate;
    }
    start = end + 1;
  }
  return not_runnable;
}

// Starts `program` in a process group of its own, led by the child, so that whatever it starts
// can be ended with it; the terminal's Ctrl+C then no longer reaches the group, and the interrupt
// handler ends it instead. The child dies with this process (PR_SET_PDEATHSIG): an FFmpeg must
// not go on writing after Corvala was killed outright. Between fork and exec the child only
// makes async-signal-safe calls. Returns the pid, or throws with the reason exec gave.
pid_t start_child(const std::string& program, char* const args[], int in_fd, int out_fd,
                  int err_fd) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    throw std::runtime_error(std::generic_category().message(errno));
  Fd report_read, report_write;
  report_read.fd = report[0];
  report_write.fd = report[1];
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::generic_category().message(errno));
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent went before the death signal was set
    // This process ignores SIGPIPE for its feeds; the child starts with the default again.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &default_action, nullptr);
    const int input = in_fd >= 0 ? in_fd : ::open("/dev/null", O_RDONLY);
    if (input >= 0 && ::dup2(input, STDIN_FILENO) >= 0 && ::dup2(out_fd, STDOUT_FILENO) >= 0 &&
        ::dup2(err_fd, STDERR_FILENO) >= 0)
      ::execve(program.c_str(), args, environ);
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(report_write.fd, &error, sizeof error);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here: the group must exist before the parent may need to end it
  report_write.reset();
  int error = 0;
  ssize_t got;
  while ((got = ::read(report_read.fd, &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    errno = error;
    return -1;
  }
  return pid;
}

// Whether the child has ended, without reaping it: while it stays unreaped its process group id
// cannot be given to another process, so the group can still be ended safely.
bool has_ended(pid_t pid, bool wait) {
  siginfo_t info{};
  int result;
  while ((result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (wait ? 0 : WNOHANG))) < 0 &&
         errno == EINTR) {
  }
  return result < 0 || info.si_pid == pid;
}

// The write end of the pipe a child reads as its standard input.
//
// FFmpeg reads its input 32 kB at a time, more slowly than the feed writes. A writer that blocks
// on the full pipe is woken by every one of those reads, takes the child's core from it to put
// 32 kB back, and sleeps again: two context switches per 32 kB, tens of thousands per album. So
// a write that does not fit waits instead until the child has drained the pipe to half, and then
// goes in whole.
class InputPipe final : public ChildInput {
 public:
  explicit InputPipe(int fd) : capacity_(pipe_capacity(fd)) { fd_.fd = fd; }
  void write(const void* bytes, std::size_t size) override {
    const char* next = static_cast<const char*>(bytes);
    while (size > 0) {
      const std::size_t piece = capacity_ > 0 ? std::min(size, capacity_ / 2) : size;
      wait_for_room(piece);
      const ssize_t wrote = ::write(fd_.fd, next, piece);
      if (wrote < 0) {
        if (errno == EINTR) continue;
        if (errno == EPIPE) throw ChildInputClosed("The child closed its input");
        throw std::runtime_error(std::generic_category().message(errno));
      }
      next += wrote;
      size -= static_cast<std::size_t>(wrote);
    }
  }
  void close() { fd_.reset(); }

 private:
  static std::size_t pipe_capacity(int fd) {
    const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
    return capacity > 0 ? static_cast<std::size_t>(capacity) : 0;
  }

  // Sleeps until `bytes` fit into the pipe: each sleep lasts as long as the child takes to drain
  // the pipe to half at the pace it has shown, so that the writes after it go in without a wait.
  // Anything unexpected (a pipe whose fill cannot be asked, a child that has gone) is left to
  // write(), which then blocks or fails as it always would.
  void wait_for_room(std::size_t bytes) {
    if (capacity_ == 0) return;
    for (;;) {
      int queued = 0;
      if (::ioctl(fd_.fd, FIONREAD, &queued) != 0 || queued < 0) return;
      const auto held = static_cast<std::size_t>(queued);
      if (held + bytes <= capacity_) return;
      pollfd gone{fd_.fd, POLLOUT, 0};
      if (::poll(&gone, 1, 0) > 0 && (gone.revents & (POLLERR | POLLHUP)) != 0) return;
      const std::size_t to_drain = held - std::min(capacity_ - bytes, capacity_ / 2);
      const auto wait = std::clamp<std::chrono::duration<double>>(
          std::chrono::duration<double>(static_cast<double>(to_drain) / drain_rate_),
          std::chrono::microseconds(500), std::chrono::milliseconds(20));
      const auto start = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(wait);
      int after = 0;
      if (::ioctl(fd_.fd, FIONREAD, &after) != 0 || after < 0) return;
      const double slept =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // Smoothed: a child reads in bursts, and one sleep may catch it between two.
      if (after < queued && slept > 0.0)
        drain_rate_ = (drain_rate_ + static_cast<double>(queued - after) / slept) / 2.0;
    }
  }

  Fd fd_;
  std::size_t capacity_;
  double drain_rate_ = 64.0 * 1024 * 1024;  // bytes a second, until the child shows its own
};

// A write to a child that has gone must fail with EPIPE, not end this process.
void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

ProcessOutput run_child(const std::vector<std::string>& argv, double timeout_seconds,
                        const InputFeed* feed, const OutputSinks& sinks) {
  interrupt::throw_if_requested();
  Fd in_read;
  std::optional<InputPipe> input;
  if (feed != nullptr) {
    ignore_broken_pipes();
    int pipe_in[2];
    if (::pipe2(pipe_in, O_CLOEXEC) != 0) throw std::runtime_error(std::generic_category().message(errno));
    in_read.fd = pipe_in[0];
    // A larger pipe lets the feed run further ahead of a child that reads in bursts.
    [[maybe_unused]] const int resized = ::fcntl(pipe_in[1], F_SETPIPE_SZ, 1 << 20);
    input.emplace(pipe_in[1]);
  }
  Fd out_read, out_write, err_read, err_write;
  int pipe_out[2], pipe_err[2];
  if (::pipe2(pipe_out, O_CLOEXEC) != 0) throw std::runtime_error(std::generic_category().message(errno));
  out_read.fd = pipe_out[0];
  out_write.fd = pipe_out[1];
  if (::pipe2(pipe_err, O_CLOEXEC) != 0) throw std::runtime_error(std::generic_category().message(errno));
  err_read.fd = pipe_err[0];
  err_write.fd = pipe_err[1];

  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  const std::string program = program_path(argv.at(0));
  if (program.empty()) throw ProcessNotFound(fmt::format("{}: not found", argv.at(0)));
  const pid_t pid = start_child(program, args.data(), in_read.fd, out_write.fd, err_write.fd);
  if (pid < 0) {
    if (errno == ENOENT) throw ProcessNotFound(fmt::format("{}: not found", argv.at(0)));
    throw std::runtime_error(
        fmt::format("Cannot start {}: {}", argv.at(0), std::generic_category().message(errno)));
  }
  interrupt::track_child(pid);
  in_read.reset();
  out_write.reset();
  err_write.reset();
  std::optional<FeedThread<InputPipe>> feeding;
  if (input) feeding.emplace(*feed, *input);

  ProcessOutput output;
  const auto deadline = deadline_after(timeout_seconds);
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
    bool trickle = false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[kReadBufferBytes];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof(buffer));
      if (got > 0) {
        (i == 0 ? output.out : output.err).append(buffer, static_cast<std::size_t>(got));
        hand_over(output, sinks);
        trickle = static_cast<std::size_t>(got) < sizeof(buffer);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        (i == 0 ? out_read : err_read).reset();
      }
    }
    if (trickle) std::this_thread::sleep_for(std::chrono::milliseconds(kTrickleWaitMilliseconds));
  }
  // Both pipes are closed, but the child may still run: its exit is awaited within the same limit.
  while (!timed_out && !interrupt::requested() && !has_ended(pid, false)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    ::usleep(10000);
  }
  if (timed_out || interrupt::requested()) ::kill(-pid, SIGKILL);
  has_ended(pid, true);
  // Whatever the child left running goes with it, as a job object does on Windows.
  ::kill(-pid, SIGKILL);
  interrupt::untrack_child(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (feeding) feeding->join();  // the child is gone: a blocked write has failed
  if (timed_out) throw ProcessTimeout("timeout");
  interrupt::throw_if_requested();
  if (feeding) feeding->rethrow_failure();
  output.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return output;
}

}  // namespace

#endif

ProcessOutput run_process(const std::vector<std::string>& argv, double timeout_seconds) {
  return run_child(argv, timeout_seconds, nullptr, {});
}

ProcessOutput run_process(const std::vector<std::string>& argv, double timeout_seconds,
                          const InputFeed& feed) {
  return run_child(argv, timeout_seconds, &feed, {});
}

ProcessOutput run_process(const std::vector<std::string>& argv, double timeout_seconds,
                          const InputFeed* feed, const OutputSink& error_sink,
                          const OutputSink& output_sink) {
  return run_child(argv, timeout_seconds, feed, {&output_sink, &error_sink});
}


}  // namespace corvala
