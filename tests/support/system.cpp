/*
 * Gives the tests one set of operating system helpers, as a Windows half and a POSIX half chosen
 * by the preprocessor, with a shared tail built on whichever half was compiled. The run functions
 * start a program with its standard streams redirected, wait against a time limit and kill what
 * overruns it; a piped child keeps its pipes open between calls instead, so a test can converse
 * with it. Scoped objects change state of the whole process and put back what they saved, so
 * overlapping ones must end in reverse order. Scratch folders also stand in a mutex-guarded table
 * that an exit handler works through, for processes that leave through std::exit.
 */
#include "support/system.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

// POSIX leaves this declaration to the program. SpawnVectors copies from it, and PipedChild hands
// it to its child unchanged.
extern char** environ;
#endif

namespace corvala::testing {

#ifdef _WIN32

namespace {

std::wstring widen(const std::string& text) { return path_from_utf8(text).wstring(); }
std::string narrow(const std::wstring& text) { return utf8_of(fs::path(text)); }

// Compares only the part before '='. The size check comes first so that the index is in range, and
// the '=' test stops a name from matching a longer one: for PATH, "PATHEXT=.COM" has an E at index
// 4 and is refused. Case is ignored, since Windows takes Path and PATH for one variable.
bool same_name(const std::wstring& entry, const std::wstring& name) {
  return entry.size() > name.size() && entry[name.size()] == L'=' &&
         CompareStringOrdinal(entry.data(), static_cast<int>(name.size()), name.data(),
                              static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

namespace {

// This process's environment with `changes`, as CreateProcessW takes it.
std::wstring environment_block(const EnvironmentChanges& changes) {
  // Works on a copy, so this process's own environment stays as it is.
  std::vector<std::wstring> entries;
  wchar_t* block = GetEnvironmentStringsW();
  // The block is a run of null-terminated strings closed by an empty one, so each step skips a
  // text and its terminator: "A=1" moves the pointer on by four characters.
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1)
    entries.emplace_back(entry);
  FreeEnvironmentStringsW(block);
  for (const auto& [name, value] : changes) {
    const std::wstring wide_name = widen(name);
    // The old entry goes first, so a replaced variable is not listed twice and a change without a
    // value is a plain removal. Changes apply in order: the last one for a name wins.
    std::erase_if(entries, [&](const std::wstring& entry) { return same_name(entry, wide_name); });
    if (value) entries.push_back(wide_name + L"=" + widen(*value));
  }
  std::wstring environment;
  // The appended L'\0' becomes a real character of the string. "A=1" and "B=2" give A=1, null,
  // B=2, null, and the extra null after the loop closes the block.
  for (const std::wstring& entry : entries) environment += entry + L'\0';
  environment += L'\0';
  return environment;
}

// The caller owns the returned handle and must close it. A child can inherit it only because
// `inherit` says so.
HANDLE open_null_device(SECURITY_ATTRIBUTES* inherit) {
  return CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, inherit,
                     OPEN_EXISTING, 0, nullptr);
}

// Starts `argv` without a window, with the given (inheritable) standard handles and the
// environment changed by `changes`. The process handle, or nothing when it could not start.
std::optional<HANDLE> start_process(const std::vector<std::string>& argv,
                                    const EnvironmentChanges& changes, const fs::path& working_dir,
                                    HANDLE input, HANDLE output, HANDLE error) {
  // Both texts are named, writable strings because CreateProcessW takes non-const pointers and may
  // change the command line in place.
  std::wstring environment = environment_block(changes);
  std::wstring command_line = windows_command_line(argv);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  // Without this flag the three handles below would be ignored.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = error;
  PROCESS_INFORMATION info{};
  // TRUE lets the child inherit handles, which the redirected streams need, and the Unicode flag
  // says that the environment block holds wide characters. An empty working_dir becomes null,
  // which starts the child in this process's folder.
  if (!CreateProcessW(fs::path(widen(argv.at(0))).c_str(), command_line.data(), nullptr, nullptr,
                      TRUE, CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(),
                      working_dir.empty() ? nullptr : working_dir.c_str(), &startup, &info))
    return std::nullopt;
  // The process runs on without this handle. Only the process handle is passed on, and the caller
  // must close it.
  CloseHandle(info.hThread);
  return info.hProcess;
}

}  // namespace

std::optional<int> run_with_files(const std::vector<std::string>& argv, const fs::path& input_file,
                                  const fs::path& output_file, const EnvironmentChanges& changes,
                                  const fs::path& working_dir, double timeout_seconds,
                                  bool keep_errors) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE input = CreateFileW(input_file.c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit,
                                   OPEN_EXISTING, 0, nullptr);
  // CREATE_ALWAYS empties a file that is already there, so nothing from an earlier run is left in
  // the output.
  const HANDLE output = CreateFileW(output_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                    CREATE_ALWAYS, 0, nullptr);
  const HANDLE null_device = open_null_device(&inherit);
  // With keep_errors both streams get the same handle and so share one file position: errors land
  // between the output lines instead of overwriting them.
  const std::optional<HANDLE> process = start_process(argv, changes, working_dir, input, output,
                                                      keep_errors ? output : null_device);
  // A started child has its own inherited handles by now. Ours are closed before the check below,
  // so the throw does not leave them open.
  CloseHandle(input);
  CloseHandle(output);
  CloseHandle(null_device);
  if (!process) throw std::runtime_error("cannot start " + argv.at(0));
  std::optional<int> status;
  // The limit is cut to whole milliseconds: 1.5 seconds become 1500.
  if (WaitForSingleObject(*process, static_cast<DWORD>(timeout_seconds * 1000)) == WAIT_OBJECT_0) {
    DWORD code = 0;
    GetExitCodeProcess(*process, &code);
    // The unsigned code is kept bit for bit, so a crash code comes out negative: 0xC0000005
    // becomes -1073741819.
    status = static_cast<int>(code);
  } else {
    // TerminateProcess returns before the process is gone, so the second wait is needed before the
    // caller touches its files. `status` stays empty, which tells a timeout apart from every exit
    // code.
    TerminateProcess(*process, 1);
    WaitForSingleObject(*process, INFINITE);
  }
  CloseHandle(*process);
  return status;
}

bool break_key_available() { return true; }

bool death_tests_fork() { return false; }

namespace {

// Ctrl+C for a program that shares no console with us: the system's own routine that runs a
// process's console handlers, started as a thread in that process, as the console would.
void press_break_key(HANDLE process) {
  const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine")));
  if (routine == nullptr) throw std::runtime_error("no CtrlRoutine in kernelbase.dll");
  // The event number travels in the thread's pointer parameter. The routine's address was looked
  // up in this process and is used in the other one, so this relies on both having the library at
  // the same place.
  const HANDLE thread = CreateRemoteThread(process, nullptr, 0, routine,
                                           reinterpret_cast<void*>(static_cast<DWORD_PTR>(CTRL_C_EVENT)), 0, nullptr);
  if (thread == nullptr) throw std::runtime_error("cannot press Ctrl+C for the program");
  // Closing the handle does not stop the thread. Nothing here waits for it to finish; the caller's
  // loop watches the process instead.
  CloseHandle(thread);
}

}  // namespace

std::optional<int> run_with_break_key(const std::vector<std::string>& argv, const std::string& input,
                                      const fs::path& output_file,
                                      const EnvironmentChanges& changes,
                                      const fs::path& working_dir, double timeout_seconds,
                                      const std::function<bool()>& press_break) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE child_input = nullptr;
  HANDLE our_input = nullptr;
  if (!CreatePipe(&child_input, &our_input, &inherit, 0)) throw std::runtime_error("cannot make a pipe");
  // CreatePipe made both ends inheritable. This has to be undone for ours before the start, or
  // closing it later would not end the child's input.
  SetHandleInformation(our_input, HANDLE_FLAG_INHERIT, 0);
  const HANDLE output = CreateFileW(output_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                    CREATE_ALWAYS, 0, nullptr);
  const HANDLE null_device = open_null_device(&inherit);
  const std::optional<HANDLE> process =
      start_process(argv, changes, working_dir, child_input, output, null_device);
  CloseHandle(child_input);
  CloseHandle(output);
  CloseHandle(null_device);
  if (!process) {
    CloseHandle(our_input);
    throw std::runtime_error("cannot start " + argv.at(0));
  }
  DWORD wrote = 0;
  // Small enough for the pipe's buffer.
  if (!input.empty()) WriteFile(our_input, input.data(), static_cast<DWORD>(input.size()), &wrote, nullptr);

