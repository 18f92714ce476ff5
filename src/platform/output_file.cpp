/*
 * Gives new files their content under a temporary name in the destination folder and renames them
 * into place when complete. The constructor creates and registers that temporary, a writer fills
 * it by path, and then either commit() gives it the final name or move_into() hands its content to
 * another OutputFile. The committed_ flag records that the temporary name has been given up;
 * without it the destructor deletes the file. write_whole_file() runs this sequence for a block of
 * bytes, and remove_abandoned_temporaries() finds leftovers by the same name pattern.
 */
#include "platform/output_file.h"

#include "platform/files.h"
#include "platform/interrupt.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <array>
#include <cctype>
#include <string_view>
#include <vector>
#include <optional>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace corvala {

OutputFile::OutputFile(const std::string& final_path, Durability durability)
    : final_(path_from_utf8(final_path)), durability_(durability) {
  const fs::path folder = final_.parent_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = folder / path_from_utf8(".corvala_" + random_token() + ".part");
    bool created = false;
    try {
      created = create_new_file(candidate, false);
    } catch (const std::system_error& e) {
      throw std::system_error(e.code(), final_path);  // the name the user knows, not ours
    }
    // Nothing was created under this name, so the next attempt draws a new token; after 100 the
    // constructor gives up.
    if (!created) continue;
    path_ = std::move(candidate);
    path_text_ = utf8_of(path_);
    interrupt::track_temporary(path_);
    return;
  }
  throw std::runtime_error("Cannot create " + final_path);
}

OutputFile::~OutputFile() {
  std::error_code ignored;
  // Deletion comes before untracking, so an interruption between the two still finds the path
  // registered for the sweep.
  if (!committed_) fs::remove(path_, ignored);
  interrupt::untrack_temporary(path_);
}

void OutputFile::commit() {
  // A delivered file is on the disk before it takes the final name, or not at all: after a crash
  // it must never turn out to hold less than the writer wrote.
  try {
    if (durability_ == Durability::delivered) sync_file(path_);
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), utf8_of(final_));  // the name the user knows, not ours
  }
  std::error_code error;
  fs::rename(path_, final_, error);
  if (error) throw std::system_error(error, utf8_of(final_));
  // Set only after the rename has succeeded: when the flush or the rename throws, the destructor
  // still removes the temporary.
  committed_ = true;
}

void OutputFile::move_into(OutputFile& target) {
  std::error_code error;
  // The target keeps its own path and durability, so its later commit() flushes and renames the
  // content moved in here.
  fs::rename(path_, target.path_, error);
  if (error) throw std::system_error(error, utf8_of(target.final_));
  committed_ = true;  // the name is the target's now: nothing of this one is left to remove
}

namespace {

// Folds only ASCII letters: "Song.FLAC" and "song.flac" agree, while "É" and "é" stay different
// because UTF-8 bytes from 0x80 up pass unchanged.
std::string folded_name(const fs::path& path) {
  std::string name = utf8_of(path.filename());
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return name;
}

fs::path folder_of(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

#ifdef _WIN32
// The volume and file index, which name one file or folder however it is reached. libstdc++'s
// equivalent() compares what _wstat gives, which takes any two entries of one drive for the same.
std::optional<std::array<DWORD, 3>> file_identity(const fs::path& path) {
  // Access 0 is enough to query the identity, and FILE_FLAG_BACKUP_SEMANTICS is needed to open a
  // folder at all.
  HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = GetFileInformationByHandle(handle, &info);
  CloseHandle(handle);
  if (!ok) return std::nullopt;
  return std::array<DWORD, 3>{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

bool same_file(const fs::path& a, const fs::path& b) {
  const auto first = file_identity(a);
  const auto second = file_identity(b);
  // Two paths that cannot be opened both give nullopt, which must not count as a match.
  return first && second && *first == *second;
}
#else
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code error;
  const bool same = fs::equivalent(a, b, error);
  return !error && same;
}
#endif

}  // namespace

namespace {

bool is_temporary_name(const std::string& name) {
  constexpr std::string_view kPrefix = ".corvala_";
  constexpr std::string_view kSuffix = ".part";
  // 9 + 16 + 5 = 30 characters exactly, so the digit loop below stays within the name.
  if (name.size() != kPrefix.size() + 16 + kSuffix.size()) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  for (std::size_t i = kPrefix.size(); i < kPrefix.size() + 16; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

}  // namespace

std::size_t remove_abandoned_temporaries(const std::filesystem::path& folder) {
  std::error_code error;
  // symlink_status does not follow links, so a folder given as a symbolic link yields 0.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, error))) return 0;
  // Paths are gathered first and deleted afterwards, so that the folder does not change under the
  // iterator.
  std::vector<std::filesystem::path> abandoned;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    const std::filesystem::file_status status = it->symlink_status(error);
    if (error) break;
    if ((std::filesystem::is_regular_file(status) || std::filesystem::is_symlink(status)) &&
        is_temporary_name(utf8_of(it->path().filename())))
      abandoned.push_back(it->path());
  }
  std::size_t removed = 0;
  for (const std::filesystem::path& path : abandoned)
    if (std::filesystem::remove(path, error)) ++removed;
  return removed;
}

bool same_directory_entry(const fs::path& a, const fs::path& b) {
  if (folded_name(a) != folded_name(b)) return false;
  return same_file(folder_of(a), folder_of(b));
}

void write_whole_file(const std::filesystem::path& final_path, std::string_view bytes,
                      bool text_mode) {
  OutputFile output(utf8_of(final_path));
  errno = 0;
  const auto mode = std::ios::out | std::ios::trunc | (text_mode ? std::ios::openmode{} : std::ios::binary);
  std::ofstream out(path_from_utf8(output.path()), mode);
  if (!out) throw std::system_error(errno, std::generic_category(), utf8_of(final_path));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing pushes out the buffered bytes, so a late write error shows in the check below and
  // commit() flushes the full content.
  out.close();
  if (!out) throw std::system_error(errno, std::generic_category(), utf8_of(final_path));
  output.commit();
}

}  // namespace corvala
