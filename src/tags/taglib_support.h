// What the tag code needs around TagLib: paths in the form TagLib opens them, texts between
// TagLib's strings and UTF-8, and why a file could not be opened.
#pragma once

#include <taglib/tfile.h>
#include <taglib/tstring.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace corvala {

// A path as TagLib takes it. Paths travel through the program as UTF-8; on Windows TagLib reads a
// narrow path in the local code page, so it gets the wide form there.
class TagLibPath {
 public:
  explicit TagLibPath(const std::string& utf8_path);
  TagLib::FileName name() const;
  // Why the file cannot be opened for reading (or for writing), in the platform's words, with the
  // path: "No such file or directory: '/music/take 3.wav'".
  std::string open_failure(bool for_writing) const;

 private:
  std::string utf8_;
  std::filesystem::path native_;  // wide on Windows, where TagLib wants a wide name
};

std::string to_utf8(const TagLib::String& text);
TagLib::String from_utf8(std::string_view text);

// `text` without white space at either end; any Unicode white space counts, so a full-width space
// typed with an East Asian input method goes like an ASCII one.
TagLib::String trim_white_space(const TagLib::String& text);

}  // namespace corvala
