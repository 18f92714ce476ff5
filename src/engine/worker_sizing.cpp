#include "engine/worker_sizing.h"

#include "engine/corvala.h"
#include "platform/console.h"
#include "platform/files.h"

#include <algorithm>

namespace corvala {

std::optional<WorkerSizing> size_workers(const std::vector<std::optional<std::uint64_t>>& sizes,
                                         int base_workers) {
  if (sizes.empty()) return std::nullopt;
  std::uint64_t total = 0;
  std::uint64_t largest = 0;
  for (const auto& size : sizes) {
    if (!size) continue;
    total += *size;
    largest = std::max(largest, *size);
  }
  if (total == 0) return std::nullopt;

  constexpr double kMegabyte = 1048576.0;
  WorkerSizing sizing;
  // Unreadable paths still count in the division.
  sizing.average_mb = static_cast<double>(total) / static_cast<double>(sizes.size()) / kMegabyte;
  sizing.largest_mb = static_cast<double>(largest) / kMegabyte;
  // The category is reported, but every category keeps the base count: each task streams its file
  // in blocks, so a worker's memory does not grow with the file, and halving the workers on large
  // files only made long albums slower.
  if (sizing.largest_mb >= 200.0) {
    sizing.category = "very large";
  } else if (sizing.average_mb >= 100.0) {
    sizing.category = "large";
  } else if (sizing.average_mb >= 50.0) {
    sizing.category = "medium";
  } else {
    sizing.category = "small";
  }
  sizing.workers = base_workers;
  return sizing;
}

int Corvala::get_dynamic_workers_for_files(const std::vector<std::string>& file_paths) const {
  std::vector<std::optional<std::uint64_t>> sizes;
  for (const std::string& path : file_paths) {
    std::error_code error;
    const auto size = fs::file_size(path_from_utf8(path), error);
    sizes.push_back(error ? std::nullopt : std::optional<std::uint64_t>(size));
  }
  const auto sizing = size_workers(sizes, _original_max_workers);
  if (!sizing) return _original_max_workers;
  console::print("MEMORY SAFE: File sizes - Avg: {:.1f}MB, Max: {:.1f}MB ({})", sizing->average_mb,
                 sizing->largest_mb, sizing->category);
  console::print("MEMORY SAFE: Dynamic workers: {} (from {})", sizing->workers, _original_max_workers);
  return sizing->workers;
}

}  // namespace corvala
