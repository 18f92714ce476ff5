/*
 * Carries out file system work for callers that hold paths as UTF-8 text, with separate Windows
 * and POSIX branches where the standard library does not do enough. Text becomes an fs::path
 * through path_from_utf8 just before a system call, and names that come back pass through utf8_of.
 * Temporary files and folders draw their names from random_token, try again when a name is taken,
 * and stay registered with interrupt for as long as they exist. For a file that must reach the
 * disk, start_write_back may run while it grows, and sync_file comes after the last write.
 */
#include "platform/files.h"

#include "platform/interrupt.h"
#include "platform/worker_pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace corvala {

// The char8_t string tells fs::path that the bytes are UTF-8. A plain char string would be read in
// the platform's narrow encoding, which on Windows need not be UTF-8.
fs::path path_from_utf8(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string base_name(std::string_view path_text) { return utf8_of(path_from_utf8(path_text).filename()); }

// "take.1.wav" gives "take.1", while ".wav" and "take" come back whole. extension_of tests the
// same dot, so stem and extension put together give the name again.
std::string stem_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(name.substr(dot));
}

std::string parent_of(std::string_view path_text) {
  return utf8_of(path_from_utf8(path_text).parent_path());
}

// The path operator puts in a separator only where one is needed. An absolute `name` replaces the
// folder instead of being appended to it.
std::string join_path(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  return utf8_of(path_from_utf8(folder) / path_from_utf8(name));
}

namespace {
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

// Walks both texts once and remembers only the last star; on a mismatch that star takes in one
// more byte and matching resumes behind it. "*ab" against "aab": the star first takes nothing, 'b'
// fails against the second 'a', the star then takes the first 'a' and "ab" matches. Bytes are
// compared, so a '?' stands for one byte and a two-byte UTF-8 letter needs two of them.
bool wildcard_match(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    // A star in the pattern is always a wildcard, also where the name holds a star itself.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || fold(pattern[p]) == fold(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The name is used up here, and trailing stars may match nothing. Anything else left in the
  // pattern means no match.
  return p == pattern.size();
}

std::vector<std::string> list_folder(std::string_view folder, std::string_view pattern,
                                     std::vector<UnreadableEntry>* unreadable) {
  std::vector<std::string> entries;
  std::error_code error;
  // directory_iterator keeps the file system's own order.
  for (fs::directory_iterator it(path_from_utf8(folder), error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = utf8_of(it->path().filename());
    // Tested before the kind is asked for, so an entry outside the pattern never lands in
    // `unreadable`.
    if (!wildcard_match(pattern, name)) continue;
    std::error_code kind_error;
    // Follows links, so a link to a regular file is listed under the link's own name.
    if (it->is_regular_file(kind_error))
      entries.push_back(join_path(folder, name));
    else if (kind_error && unreadable)
      unreadable->push_back({join_path(folder, name), kind_error.message()});
  }
  return entries;
}

double work_cost_of(std::string_view path_text) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path_from_utf8(path_text), error);
  return error ? 0.0 : static_cast<double>(size);
}

void copy_file_with_times(const fs::path& from, const fs::path& to) {
#ifdef _WIN32
  // libstdc++'s copy_file refuses to replace a file there: with no inode numbers, any two files of
  // one drive look like the same file. CopyFileW keeps the time stamps itself.
  if (!CopyFileW(from.c_str(), to.c_str(), FALSE))
    throw std::runtime_error(
        fmt::format("{}: {}", utf8_of(from), std::system_category().message(static_cast<int>(GetLastError()))));
#else
  std::error_code error;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
  if (error) throw std::runtime_error(fmt::format("{}: {}", utf8_of(from), error.message()));
  // The copy gives the target a fresh modification time, so the source's time can only be set
  // afterwards. An error in this step is not reported.
  const auto modified = fs::last_write_time(from, error);
  if (!error) fs::last_write_time(to, modified, error);
#endif
}

fs::path executable_folder() {
#ifdef _WIN32
  std::wstring buffer(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  // Cuts the buffer to the characters written; the zeros behind them would otherwise become part
  // of the path.
  buffer.resize(length);
  return fs::path(buffer).parent_path();
#else
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return fs::current_path();
  return self.parent_path();
#endif
}

namespace {

bool is_link(const fs::path& path) {
#ifdef _WIN32
  // A junction is a reparse point that the standard library does not call a link.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, the reparse bit included, so without the first test
  // a missing path would pass for a link.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
  std::error_code error;
  return fs::is_symlink(fs::symlink_status(path, error));
#endif
}

}  // namespace

void create_own_folder(const fs::path& path) {
  constexpr const char* kLinkThere = "a link stands at this name, and it is not followed";
  // create_directories accepts a link to a folder as a folder that already exists, so links need a
  // test of their own. A name where nothing stands passes it.
  if (is_link(path)) throw std::runtime_error(kLinkThere);
  std::error_code error;
  fs::create_directories(path, error);
  if (error) throw std::runtime_error(error.message());
  // Between the check and the creation a link may have taken the name.
  if (is_link(path)) throw std::runtime_error(kLinkThere);
}

std::string random_token() {
  // One generator for each thread, so drawing a token needs no lock.
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  return fmt::format("{:016x}", generator());
}

bool create_new_file(const fs::path& path, bool owner_only) {
#ifdef _WIN32
  (void)owner_only;  // a file in the user's own folders already has the user's access rights
  HANDLE handle =
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return false;
    throw std::system_error(static_cast<int>(error), std::system_category());
  }
  CloseHandle(handle);
#else
  // O_EXCL with O_CREAT makes the test and the creation one step, and a link at the name counts as
  // existing even when it dangles. The process's umask still narrows the mode.
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW,
                        owner_only ? 0600 : 0666);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw std::system_error(errno, std::generic_category());
  }
  ::close(fd);
