/*
 * Converts a run's successful files to ALAC in one shared folder and counts the outcome.
 * run_alac_step probes the encoder and goes on to convert_album_to_alac only if that passes;
 * plan_album_folder then fixes the folder and the file order, pool threads convert, and the
 * calling thread prints and counts. The plan's file list must stay unchanged meanwhile, because a
 * finished task's number is looked up in it. Album names are cleaned before they are judged or
 * compared, so grouping works on the names folders would really get.
 */
#include "deliver/album_folders.h"
#include "report/progress.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "deliver/cd_format.h"
#include "text/banner.h"
#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/worker_pool.h"

namespace corvala {
namespace {

// The successful records that share one cleaned album name, in input order.
struct AlbumGroup {
  std::string name;
  std::vector<SaveResult> files;
};

// Called only by the thread that collects results, so lines of parallel conversions do not mix. A
// failure with an empty error leaves out the dash and the reason.
void print_file_line(const AlacFileResult& result) {
  if (result.success) {
    console::print("  Converting: {} -> {} ({:.1f}MB) [OK]", result.source_filename,
                   result.target_filename, result.size_mb);
  } else if (result.error.empty()) {
    console::print("  Converting: {} -> {} [FAILED]", result.source_filename,
                   result.target_filename);
  } else {
    console::print("  Converting: {} -> {} [FAILED] - {}", result.source_filename,
                   result.target_filename, result.error);
  }
}

// The members of a regular-expression bracket class such as INVALID_FILENAME_CHARS, each
// backslash escape undone.
std::string class_members(std::string_view bracket_expression) {
  // Cuts off the two brackets, so the argument must have both; an empty one would make substr
  // throw. A range such as a-z would count as three literal characters.
  const std::string_view inside = bracket_expression.substr(1, bracket_expression.size() - 2);
  std::string members;
  for (std::size_t i = 0; i < inside.size(); ++i) {
    if (inside[i] == '\\' && i + 1 < inside.size()) ++i;
    members.push_back(inside[i]);
  }
  return members;
}

}  // namespace

std::string clean_album_name(std::string_view album_name) {
  // Every character of the class is ASCII, and no byte of a multi-byte UTF-8 sequence is, so a
  // byte-wise replacement leaves every other character whole.
  static const std::string invalid = class_members(INVALID_FILENAME_CHARS);
  std::string cleaned(album_name);
  for (char& c : cleaned)
    if (invalid.find(c) != std::string::npos) c = '_';
  // A name longer than a folder name can be would make the folder impossible; it is cut before
  // the character that would cross the limit, never inside one (continuation bytes are 10xxxxxx).
  if (cleaned.size() > kMaxNameBytes) {
    // cleaned[cut] is the first byte to go. If a three-byte character starts at kMaxNameBytes - 1,
    // that is its second byte, and one step back drops the character whole.
    std::size_t cut = kMaxNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(cleaned[cut]) & 0xC0) == 0x80) --cut;
    cleaned.resize(cut);
  }
  return cleaned;
}

// Only the album's letters are lowered, so the match relies on kCdFolder being lower case. The
// sizes are compared first because std::equal reads as many characters of kCdFolder as the name
// has.
bool names_an_album(std::string_view album_name) {
  // The CD copies have their own folder beside the album's: an album of that name would share it.
  const bool is_cd_folder =
      album_name.size() == kCdFolder.size() &&
      std::equal(album_name.begin(), album_name.end(), kCdFolder.begin(),
                 [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return album_name.find_first_not_of('.') != std::string_view::npos && !is_cd_folder;
}

AlbumFolderPlan plan_album_folder(const std::vector<SaveResult>& saved_files,
                                  const AlbumNameSource& album_of) {
  // Groups stay in order of first appearance, which decides the file order in the fallback folder.
  std::vector<AlbumGroup> groups;
  std::vector<SaveResult> files_without_album;
  for (const SaveResult& record : saved_files) {
    if (!record.success) continue;
    const std::optional<std::string> album = album_of(record.output_path);
    // A missing album becomes the empty name, which names_an_album refuses, so it is handled like
    // an unusable one.
    const std::string name = album ? clean_album_name(*album) : std::string();
    if (!names_an_album(name)) {
      files_without_album.push_back(record);
      continue;
    }
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const AlbumGroup& g) { return g.name == name; });
    // Insertion can invalidate the end iterator, so the one insert returns is used from here on.
    if (group == groups.end()) group = groups.insert(groups.end(), AlbumGroup{name, {}});
    group->files.push_back(record);
  }

  AlbumFolderPlan plan;
  // One file without an album, or a second album, sends everything to kNoAlbumFolder. Records with
  // albums A, none, B, A then come out as A, A, B, none.
  if (files_without_album.empty() && groups.size() == 1 && groups.front().name != kUnknownAlbum) {
    plan.folder_name = groups.front().name;
    plan.named_after_album = true;
    plan.files = std::move(groups.front().files);
    return plan;
  }
  plan.folder_name = kNoAlbumFolder;
  for (AlbumGroup& group : groups)
    plan.files.insert(plan.files.end(), group.files.begin(), group.files.end());
  plan.files.insert(plan.files.end(), files_without_album.begin(), files_without_album.end());
  return plan;
}

