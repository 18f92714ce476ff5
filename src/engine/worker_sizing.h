// One worker count per run, and the size category of the inputs that the run reports beside it.
// Every task streams its file in blocks, so the count is the base count whatever the sizes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvala {

struct WorkerSizing {
  int workers = 1;
  std::string category;  // "very large", "large", "medium", "small"
  double average_mb = 0.0;
  double largest_mb = 0.0;
};

// The category and count for the given file sizes (nothing for an unreadable file) and base count;
// nothing when no size adds up to anything (the caller then uses the base count silently).
std::optional<WorkerSizing> size_workers(const std::vector<std::optional<std::uint64_t>>& sizes,
                                         int base_workers);

}  // namespace corvala
