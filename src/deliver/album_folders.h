// STEP3: every unified file converted to ALAC into one folder under the output folder, named after
// the album when all files carry one and the same album name, and `alac` otherwise.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deliver/alac.h"
#include "engine/settings.h"
#include "unify/records.h"

namespace corvala {

// The album name of a unified file, as the tag reader gives it (trimmed), or nothing.
using AlbumNameSource = std::function<std::optional<std::string>(const std::string& file_path)>;

// What the step needs of the engine.
struct AlacStepContext {
  const EngineSettings& settings;
  int pool_limit = 4;  // the engine's dynamic_workers, or max_workers when it has none
  AlbumNameSource album_of;
  TagRestorer restore_tags;
  // Told every file's result on the main thread, when given (the run's report).
  std::function<void(const AlacFileResult&)> on_file;
  // The encoder test, when it was started ahead of the step.
  std::shared_future<AlacTestVerdict> test_ahead = {};
};

inline constexpr std::string_view kNoAlbumFolder = "alac";
inline constexpr std::string_view kUnknownAlbum = "Unknown_Album";

// Every character of INVALID_FILENAME_CHARS replaced by "_", and the name cut at a character
// boundary to the longest folder name the file system takes; nothing else changed.
std::string clean_album_name(std::string_view album_name);

// Whether a looked-up album name names an album: not empty, not made only of dots ("." and ".."
// would name the output folder itself or the folder above it), and not the CD copies' folder name
// in any letter case.
bool names_an_album(std::string_view album_name);

struct AlbumFolderPlan {
  std::string folder_name;        // cleaned album name, or "alac"
  bool named_after_album = false;  // false: "alac", whatever the album names were
  std::vector<SaveResult> files;  // every successful record, in the folder's order
};

// Groups the successful records by cleaned album name and chooses the one folder they all go to.
AlbumFolderPlan plan_album_folder(const std::vector<SaveResult>& saved_files,
                                  const AlbumNameSource& album_of);

// Threads for the ALAC pool: at most 4, at most one per file, at most the engine's limit.
int alac_pool_size(std::size_t file_count, int pool_limit);

// Folder choice, folder creation and the pool with one line per file; (converted, failed).
std::pair<int, int> convert_album_to_alac(const std::vector<SaveResult>& saved_files,
                                          const std::string& output_dir,
                                          const AlacStepContext& context);

// The step after its once-only guard: banner, capability test, conversion, closing lines and a
// short pause. (0, number of records) when the test fails.
std::pair<int, int> run_alac_step(const std::vector<SaveResult>& saved_files,
                                  const std::string& output_dir, const AlacStepContext& context);

}  // namespace corvala