int alac_pool_size(std::size_t file_count, int pool_limit) {
  // Capped before the cast, so a huge count cannot overflow int. Ten files with a limit of 3 give
  // 3 threads, two files give 2.
  const auto files = static_cast<int>(std::min<std::size_t>(file_count, 4));
  return std::min({4, files, pool_limit});
}

std::pair<int, int> convert_album_to_alac(const std::vector<SaveResult>& saved_files,
                                          const std::string& output_dir,
                                          const AlacStepContext& context) {
  const AlbumFolderPlan plan = plan_album_folder(saved_files, context.album_of);
  const std::string album_dir = join_path(output_dir, plan.folder_name);
  try {
    create_own_folder(path_from_utf8(album_dir));
  } catch (const std::exception& e) {
    console::print("  Error creating folder {}: {}", plan.folder_name, e.what());
    // No file has been attempted, so none is counted as failed.
    return {0, 0};
  }

  const int workers = alac_pool_size(plan.files.size(), context.pool_limit);
  console::print("Converting to ALAC... (Parallel: {} threads)", workers);
  console::print("Album folder: {}", plan.folder_name);
  console::line("");

  int converted = 0;
  int failed = 0;
  std::vector<std::string> unified_files;
  for (const SaveResult& record : plan.files) unified_files.push_back(record.output_path);
  // FFmpeg reads these files: the share follows the files it has finished.
  progress::begin_stage("STEP3 ALAC", unified_files, 0.0);
  {
    // The inner block destroys the pool before the stage ends. Tasks hold album_dir and context by
    // reference, and both outlive it.
    WorkerPool<AlacFileResult> pool(workers);
    for (const SaveResult& record : plan.files) {
      pool.submit(
          [&context, &album_dir, record] {
            return convert_file_to_alac(record, album_dir, context.settings,
                                        context.restore_tags);
          },
          work_cost_of(record.output_path));
    }
    // Takes one result per submitted task, in order of completion, even after an interruption.
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
      Finished<AlacFileResult> done = pool.next_completed();
      if (interrupt::requested()) continue;  // the driver reports the interruption once
      if (!done.result) {
        // The task let a failure escape; the names are still those of its record.
        AlacFileResult failure;
        failure.source_filename = base_name(plan.files[done.task].output_path);
        failure.target_filename = m4a_name_for(failure.source_filename);
        done.result = failure;
      }
      print_file_line(*done.result);
      progress::file_done();
      // Calling an empty std::function would throw, hence the test.
      if (context.on_file) context.on_file(*done.result);
      ++(done.result->success ? converted : failed);
    }
  }
  // Comes before the interruption is thrown, so the stage is closed on that path too and no
  // partial counts are returned.
  progress::end_stage();
  interrupt::throw_if_requested();
  return {converted, failed};
}

std::pair<int, int> run_alac_step(const std::vector<SaveResult>& saved_files,
                                  const std::string& output_dir, const AlacStepContext& context) {
  print_stage_banner("STEP3");
  console::prompt("Testing conversion capability... ");
  if (!test_alac_encoder(context.test_ahead, encoded_alongside(saved_files))) {
    console::line("[ALAC] Warning: ALAC conversion test failed. Skipping ALAC conversion.");
    // Counts unsuccessful records as well, unlike a conversion: of 5 records with 1 unsuccessful,
    // this reports 5 failures, a conversion at most 4.
    return {0, static_cast<int>(saved_files.size())};
  }

  const auto [converted, failed] = convert_album_to_alac(saved_files, output_dir, context);
  console::line("");
  console::print("Successfully converted {} files with metadata preservation", converted);
  if (failed > 0) console::print("[ALAC] Failed conversions: {} files", failed);
  return {converted, failed};
}

}  // namespace corvala