  std::optional<std::chrono::steady_clock::time_point> pressed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  std::optional<int> status;
  // The 20 ms wait also sets the pace of the loop: each timeout asks press_break until it has said
  // yes once, and the end of the process leaves the loop at once.
  while (WaitForSingleObject(*process, 20) == WAIT_TIMEOUT) {
    const auto now = std::chrono::steady_clock::now();
    if (!pressed && press_break()) {
      press_break_key(*process);
      pressed = now;
    }
    // Happens once: the handle set to null keeps both this branch and the close after the loop
    // from closing it again.
    if (pressed && our_input != nullptr && now - *pressed > std::chrono::milliseconds(500)) {
      CloseHandle(our_input);
      our_input = nullptr;
    }
    // The steady clock never runs backwards, so after this kill the deadline check below the loop
    // fails and the status stays empty.
    if (now > deadline) {
      TerminateProcess(*process, 1);
      WaitForSingleObject(*process, INFINITE);
      break;
    }
  }
  if (std::chrono::steady_clock::now() <= deadline) {
    DWORD code = 0;
    GetExitCodeProcess(*process, &code);
    status = static_cast<int>(code);
  }
  if (our_input != nullptr) CloseHandle(our_input);
  CloseHandle(*process);
  return status;
}

std::optional<std::vector<std::string>> last_console_rows(int count) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  // With fewer than `count` rows above the cursor the answer is nothing, not a shorter list.
  if (!GetConsoleScreenBufferInfo(out, &info) || info.dwCursorPosition.Y < count) return std::nullopt;
  std::vector<std::string> rows;
  // The cursor's own row is left out: a cursor on row 10 and a count of 3 read rows 7, 8 and 9.
  for (int y = info.dwCursorPosition.Y - count; y < info.dwCursorPosition.Y; ++y) {
    std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
    DWORD got = 0;
    if (!ReadConsoleOutputCharacterW(out, row.data(), static_cast<DWORD>(row.size()),
                                     COORD{0, static_cast<SHORT>(y)}, &got))
      return std::nullopt;
    // The console fills a row with blanks up to its width, so spaces that a program wrote at the
    // end of a line cannot be told from padding, and both are cut.
    row.resize(got);
    while (!row.empty() && (row.back() == L' ' || row.back() == L'\0')) row.pop_back();
    rows.push_back(narrow(row));
  }
  return rows;
}

