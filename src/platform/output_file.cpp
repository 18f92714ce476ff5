#include "platform/output_file.h"

#include "platform/files.h"
#include "platform/interrupt.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace corvala {

OutputFile::OutputFile(const std::string& final_path) : final_(path_from_utf8(final_path)) {
  const fs::path folder = final_.parent_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = folder / path_from_utf8(".corvala_" + random_token() + ".part");
    bool created = false;
    try {
      created = create_new_file(candidate, false);
    } catch (const std::system_error& e) {
      throw std::system_error(e.code(), final_path);  // the name the user knows, not ours
    }
    if (!created) continue;
    path_ = std::move(candidate);
    path_text_ = utf8_of(path_);
    interrupt::track_temporary(path_);
    return;
  }
  throw std::runtime_error(fmt::format("Cannot create {}", final_path));
}

OutputFile::~OutputFile() {
  std::error_code ignored;
  if (!committed_) fs::remove(path_, ignored);
  interrupt::untrack_temporary(path_);
}

void OutputFile::commit() {
  std::error_code error;
  fs::rename(path_, final_, error);
  if (error) throw std::system_error(error, utf8_of(final_));
  committed_ = true;
}

namespace {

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

}  // namespace

bool same_directory_entry(const fs::path& a, const fs::path& b) {
  if (folded_name(a) != folded_name(b)) return false;
  std::error_code error;
  const bool same_folder = fs::equivalent(folder_of(a), folder_of(b), error);
  return !error && same_folder;
}

}  // namespace corvala
