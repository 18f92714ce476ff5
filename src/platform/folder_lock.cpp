#include "platform/folder_lock.h"

#include <fmt/format.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace corvala {

#ifdef _WIN32

std::optional<FolderLock> FolderLock::take(const fs::path& folder) {
  const fs::path path = folder / kFileName;
  // Opened without sharing, the file is held by this process alone; the system deletes it when
  // the last handle closes, which it does for a process that crashed or was killed as well.
  const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) return std::nullopt;
    throw std::runtime_error(fmt::format(
        "{}: {}", utf8_of(path), std::system_category().message(static_cast<int>(error))));
  }
  return FolderLock(path, reinterpret_cast<std::intptr_t>(handle));
}

FolderLock::~FolderLock() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

#else

std::optional<FolderLock> FolderLock::take(const fs::path& folder) {
  const fs::path path = folder / kFileName;
  // The holder removes the file as it lets go; a run that locked the removed file locked nothing,
  // so it opens the name again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
      throw std::runtime_error(
          fmt::format("{}: {}", utf8_of(path), std::generic_category().message(errno)));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK) return std::nullopt;
      throw std::runtime_error(
          fmt::format("{}: {}", utf8_of(path), std::generic_category().message(error)));
    }
    struct stat held {}, named {};
    if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      const std::string pid = std::to_string(::getpid()) + "\n";
      if (::ftruncate(fd, 0) == 0) (void)!::write(fd, pid.data(), pid.size());
      return FolderLock(path, fd);
    }
    ::close(fd);
  }
  throw std::runtime_error(fmt::format("{}: the lock file keeps changing", utf8_of(path)));
}

FolderLock::~FolderLock() {
  if (handle_ == -1) return;
  // Removed while still locked, so no other run can lock this file after it is gone.
  ::unlink(path_.c_str());
  ::close(static_cast<int>(handle_));
}

#endif

FolderLock::FolderLock(FolderLock&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

}  // namespace corvala
