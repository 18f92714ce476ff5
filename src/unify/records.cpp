/*
 * Leads from an analysed file's name back to its input's by a linear search over base names.
 */
#include "unify/records.h"

#include "platform/files.h"

namespace corvala {

// The pointer leads into the vector, so a later insert() may invalidate it.
const std::pair<std::string, std::string>* OriginalFilenames::find_by_file_name(
    const std::string& file_name) const {
  for (const auto& entry : entries_)
    if (base_name(entry.first) == file_name) return &entry;
  return nullptr;
}

std::string OriginalFilenames::input_name_for(const std::string& file_name) const {
  const auto* entry = find_by_file_name(file_name);
  return entry != nullptr ? entry->second : file_name;
}

}  // namespace corvala
