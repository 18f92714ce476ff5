// What the file system gives the program. Paths travel through the program as UTF-8 text; these
// helpers turn them into filesystem paths and back the same way on every platform.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvala {

namespace fs = std::filesystem;

fs::path path_from_utf8(std::string_view text);
std::string utf8_of(const fs::path& path);

// The longest file or folder name the file systems the program runs on all take, in bytes of UTF-8
// (Windows counts UTF-16 units, never more than the UTF-8 bytes of the same name).
inline constexpr std::size_t kMaxNameBytes = 255;

// Final path component of a path given as text ("take 3.wav" for "D:\rec\take 3.wav").
std::string base_name(std::string_view path_text);
// Name without its extension: the part before the last dot, a leading dot not counting.
std::string stem_of(std::string_view name);
// The extension with its dot, or empty: what stem_of leaves out.
std::string extension_of(std::string_view name);
// Directory part of a path given as text; empty for a bare file name.
std::string parent_of(std::string_view path_text);
// `folder` joined with `name`; a bare `name` when the folder is empty.
std::string join_path(std::string_view folder, std::string_view name);

// Whether `name` matches a wildcard pattern of '*' and '?', ignoring ASCII letter case.
bool wildcard_match(std::string_view pattern, std::string_view name);

struct UnreadableEntry {
  std::string path;
  std::string reason;  // the platform's description
};

// The folder's own files whose names match `pattern`, in the order the file system lists them
// (no sorting, no subfolders searched; a folder named "x.wav" is no file). Each entry is the
// folder joined with the entry's name. Empty when the folder cannot be listed. Matching entries
// whose kind cannot be read (a dangling link, a link loop) go to `unreadable` when given.
std::vector<std::string> list_folder(std::string_view folder, std::string_view pattern,
                                     std::vector<UnreadableEntry>* unreadable = nullptr);

// The file's size in bytes as the cost of its work for a WorkerPool; 0 when it cannot be read,
// which only makes the file start late.
double work_cost_of(std::string_view path_text);

// Copies contents and time stamps, replacing the target. Throws std::runtime_error.
void copy_file_with_times(const fs::path& from, const fs::path& to);

// Creates an empty file at `path` only when nothing stands there yet, so no planted file or link is
// ever followed; `owner_only` makes it readable by its owner alone. False when something stands
// there; throws std::system_error on any other failure.
bool create_new_file(const fs::path& path, bool owner_only);

// Hands what was written to `path` to the disk and reports what the system could not write there
// (a full disk, a failing device), which an earlier write or close may have taken for success.
// Throws std::system_error.
void sync_file(const fs::path& path);

// Removes the files of `paths` (one that is not there is no error), up to `threads` at once: the
// removal of a large file is the system's work of freeing its blocks and cached pages, which the
// cores can share. Throws the first fs::filesystem_error once every file was tried.
void remove_files(const std::vector<fs::path>& paths, int threads);

// Starts putting `length` bytes of an open file, from `offset` on, on the disk, without waiting for
// it: a file written this way as it grows leaves little for sync_file to wait for at its end.
// Where the system has no such call, nothing happens.
void start_write_back(std::FILE* file, std::int64_t offset, std::int64_t length);

// Creates the folder `path` (and its parents) when it is not there. Throws std::runtime_error with
// the reason alone when a link (a symbolic link, or on Windows a junction) stands at that name, or
// the folder cannot be made: the program's own folders are never reached through a link.
void create_own_folder(const fs::path& path);

// 16 random hexadecimal digits, for names nobody can guess.
std::string random_token();

// The folder that holds the running executable.
fs::path executable_folder();

// A new, uniquely named, empty file in the system's temporary folder, removed when the object
// goes; nothing of that name is ever overwritten.
class TempFile {
 public:
  explicit TempFile(std::string_view suffix);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A new, private folder in the system's temporary folder, created exclusively and removed with
// all it holds when the object goes.
class TempFolder {
 public:
  explicit TempFolder(std::string_view prefix);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace corvala