// Reads from two independent places: the version strings through the version functions, the icon
// and manifest from the file loaded as data. A program without version information only leaves
// those texts empty, while a file that cannot be loaded throws.
std::optional<ExeResources> exe_resources(const fs::path& exe) {
  ExeResources found;
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  if (size > 0) {
    std::vector<char> block(size);
    if (GetFileVersionInfoW(exe.c_str(), 0, size, block.data())) {
      // VerQueryValueW returns a pointer into `block`, so the text is copied out while the block
      // lives. The length counts the terminator: "1.0" is reported as 4, hence the minus one. A
      // missing entry gives an empty text.
      const auto value = [&](const wchar_t* name) {
        wchar_t* text = nullptr;
        UINT length = 0;
        const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
        if (!VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void**>(&text), &length) || length == 0)
          return std::string();
        return narrow(std::wstring(text, length - 1));
      };
      found.product_name = value(L"ProductName");
      found.file_version = value(L"FileVersion");
      found.description = value(L"FileDescription");
    }
  }
  // These flags map the file for its resources only. None of its code runs, and the programs it
  // depends on are not loaded.
  const HMODULE module =
      LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) throw std::runtime_error("cannot open " + utf8_of(exe));
  found.icon = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)) != nullptr;  // RT_GROUP_ICON
  if (const HRSRC manifest = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
    const HGLOBAL loaded = LoadResource(module, manifest);
    const char* text = static_cast<const char*>(LockResource(loaded));
    // The size comes from the resource table because the bytes need not end in a null. They are
    // copied before FreeLibrary unmaps them.
    if (text != nullptr) found.manifest.assign(text, SizeofResource(module, manifest));
  }
  FreeLibrary(module);
  return found;
}

// Plain handles with no destructor of their own. ~PipedChild does not run for a constructor that
// throws, so the constructor closes the pipes itself when a start fails. Null marks a handle that
// is closed or not yet opened.
struct PipedChild::Handles {
  HANDLE process = nullptr;
  HANDLE input = nullptr;   // the child's standard input, our end
  HANDLE output = nullptr;  // the child's standard output, our end
};

