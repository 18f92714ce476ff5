/*
 * Filters the input list before any task writes. For each input the trimmed and unified paths are
 * worked out from its base name, then checked against the outputs of the inputs kept so far, and
 * then against the whole input list. An input that fails either check is reported and dropped; the
 * others are kept in order.
 */
#include "engine/input_mapping.h"

#include "platform/console.h"
#include "platform/files.h"
#include "platform/output_file.h"
#include "trim/silence_trimmer.h"
#include "unify/saving.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace corvala {
namespace {

// File systems that ignore letter case are common where albums are made, so names are compared
// without it everywhere.
std::string folded(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // the bytes of UTF-8 text can be where char is signed.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Gives a path one comparable spelling: absolute, with "." and ".." resolved as text, so
// a/x/../b.wav equals a/b.wav. If no absolute path can be formed, the path is compared as given.
std::string folded_path(const std::string& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path_from_utf8(path), error);
  if (error) absolute = path_from_utf8(path);
  return folded(utf8_of(absolute.lexically_normal()));
}

// Each output is held twice: as written, for the file system and the messages to come, and folded,
// for comparing.
struct Outputs {
  std::string trimmed_path;
  std::string unified_path;
  std::string trimmed;  // folded full paths
  std::string unified;
};

Outputs outputs_of(const std::string& input, const std::string& trimmed_dir,
                   const std::string& output_dir) {
  const std::string name = base_name(input);
  Outputs outputs{join_path(trimmed_dir, trimmed_name_for(name)),
                  join_path(output_dir, unified_name_for(name)), {}, {}};
  outputs.trimmed = folded_path(outputs.trimmed_path);
  outputs.unified = folded_path(outputs.unified_path);
  return outputs;
}

// Texts tell apart only what is spelt apart: a folder reached through a link, or by two spellings,
// is one folder, so the file system itself is asked as well.
bool replaces(const std::string& input, const std::string& output_folded,
              const std::string& output_path) {
  return folded_path(input) == output_folded ||
         same_directory_entry(path_from_utf8(input), path_from_utf8(output_path));
}

}  // namespace

std::vector<std::string> drop_colliding_inputs(const std::vector<std::string>& file_paths,
                                               const std::string& trimmed_dir,
                                               const std::string& output_dir,
                                               std::size_t* duplicates) {
  std::vector<std::string> kept;
  std::vector<Outputs> kept_outputs;
  for (const std::string& path : file_paths) {
    const Outputs outputs = outputs_of(path, trimmed_dir, output_dir);
    std::optional<std::string> earlier;
    // Only kept inputs are searched, so a skipped input reserves no output name. Either output in
    // common is enough for a collision.
    for (std::size_t k = 0; k < kept.size() && !earlier; ++k)
      if (kept_outputs[k].trimmed == outputs.trimmed || kept_outputs[k].unified == outputs.unified)
        earlier = kept[k];
    if (earlier) {
      console::print("Warning: Skipping {}: it maps to the same output as {}", path, *earlier);
      // A collision is not always a duplicate: a/song.wav and b/song.wav share their outputs but
      // are two files, so the second is skipped without being counted.
      const bool same_file = folded_path(path) == folded_path(*earlier) ||
                             same_directory_entry(path_from_utf8(path), path_from_utf8(*earlier));
      if (same_file && duplicates != nullptr) ++*duplicates;
      continue;
    }
    // The search runs over file_paths, not kept, so it also protects inputs still to come, inputs
    // already skipped and the input itself.
    const auto replaced = std::find_if(file_paths.begin(), file_paths.end(), [&](const std::string& other) {
      return replaces(other, outputs.unified, outputs.unified_path) ||
             replaces(other, outputs.trimmed, outputs.trimmed_path);
    });
    if (replaced != file_paths.end()) {
      const char* kind =
          replaces(*replaced, outputs.unified, outputs.unified_path) ? "unified" : "trimmed";
      console::print("Warning: Skipping {}: its {} file would replace the input {}", path, kind,
                     *replaced);
      continue;
    }
    // kept and kept_outputs grow together, since the search above uses one index for both.
    kept.push_back(path);
    kept_outputs.push_back(outputs);
  }
  return kept;
}

}  // namespace corvala
