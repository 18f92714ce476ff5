/*
 * Carries paths and text between UTF-8 strings and TagLib's types, and finds the reason when
 * TagLib cannot open a file.
 */
#include "tags/taglib_support.h"

#include "text/white_space.h"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "platform/files.h"

namespace corvala {

TagLibPath::TagLibPath(const std::string& utf8_path)
    : utf8_(utf8_path), native_(path_from_utf8(utf8_path)) {}

// Where FileName is a plain pointer it points into native_, so this object must outlive its use.
TagLib::FileName TagLibPath::name() const { return native_.c_str(); }

std::string TagLibPath::open_failure(bool for_writing) const {
  // TagLib only says that a file did not open; the reason comes from trying the same once more.
  errno = 0;
  // Without trunc, in | out neither creates a missing file nor empties an existing one.
  std::fstream file(native_, for_writing ? std::ios::in | std::ios::out | std::ios::binary
                                         : std::ios::in | std::ios::binary);
  // Read before later calls can change errno.
  const int error = errno;
  if (file.is_open()) {
    return fmt::format("the file could not be opened: '{}'", utf8_);
  }
  return fmt::format("{}: '{}'", std::generic_category().message(error), utf8_);
}

std::string to_utf8(const TagLib::String& text) { return text.to8Bit(true); }

TagLib::String from_utf8(std::string_view text) {
  return TagLib::String(std::string(text), TagLib::String::UTF8);
}

// The UTF-8 temporary lasts until from_utf8 has copied the stripped text.
TagLib::String trim_white_space(const TagLib::String& text) {
  return from_utf8(strip_white_space(to_utf8(text)));
}

}  // namespace corvala
