#include "support/system.h"

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "platform/files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;
#endif

namespace corvala::testing {

#ifdef _WIN32

namespace {

std::wstring widen(const std::string& text) { return path_from_utf8(text).wstring(); }
std::string narrow(const std::wstring& text) { return utf8_of(fs::path(text)); }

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

bool same_name(const std::wstring& entry, const std::wstring& name) {
  return entry.size() > name.size() && entry[name.size()] == L'=' &&
         CompareStringOrdinal(entry.data(), static_cast<int>(name.size()), name.data(),
                              static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

std::optional<int> run_with_files(const std::vector<std::string>& argv, const fs::path& input_file,
                                  const fs::path& output_file, const EnvironmentChanges& changes,
                                  const fs::path& working_dir, double timeout_seconds) {
  std::vector<std::wstring> entries;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1)
    entries.emplace_back(entry);
  FreeEnvironmentStringsW(block);
  for (const auto& [name, value] : changes) {
    const std::wstring wide_name = widen(name);
    std::erase_if(entries, [&](const std::wstring& entry) { return same_name(entry, wide_name); });
    if (value) entries.push_back(wide_name + L"=" + widen(*value));
  }
  std::wstring environment;
  for (const std::wstring& entry : entries) environment += entry + L'\0';
  environment += L'\0';

  std::wstring command_line;
  for (const std::string& arg : argv) command_line += (command_line.empty() ? L"" : L" ") + quoted(widen(arg));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE input = CreateFileW(input_file.c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit,
                                   OPEN_EXISTING, 0, nullptr);
  const HANDLE output = CreateFileW(output_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                    CREATE_ALWAYS, 0, nullptr);
  const HANDLE null_device = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = null_device;
  PROCESS_INFORMATION info{};
  const BOOL started = CreateProcessW(
      fs::path(widen(argv.at(0))).c_str(), command_line.data(), nullptr, nullptr, TRUE,
      CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(),
      working_dir.empty() ? nullptr : working_dir.c_str(), &startup, &info);
  CloseHandle(input);
  CloseHandle(output);
  CloseHandle(null_device);
  if (!started) throw std::runtime_error("cannot start " + argv.at(0));
  CloseHandle(info.hThread);
  std::optional<int> status;
  if (WaitForSingleObject(info.hProcess, static_cast<DWORD>(timeout_seconds * 1000)) == WAIT_OBJECT_0) {
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    status = static_cast<int>(code);
  } else {
    TerminateProcess(info.hProcess, 1);
    WaitForSingleObject(info.hProcess, INFINITE);
  }
  CloseHandle(info.hProcess);
  return status;
}

std::optional<std::string> environment_variable(const std::string& name) {
  const wchar_t* value = _wgetenv(widen(name).c_str());
  if (value == nullptr) return std::nullopt;
  return narrow(value);
}

void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
  // The C library's copy and the process environment that children inherit change together.
  _wputenv_s(widen(name).c_str(), value ? widen(*value).c_str() : L"");
}

const char kPathListSeparator = ';';

std::string executable_file_name(const std::string& stem) { return stem + ".exe"; }

namespace {
bool is_program(const fs::path& file) {
  std::error_code error;
  return fs::is_regular_file(file, error);
}
}  // namespace

std::vector<std::string> temporary_folder_variables() { return {"TMP", "TEMP"}; }

long current_process_id() { return static_cast<long>(GetCurrentProcessId()); }

bool process_is_running(long pid) {
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

bool FileSizeLimit::available() { return false; }
FileSizeLimit::FileSizeLimit(std::uint64_t) {}
FileSizeLimit::~FileSizeLimit() {}

std::string_view native_line_end() { return "\r\n"; }

#else

std::optional<std::string> environment_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

const char kPathListSeparator = ':';

std::string executable_file_name(const std::string& stem) { return stem; }

namespace {
bool is_program(const fs::path& file) {
  std::error_code error;
  return fs::is_regular_file(file, error) && ::access(file.c_str(), X_OK) == 0;
}
}  // namespace

std::vector<std::string> temporary_folder_variables() { return {"TMPDIR"}; }

long current_process_id() { return static_cast<long>(::getpid()); }

bool process_is_running(long pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  // A zombie has ended; it only waits for a parent that may never reap it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const std::size_t after_name = text.rfind(") ");
  return after_name == std::string::npos || text.compare(after_name + 2, 1, "Z") != 0;
}

bool FileSizeLimit::available() { return true; }

FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  saved_soft_ = saved.rlim_cur;
  saved_hard_ = saved.rlim_max;
  previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{static_cast<rlim_t>(bytes), saved.rlim_max};
  setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit() {
  const rlimit saved{static_cast<rlim_t>(saved_soft_), static_cast<rlim_t>(saved_hard_)};
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous_handler_);
}

std::string_view native_line_end() { return "\n"; }

std::optional<int> run_with_files(const std::vector<std::string>& argv, const fs::path& input_file,
                                  const fs::path& output_file, const EnvironmentChanges& changes,
                                  const fs::path& working_dir, double timeout_seconds) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  for (const auto& [name, value] : changes) {
    std::erase_if(entries, [&](const std::string& entry) { return entry.rfind(name + "=", 0) == 0; });
    if (value) entries.push_back(name + "=" + *value);
  }
  std::vector<char*> environment;
  for (std::string& entry : entries) environment.push_back(entry.data());
  environment.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  for (std::string& arg : args) raw.push_back(arg.data());
  raw.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  pid_t pid = 0;
  const int started = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) throw std::runtime_error("cannot start " + argv.at(0));
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#endif

namespace {

void remove_folder(const fs::path& path) {
  std::error_code ignored;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
  // Tests take rights away from files inside too; Windows will not delete a read-only file.
  std::error_code listing;
  for (fs::recursive_directory_iterator it(path, listing), end; !listing && it != end; it.increment(listing))
    if (!it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  // A program that has just ended may hold its files and working folder a moment longer on
  // Windows, where open files cannot be deleted.
  for (int attempt = 0; attempt < 50; ++attempt) {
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
  std::mutex mutex;
  std::map<fs::path, long> owners;
};

LiveFolders& live_folders() {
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
    fs::path candidate =
        fs::temp_directory_path() / fmt::format("corvala_test_{:08x}{:08x}", seed(), seed());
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
  remove_folder(path_);
  LiveFolders& live = live_folders();
  std::lock_guard lock(live.mutex);
  live.owners.erase(path_);
}

std::string ScratchFolder::file(const std::string& name) const {
  return utf8_of((path_ / path_from_utf8(name)).make_preferred());
}

ScopedVariable::ScopedVariable(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), saved_(environment_variable(name_)) {
  set_environment_variable(name_, value);
}

ScopedVariable::~ScopedVariable() { set_environment_variable(name_, saved_); }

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

TemporaryFolderOverride::TemporaryFolderOverride(const fs::path& folder) {
  for (const std::string& name : temporary_folder_variables()) {
    saved_.emplace_back(name, environment_variable(name));
    set_environment_variable(name, utf8_of(folder));
  }
}

TemporaryFolderOverride::~TemporaryFolderOverride() {
  for (const auto& [name, value] : saved_) set_environment_variable(name, value);
}

bool wait_for_process_end(long pid, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (process_is_running(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace corvala::testing