PipedChild::PipedChild(const std::vector<std::string>& argv) : handles_(std::make_unique<Handles>()) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE child_input = nullptr;
  HANDLE child_output = nullptr;
  if (!CreatePipe(&child_input, &handles_->input, &inherit, 0)) throw std::runtime_error("cannot make a pipe");
  if (!CreatePipe(&handles_->output, &child_output, &inherit, 0)) {
    CloseHandle(child_input);
    CloseHandle(handles_->input);
    throw std::runtime_error("cannot make a pipe");
  }
  // Our ends stay with us: a child holding the input's write end would never see it close.
  SetHandleInformation(handles_->input, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(handles_->output, HANDLE_FLAG_INHERIT, 0);
  const HANDLE null_device = open_null_device(&inherit);
  std::wstring command_line = windows_command_line(argv);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = child_input;
  startup.hStdOutput = child_output;
  startup.hStdError = null_device;
  PROCESS_INFORMATION info{};
  // Unlike start_process, this passes no environment block and no folder, so the child takes over
  // both from this process.
  const BOOL started = CreateProcessW(fs::path(widen(argv.at(0))).c_str(), command_line.data(), nullptr,
                                      nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
  // The child's ends must not stay open here. While this process held the output's write end,
  // read() would never find the pipe closed, and with the input's read end still open write()
  // could not notice a child that has gone.
  CloseHandle(child_input);
  CloseHandle(child_output);
  CloseHandle(null_device);
  if (!started) {
    CloseHandle(handles_->input);
    CloseHandle(handles_->output);
    throw std::runtime_error("cannot start " + argv.at(0));
  }
  CloseHandle(info.hThread);
  handles_->process = info.hProcess;
}

// The wait of zero only asks whether the child still runs. After a kill the second wait makes sure
// it is gone before the test goes on, for example to remove a folder the child was using.
PipedChild::~PipedChild() {
  close_input();
  if (handles_->output != nullptr) CloseHandle(handles_->output);
  if (handles_->process != nullptr) {
    if (WaitForSingleObject(handles_->process, 0) == WAIT_TIMEOUT) {
      TerminateProcess(handles_->process, 1);
      WaitForSingleObject(handles_->process, INFINITE);
    }
    CloseHandle(handles_->process);
  }
}

// Peeks before it reads, because ReadFile on an empty pipe would block past `seconds`. It returns
// as soon as some bytes are there, so one message may arrive in pieces that the caller has to
// join.
std::optional<std::string> PipedChild::read(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    DWORD available = 0;
    // Fails once every writer has closed the pipe.
    if (!PeekNamedPipe(handles_->output, nullptr, 0, nullptr, &available, nullptr)) return std::nullopt;
    if (available > 0) {
      // What exceeds the buffer waits for the next call: 100000 waiting bytes come as 65536 and
      // then 34464.
      std::string text(std::min<DWORD>(available, 65536), '\0');
      DWORD got = 0;
      if (!ReadFile(handles_->output, text.data(), static_cast<DWORD>(text.size()), &got, nullptr))
        return std::nullopt;
      text.resize(got);
      return text;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::string();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Repeats until the whole text is taken. There is no time limit: with the pipe full, this blocks
// until the child reads or ends.
bool PipedChild::write(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD wrote = 0;
    if (!WriteFile(handles_->input, text.data() + done, static_cast<DWORD>(text.size() - done), &wrote, nullptr))
      return false;
    done += wrote;
  }
  return true;
}

// The child sees the end of its input once it has read what is still in the pipe. Resetting the
// handle makes a second call, such as the destructor's, do nothing.
void PipedChild::close_input() {
  if (handles_->input == nullptr) return;
  CloseHandle(handles_->input);
  handles_->input = nullptr;
}

// Leaves the child's input open, so a program that reads until the end of its input needs
// close_input() first, or it runs into the time limit and is killed.
std::optional<int> PipedChild::wait(double seconds) {
  if (WaitForSingleObject(handles_->process, static_cast<DWORD>(seconds * 1000)) != WAIT_OBJECT_0) {
    TerminateProcess(handles_->process, 1);
    WaitForSingleObject(handles_->process, INFINITE);
    return std::nullopt;
  }
  DWORD code = 0;
  GetExitCodeProcess(handles_->process, &code);
  return static_cast<int>(code);
}

std::optional<std::string> environment_variable(const std::string& name) {
  const wchar_t* value = _wgetenv(widen(name).c_str());
  if (value == nullptr) return std::nullopt;
  return narrow(value);
}

// _wputenv_s removes a variable when given an empty text, so an empty value and no value have the
// same effect here. The POSIX half keeps the two apart.
void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
  // The C library's copy and the process environment that children inherit change together.
  _wputenv_s(widen(name).c_str(), value ? widen(*value).c_str() : L"");
}

// A const at namespace scope is private to its source file by default. The extern declaration in
// the header is what lets other files link to it.
const char kPathListSeparator = ';';

std::string executable_file_name(const std::string& stem) { return stem + ".exe"; }

namespace {
// The error_code overload turns a path that is missing or cannot be examined into false instead of
// an exception, so a stale folder on the search path does no harm.
bool is_program(const fs::path& file) {
  std::error_code error;
  return fs::is_regular_file(file, error);
}
}  // namespace

std::vector<std::string> temporary_folder_variables() { return {"TMP", "TEMP"}; }

long current_process_id() { return static_cast<long>(GetCurrentProcessId()); }

// SYNCHRONIZE is the one right that waiting needs. A process handle is signalled when its process
// ends, so a wait of zero that times out means it still runs. A pid that cannot be opened counts
// as ended.
bool process_is_running(long pid) {
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

// On Windows the object does nothing, so a test has to ask available() before it counts on a
// limit.
bool FileSizeLimit::available() { return false; }
FileSizeLimit::FileSizeLimit(std::uint64_t) {}
FileSizeLimit::~FileSizeLimit() {}

std::string_view native_line_end() { return "\r\n"; }

#else

// The value is copied at once, because a later change to the environment may invalidate the
// pointer from getenv.
std::optional<std::string> environment_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
  // An empty text leaves the variable set but empty; only nothing removes it. The 1 makes setenv
  // replace a value that is already there.
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

const char kPathListSeparator = ':';

std::string executable_file_name(const std::string& stem) { return stem; }

namespace {
// Folders usually carry the execute bit too, so access() alone would accept a folder with the
// program's name.
bool is_program(const fs::path& file) {
  std::error_code error;
  return fs::is_regular_file(file, error) && ::access(file.c_str(), X_OK) == 0;
}
}  // namespace

std::vector<std::string> temporary_folder_variables() { return {"TMPDIR"}; }

long current_process_id() { return static_cast<long>(::getpid()); }

// Signal 0 is not delivered; it only checks that the pid exists. ESRCH alone means gone, since a
// refusal for lack of rights still proves that there is a process.
bool process_is_running(long pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  // A zombie has ended; it only waits for a parent that may never reap it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The program's name stands in parentheses and may itself hold spaces and brackets, so the last
  // ") " is the one that counts. In "42 (a) b) Z 1" the character two places after it is the
  // state, Z for a zombie. Without a readable stat file the text is empty and the process counts
  // as running.
  const std::size_t after_name = text.rfind(") ");
  return after_name == std::string::npos || text.compare(after_name + 2, 1, "Z") != 0;
}

bool FileSizeLimit::available() { return true; }

FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  saved_soft_ = saved.rlim_cur;
  saved_hard_ = saved.rlim_max;
  // Ignored before the limit is lowered, so no write can meet the limit while the signal would
  // still end the process. Children started meanwhile inherit both the limit and the ignored
  // signal.
  previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit changes. An unprivileged process could not raise a lowered hard limit
  // again, and the destructor would have nothing to go back to.
  const rlimit limit{static_cast<rlim_t>(bytes), saved.rlim_max};
  setrlimit(RLIMIT_FSIZE, &limit);
}

// Undoes the constructor in reverse: the limit is lifted first, so the old handler is not back
// while the limit still holds.
FileSizeLimit::~FileSizeLimit() {
  const rlimit saved{static_cast<rlim_t>(saved_soft_), static_cast<rlim_t>(saved_hard_)};
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous_handler_);
}

