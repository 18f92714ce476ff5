// What the tests need from the operating system, the same on every platform: environment
// variables, the search path, the temporary folder, processes, a file size limit and line ends.
// Its source and the fake ffmpeg program are the only test code that knows which platform it runs on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace corvala::testing {

// A fresh folder for one test, removed with its contents afterwards.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return path_; }
  // Full path of `name` ("/" between folders) inside the folder, as UTF-8 text with the
  // system's own separators, as the program builds its paths.
  std::string file(const std::string& name) const;

 private:
  fs::path path_;
};

// Environment variables, names and values as UTF-8.
std::optional<std::string> environment_variable(const std::string& name);
void set_environment_variable(const std::string& name, const std::optional<std::string>& value);

// Sets (or, given nothing, removes) one environment variable for the life of the object.
class ScopedVariable {
 public:
  ScopedVariable(std::string name, const std::optional<std::string>& value);
  ~ScopedVariable();
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// ':' or ';', between the folders of PATH.
extern const char kPathListSeparator;
// A program's file name: "ffmpeg", or "ffmpeg.exe" on Windows.
std::string executable_file_name(const std::string& stem);
// Full path of a program on the search path, or empty.
std::string program_on_path(const std::string& stem);

// The system's temporary folder is `folder` for the life of the object, so a test can see what a
// step leaves there.
class TemporaryFolderOverride {
 public:
  explicit TemporaryFolderOverride(const fs::path& folder);
  ~TemporaryFolderOverride();
  TemporaryFolderOverride(const TemporaryFolderOverride&) = delete;
  TemporaryFolderOverride& operator=(const TemporaryFolderOverride&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};
// The environment variables that name the temporary folder: TMPDIR, or TMP and TEMP on Windows.
std::vector<std::string> temporary_folder_variables();

long current_process_id();
// Whether the process `pid` is still running (an ended, unreaped process counts as ended).
bool process_is_running(long pid);
// Waits up to `seconds` for the process to end; whether it did.
bool wait_for_process_end(long pid, double seconds);

// Files may grow to `bytes` for the life of the object, as on a nearly full disk: the write that
// crosses the limit fails with "File too large" instead of ending the process.
class FileSizeLimit {
 public:
  // Whether the system has such a limit at all.
  static bool available();
  explicit FileSizeLimit(std::uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  std::uint64_t saved_soft_ = 0;
  std::uint64_t saved_hard_ = 0;
  void (*previous_handler_)(int) = nullptr;
};

// Runs `argv` (argv[0] a path) with standard input read from `input_file`, standard output written
// to `output_file` and standard error discarded (or, with `keep_errors`, written there too), in
// `working_dir` (empty: the test's own), with the environment changed by `changes` (nothing: the
// variable removed). Its exit status, or nothing when it had to be killed after `timeout_seconds`.
using EnvironmentChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;
std::optional<int> run_with_files(const std::vector<std::string>& argv, const fs::path& input_file,
                                  const fs::path& output_file, const EnvironmentChanges& changes,
                                  const fs::path& working_dir, double timeout_seconds,
                                  bool keep_errors = false);

// Whether a death test's child is a fork that shares the parent's fixtures (its scratch folders,
// its fake ffmpeg). On Windows the child is a new run of the test program, which makes its own.
bool death_tests_fork();

// Like run_with_files, but standard input is `input` through a pipe that stays open, and the break
// key is pressed for the program once `press_break` (asked every 20 ms) says so; standard input is
// closed half a second later, so a pause for Enter ends. Only where break_key_available().
bool break_key_available();
std::optional<int> run_with_break_key(const std::vector<std::string>& argv, const std::string& input,
                                      const fs::path& output_file,
                                      const EnvironmentChanges& changes,
                                      const fs::path& working_dir, double timeout_seconds,
                                      const std::function<bool()>& press_break);

// A child whose standard input and output are pipes to the test (standard error discarded), for
// a test that answers a program's questions as they come out. argv[0] is a path.
class PipedChild {
 public:
  explicit PipedChild(const std::vector<std::string>& argv);
  ~PipedChild();  // ends the child if it still runs
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  // What the child wrote within `seconds` (empty when nothing came), or nothing once its output
  // has ended.
  std::optional<std::string> read(double seconds);
  // False when the child no longer reads its input.
  bool write(const std::string& text);
  void close_input();
  // Its exit status, or nothing when it had to be killed after `seconds`.
  std::optional<int> wait(double seconds);

 private:
  struct Handles;
  std::unique_ptr<Handles> handles_;
};

// The text of the `count` console rows above the cursor (the lines written last), read back from
// the screen as UTF-16; nothing where there is no console screen to read: standard output is no
// console, or the system keeps none (POSIX terminals).
std::optional<std::vector<std::string>> last_console_rows(int count);

// What Explorer shows of a program: its version resource, icon and manifest. Nothing on systems
// whose programs carry no such resources.
struct ExeResources {
  std::string product_name, file_version, description;
  bool icon = false;
  std::string manifest;  // its XML text
};
std::optional<ExeResources> exe_resources(const fs::path& exe);

// The line end that text-mode files and the console get on this system.
std::string_view native_line_end();

}  // namespace corvala::testing
