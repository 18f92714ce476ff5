// The engine's two tag steps: thin calls into the tag functions, which need no settings.
#include "engine/corvala.h"
#include "platform/console.h"
#include "platform/files.h"
#include "tags/m4a_tags.h"
#include "tags/wav_tags.h"

namespace corvala {

std::optional<std::string> Corvala::get_album_name_from_metadata(
    const std::string& file_path) const {
  AlbumLookup found = lookup_album_name(file_path);
  if (!found.error.empty())
    console::print("    Warning: Failed to read album metadata from {}: {}", base_name(file_path),
                   found.error);
  return std::move(found.album);
}

void Corvala::copy_metadata_wav_to_m4a(const std::string& wav_path,
                                       const std::string& m4a_path) const {
  corvala::copy_metadata_wav_to_m4a(wav_path, m4a_path);
}

}  // namespace corvala