std::string_view native_line_end() { return "\n"; }

namespace {

// The argument and environment vectors of posix_spawn, with the storage they point into.
struct SpawnVectors {
  // The pointer vectors below point into these strings, so the strings must not change once the
  // constructor is done. A copy of the whole object would still point into the original.
  std::vector<std::string> args, entries;
  std::vector<char*> raw, environment;

  SpawnVectors(const std::vector<std::string>& argv, const EnvironmentChanges& changes) : args(argv) {
    for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
    for (const auto& [name, value] : changes) {
      // rfind from position 0 tests only the start of the entry. With the '=' included, a change
      // to PATH leaves "PATH_X=1" alone. Unlike on Windows, case counts.
      std::erase_if(entries, [&](const std::string& entry) { return entry.rfind(name + "=", 0) == 0; });
      if (value) entries.push_back(name + "=" + *value);
    }
    // Pointers are taken only now that `entries` has its final size, because growing or erasing
    // would move the strings.
    for (std::string& entry : entries) environment.push_back(entry.data());
    // posix_spawn gets no lengths; a null pointer has to end each vector.
    environment.push_back(nullptr);
    for (std::string& arg : args) raw.push_back(arg.data());
    raw.push_back(nullptr);
  }
};

}  // namespace

std::optional<int> run_with_files(const std::vector<std::string>& argv, const fs::path& input_file,
                                  const fs::path& output_file, const EnvironmentChanges& changes,
                                  const fs::path& working_dir, double timeout_seconds,
                                  bool keep_errors) {
  SpawnVectors vectors(argv, changes);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These actions run in the child, in the order they were added, so this process never holds the
  // files open itself.
  posix_spawn_file_actions_addopen(&actions, 0, input_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Descriptor 1 must already be the output file when it is duplicated. The copy shares its
  // position, so output and errors follow each other in the file.
  if (keep_errors)
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Added after the opens, so relative input and output paths still count from this process's
  // folder.
  if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  pid_t pid = 0;
  // The result is the error number itself, not -1 with errno; zero means started.
  const int started = posix_spawn(&pid, vectors.raw[0], &actions, nullptr, vectors.raw.data(),
                                 vectors.environment.data());
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) throw std::runtime_error("cannot start " + argv.at(0));
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  // WNOHANG returns 0 for as long as the child runs. The deadline is looked at only between the 20
  // ms sleeps, so a kill may come slightly late.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait ends soon. It also collects the child,
      // which would otherwise remain as a zombie.
      waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A child ended by a signal has no exit status and gives -1, which cannot be mistaken for a real
  // one between 0 and 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool break_key_available() { return true; }

bool death_tests_fork() { return true; }

std::optional<std::vector<std::string>> last_console_rows(int) { return std::nullopt; }

std::optional<ExeResources> exe_resources(const fs::path&) { return std::nullopt; }

std::optional<int> run_with_break_key(const std::vector<std::string>& argv, const std::string& input,
                                      const fs::path& output_file,
                                      const EnvironmentChanges& changes,
                                      const fs::path& working_dir, double timeout_seconds,
                                      const std::function<bool()>& press_break) {
  SpawnVectors vectors(argv, changes);

  int input_pipe[2] = {-1, -1};
  if (pipe(input_pipe) != 0) throw std::runtime_error("cannot make a pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input_pipe[0], 0);
  // pipe() sets no close-on-exec flag, so the child would inherit the write end too and its own
  // input could never end.
  posix_spawn_file_actions_addclose(&actions, input_pipe[1]);
  posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  pid_t pid = 0;
  const int started = posix_spawn(&pid, vectors.raw[0], &actions, nullptr, vectors.raw.data(),
                                 vectors.environment.data());
  posix_spawn_file_actions_destroy(&actions);
  close(input_pipe[0]);
  if (started != 0) {
    close(input_pipe[1]);
    throw std::runtime_error("cannot start " + argv.at(0));
  }
  // Small enough for the pipe's buffer.
  if (write(input_pipe[1], input.data(), input.size()) < 0) {
    close(input_pipe[1]);
    throw std::runtime_error("cannot write standard input");
  }
  int status = 0;
  std::optional<std::chrono::steady_clock::time_point> pressed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    const auto now = std::chrono::steady_clock::now();
    if (!pressed && press_break()) {
      // Reaches the child alone, whereas a terminal would signal the whole foreground group, this
      // test program included.
      kill(pid, SIGINT);
      pressed = now;
    }
    // The -1 marks the end as closed. A second close could hit an unrelated file that has been
    // given the same number since.
    if (pressed && input_pipe[1] >= 0 && now - *pressed > std::chrono::milliseconds(500)) {
      close(input_pipe[1]);
      input_pipe[1] = -1;
    }
    if (now > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      if (input_pipe[1] >= 0) close(input_pipe[1]);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (input_pipe[1] >= 0) close(input_pipe[1]);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}


// `reaped` guards the pid: once waitpid has collected the child, the system may give that number
// to another process, which must not be killed in its place. `status` is the raw value from
// waitpid, and wait() decodes it.
struct PipedChild::Handles {
  pid_t pid = 0;
  bool reaped = false;
  int status = 0;
  int input = -1;   // the child's standard input, our end
  int output = -1;  // the child's standard output, our end
};

PipedChild::PipedChild(const std::vector<std::string>& argv) : handles_(std::make_unique<Handles>()) {
  // An answer to a child that has already ended must fail the test, not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  int to_child[2];
  int from_child[2];
  // O_CLOEXEC keeps these four descriptors out of every program started from here, this child
  // included. The copies that dup2 makes on 0 and 1 do not carry the flag and survive.
  if (pipe2(to_child, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    throw std::runtime_error("cannot make a pipe");
  }
  // posix_spawn wants pointers to non-const text, so they point into a copy that outlives the
  // call.
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  for (std::string& arg : args) raw.push_back(arg.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int started = posix_spawn(&handles_->pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the child's ends still open here, read() would wait out its time after the child has
  // ended instead of reporting the end of the output.
  close(to_child[0]);
  close(from_child[1]);
  handles_->input = to_child[1];
  handles_->output = from_child[0];
  if (started != 0) {
    close(handles_->input);
    close(handles_->output);
    throw std::runtime_error("cannot start " + argv.at(0));
  }
}

// A child that wait() has collected is left alone. Otherwise it is killed and collected here, so
// it neither outlives the object nor stays a zombie.
PipedChild::~PipedChild() {
  close_input();
  if (handles_->output >= 0) close(handles_->output);
  if (handles_->pid > 0 && !handles_->reaped) {
    kill(handles_->pid, SIGKILL);
    waitpid(handles_->pid, &handles_->status, 0);
  }
}

// poll() does the waiting, 250 ms for 0.25 seconds; a timeout and an interrupted wait both give an
// empty text. It also wakes when the child closes its end, and read then delivers what is left in
// the pipe before it reports the end with 0.
std::optional<std::string> PipedChild::read(double seconds) {
  pollfd ready{handles_->output, POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(seconds * 1000)) <= 0) return std::string();
  char buffer[65536];
  const ssize_t got = ::read(handles_->output, buffer, sizeof buffer);
  if (got < 0 && errno == EINTR) return std::string();
  if (got <= 0) return std::nullopt;  // every writer has closed the pipe
  return std::string(buffer, static_cast<std::size_t>(got));
}

// A call may take only part of the text, so `done` moves on by what was accepted, and an
// interrupted call is repeated. Returning false for a child that has gone depends on the
// constructor ignoring SIGPIPE. The leading :: is needed because the member of the same name hides
// the system call.
bool PipedChild::write(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(handles_->input, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

void PipedChild::close_input() {
  if (handles_->input < 0) return;
  close(handles_->input);
  handles_->input = -1;
}

// Both ways out set `reaped`, which tells the destructor that the pid is no longer the child's.
std::optional<int> PipedChild::wait(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (waitpid(handles_->pid, &handles_->status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(handles_->pid, SIGKILL);
      waitpid(handles_->pid, &handles_->status, 0);
      handles_->reaped = true;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  handles_->reaped = true;
  return WIFEXITED(handles_->status) ? WEXITSTATUS(handles_->status) : -1;
}

#endif

namespace {

// Failures go into error codes, because this runs in a destructor and in an exit handler, where an
// exception would end the program.
void remove_folder(const fs::path& path) {
  std::error_code ignored;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
  // Tests take rights away from files inside too; Windows will not delete a read-only file.
  std::error_code listing;
  // The iterator enters a folder only on the next increment, after the body has given its rights
  // back, so folders that a test locked can be entered too. Links are skipped because changing
  // their rights would reach the target, perhaps outside the folder.
  for (fs::recursive_directory_iterator it(path, listing), end; !listing && it != end; it.increment(listing))
    if (!it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  // A program that has just ended may hold its files and working folder a moment longer on
  // Windows, where open files cannot be deleted.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Fifty tries 100 ms apart give about five seconds. After that the folder is left behind
    // without a word.
    std::error_code error;
    fs::remove_all(path, error);
    if (!error || !fs::exists(path, ignored)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Death tests end their process with std::exit, which skips destructors; on Windows that process
// runs the whole test again with folders of its own. Those go at exit, but only in the process
// that made them: a forked death test must not take its parent's folders.
struct LiveFolders {
  // Guards `owners`, which maps each folder to the pid of the process that made it. A forked child
  // inherits the entries with the parent's pid, and so can tell that they are not its own.
  std::mutex mutex;
  std::map<fs::path, long> owners;
};

LiveFolders& live_folders() {
  // `instance` is constructed before the handler is registered. At exit, handlers and static
  // destructors run in reverse order, so the handler still finds the map alive.
  static LiveFolders* folders = [] {
    static LiveFolders instance;
    std::atexit([] {
      LiveFolders& live = live_folders();
      std::lock_guard lock(live.mutex);
      for (const auto& [path, owner] : live.owners)
        if (owner == current_process_id()) remove_folder(path);
      live.owners.clear();
    });
    return &instance;
  }();
  return *folders;
}

}  // namespace

ScratchFolder::ScratchFolder() {
  std::random_device seed;
  for (;;) {
    // Each number is padded to eight hex digits, so 0xbeef becomes 0000beef and the names have
    // equal length.
    fs::path candidate =
        fs::temp_directory_path() / fmt::format("corvala_test_{:08x}{:08x}", seed(), seed());
    // Returns false for a folder that already exists, and the loop then tries another name, so two
    // tests never share one. Other failures, such as a missing temporary folder, throw instead of
    // looping.
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      break;
    }
  }
  LiveFolders& live = live_folders();
  std::lock_guard lock(live.mutex);
  live.owners[path_] = current_process_id();
}

ScratchFolder::~ScratchFolder() {
  // Removal comes first and without the lock: it may take seconds, and until the entry is erased
  // the exit handler still knows about the folder.
  remove_folder(path_);
  LiveFolders& live = live_folders();
  std::lock_guard lock(live.mutex);
  live.owners.erase(path_);
}

// Only builds the path; nothing is created. On Windows "a/b.txt" gets a backslash between its
// parts. An absolute `name` would replace the scratch folder instead of being added to it.
std::string ScratchFolder::file(const std::string& name) const {
  return utf8_of((path_ / path_from_utf8(name)).make_preferred());
}

// `saved_` is read through `name_`, as the parameter has been moved from by then. That relies on
// `name_` being declared before `saved_` in the class.
ScopedVariable::ScopedVariable(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), saved_(environment_variable(name_)) {
  set_environment_variable(name_, value);
}

// A variable that was not set was saved as nothing, and so is removed again.
ScopedVariable::~ScopedVariable() { set_environment_variable(name_, saved_); }

// The first folder that holds the program wins, and empty entries are skipped. With ':' between
// folders, "/a::/b" gives pieces that start at 0, 3 and 4; the one at 3 is empty, and the last
// ends at the text's size, which puts `start` past it and stops the loop.
std::string program_on_path(const std::string& stem) {
  const std::string folders = environment_variable("PATH").value_or("");
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t end = folders.find(kPathListSeparator, start);
    if (end == std::string::npos) end = folders.size();
    if (end > start) {
      const fs::path candidate =
          path_from_utf8(folders.substr(start, end - start)) / executable_file_name(stem);
      if (is_program(candidate)) return utf8_of(candidate);
    }
    start = end + 1;
  }
  return {};
}

// Each old value is saved before it is replaced. The standard library looks up its temporary
// folder through these variables, so a ScratchFolder made meanwhile lands inside `folder`.
TemporaryFolderOverride::TemporaryFolderOverride(const fs::path& folder) {
  for (const std::string& name : temporary_folder_variables()) {
    saved_.emplace_back(name, environment_variable(name));
    set_environment_variable(name, utf8_of(folder));
  }
}

TemporaryFolderOverride::~TemporaryFolderOverride() {
  for (const auto& [name, value] : saved_) set_environment_variable(name, value);
}

// Looks at the process before the clock, so even with zero seconds a process that has already
// ended gives true. It does not collect an exit status, so it also works for processes that are
// not children of this one.
bool wait_for_process_end(long pid, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (process_is_running(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace corvala::testing
