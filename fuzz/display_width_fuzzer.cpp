// Any bytes as a file name: widths and cuts must not crash and must keep their promises.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/display_width.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int max_width = 3 + data[0] % 60;
  const std::string_view name(reinterpret_cast<const char*>(data + 1), size - 1);
  for (const int ambiguous : {1, 2}) {
    const int width = corvala::get_display_width(name, ambiguous);
    if (width < static_cast<int>(name.size() > 0) || width > 2 * static_cast<int>(name.size()))
      std::abort();
    const std::string cut = corvala::truncate_filename_display(name, max_width, ambiguous);
    if (width <= max_width) {
      if (cut != name) std::abort();
    } else {
      // A prefix of the name, "..." after it, and no wider than the budget.
      if (cut.size() < 3 || cut.compare(cut.size() - 3, 3, "...") != 0) std::abort();
      if (name.substr(0, cut.size() - 3) != std::string_view(cut).substr(0, cut.size() - 3))
        std::abort();
      if (corvala::get_display_width(cut, ambiguous) > max_width) std::abort();
    }
    const std::string fitted = corvala::fit_name_to_column(name, max_width, 40, ambiguous);
    if (fitted.compare(0, cut.size(), cut) != 0) std::abort();
  }
  return 0;
}
