/*
 * Describes the finished CD copies as one disc: a cue sheet in their folder, then warnings about
 * the disc as a whole. Names, lengths and channel counts come from the copies, tags from their
 * source files. Tracks are sorted before anything is built from them, so the sheet and the
 * warnings follow the same order.
 */
#include "deliver/cd_disc.h"

#include <fstream>
#include <optional>
#include <stdexcept>

#include "deliver/album_folders.h"
#include "deliver/cue_sheet.h"
#include "deliver/red_book.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/output_file.h"
#include "tags/wav_tags.h"

namespace corvala {
namespace {

void write_text_file(const std::string& path, const std::string& text) {
  OutputFile output(path);
  {
    std::ofstream out(path_from_utf8(output.path()), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the last bytes, so the stream is tested only afterwards; a failure throws
    // before commit is reached. The block ends the stream's life before the rename.
    out.close();
    if (!out) throw std::runtime_error("Cannot write " + output.path());
  }
  output.commit();
}

std::string cue_name_for(const std::vector<DiscCopy>& copies) {
  std::vector<SaveResult> sources;
  for (const DiscCopy& copy : copies) sources.push_back(copy.source);
  const AlbumFolderPlan plan = plan_album_folder(sources, read_album_name);
  // The fallback folder name is no album title, so it is withheld here.
  return cue_file_name(plan.named_after_album ? std::optional(plan.folder_name) : std::nullopt);
}

}  // namespace

void write_disc_cue_sheet(const std::string& cd_folder, const std::vector<DiscCopy>& copies) {
  if (copies.empty()) return;
  std::vector<CueTrack> tracks;
  for (const DiscCopy& copy : copies) {
    // Frames here are samples per channel; the division gives CD frames, so 44100 samples become
    // 75.
    CueTrack track{copy.file_name, copy.frames / kCdFrameSamples,
                   read_track_tags(copy.source.output_path), copy.channels};
    if (!track.tags.error.empty())
      console::print("  Warning: Cannot read the tags of {}: {}",
                     base_name(copy.source.output_path), track.tags.error);
    tracks.push_back(std::move(track));
  }
  sort_disc_order(tracks);
  const CueSheet sheet = make_cue_sheet(tracks);

  std::vector<DiscTrack> disc;
  std::int64_t total = 0;
  for (const CueTrack& track : tracks) {
    disc.push_back({track.file_name, track.cd_frames, cue_text(track.tags.isrc), track.channels});
    total += track.cd_frames;
  }

  // Takes the copies in their given order, not disc order.
  const std::string name = cue_name_for(copies);
  try {
    write_text_file(join_path(cd_folder, name), sheet.text);
    console::print("  Cue sheet: {} ({} track(s), {})", name, tracks.size(), msf_text(total));
    for (const std::string& line : sheet.warnings) console::line(line);
  } catch (const std::exception& error) {
    console::print("  [ERROR] Cue sheet {}: {}", name, error.what());
  }
  // What the disc would break holds for the copies, with or without their sheet.
  for (const std::string& line : red_book_warnings(disc)) console::line(line);
}

}  // namespace corvala
