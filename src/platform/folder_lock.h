// A lock on a folder held for the length of a run, so that two runs never work in one output
// folder at once. The operating system holds it for the process: when the process ends, however
// it ends, the lock is free again, so a crash or kill never leaves a lock that blocks a later run.
#pragma once

#include "platform/files.h"

#include <cstdint>
#include <optional>

namespace corvala {

class FolderLock {
 public:
  // The lock of `folder`, or nothing when another process holds it. Throws std::runtime_error
  // when the lock file cannot be made at all.
  static std::optional<FolderLock> take(const fs::path& folder);

  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&&) = delete;
  FolderLock(const FolderLock&) = delete;
  ~FolderLock();

  // The lock file's name inside the folder.
  static constexpr const char* kFileName = ".corvala.lock";

 private:
  FolderLock(fs::path path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  fs::path path_;
  std::intptr_t handle_ = -1;  // a file descriptor, or a Windows HANDLE
};

}  // namespace corvala