#endif
  return true;
}

void sync_file(const fs::path& path) {
  // The wait is the disk's: a pool task's core can start the next task meanwhile.
  CoreHold::give_up_current();
#ifdef _WIN32
  // FlushFileBuffers needs write access, and the sharing flags let the open succeed while a writer
  // that shares access still has the file open.
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), utf8_of(path));
  const BOOL flushed = FlushFileBuffers(handle);
  const DWORD error = GetLastError();
  CloseHandle(handle);
  if (!flushed) throw std::system_error(static_cast<int>(error), std::system_category(), utf8_of(path));
#else
  // fsync covers the file's data whichever descriptor wrote it, so a read-only one is enough.
  // Bytes still in a stdio buffer are not covered; the caller must flush them first.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), utf8_of(path));
  const int synced = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (synced != 0) throw std::system_error(error, std::generic_category(), utf8_of(path));
#endif
}

void remove_files(const std::vector<fs::path>& paths, int threads) {
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  const auto remove_some = [&] {
    // The atomic step hands each index to one thread, so a thread held up by a large file does not
    // delay the others.
    for (std::size_t i = next++; i < paths.size(); i = next++) {
      try {
        fs::remove(paths[i]);
      } catch (const fs::filesystem_error&) {
        const std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  std::vector<std::thread> helpers;
  // Counts the calling thread: 3 paths with `threads` at 8 give 2 helpers, and a value below 1
  // works as 1. An empty list starts no helper.
  const std::size_t wanted = std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), paths.size());
  for (std::size_t t = 1; t < wanted; ++t) helpers.emplace_back(remove_some);
  remove_some();
  // The helpers use this function's locals by reference, and `failure` is read without its mutex
  // below, so all must have ended first.
  for (std::thread& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
}

// Reaches only bytes the system already has; what sits in the buffer of `file` must be flushed
// before.
void start_write_back([[maybe_unused]] std::FILE* file, [[maybe_unused]] std::int64_t offset,
                      [[maybe_unused]] std::int64_t length) {
#ifndef _WIN32
  // Only a request: a file system that cannot take it now writes the pages later, as it would.
  ::sync_file_range(::fileno(file), offset, length, SYNC_FILE_RANGE_WRITE);
#endif
}

TempFile::TempFile(std::string_view suffix) {
  const fs::path folder = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = folder / path_from_utf8("corvala_" + random_token() + std::string(suffix));
    bool created = false;
    try {
      created = create_new_file(candidate, true);
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(fmt::format("Cannot create temporary file: {}", e.what()));
    }
    // The name is taken: draw another token.
    if (!created) continue;
    path_ = std::move(candidate);
    interrupt::track_temporary(path_);
    return;
  }
  throw std::runtime_error("Cannot create temporary file");
}

// Untracked only after the removal, so an interrupt cleanup in between still knows the path.
// Errors are dropped because a destructor must not throw.
TempFile::~TempFile() {
  std::error_code ignored;
  fs::remove(path_, ignored);
  interrupt::untrack_temporary(path_);
}

TempFolder::TempFolder(std::string_view prefix) {
  const fs::path folder = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = folder / path_from_utf8(std::string(prefix) + random_token());
    std::error_code error;
    // create_directory reports false for an existing entry, so a planted folder or link is
    // never taken over.
    if (fs::create_directory(candidate, error)) {
#ifndef _WIN32
      ::chmod(candidate.c_str(), 0700);
#endif
      path_ = std::move(candidate);
      interrupt::track_temporary(path_);
      return;
    }
    // False without an error means the name is taken, and the loop draws another; a real error
    // ends the attempts at once.
    if (error) throw std::runtime_error(fmt::format("Cannot create temporary folder: {}", error.message()));
  }
  throw std::runtime_error("Cannot create temporary folder");
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // Links inside the folder are removed themselves, and what they point to stays.
  fs::remove_all(path_, ignored);
  interrupt::untrack_temporary(path_);
}

}  // namespace corvala
