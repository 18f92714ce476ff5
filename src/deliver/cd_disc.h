// The disc the CD copies make: the cue sheet beside them, and what the disc would break of the
// Red Book, as warning lines that leave the run's outcome as it is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "unify/records.h"

namespace corvala {

struct DiscCopy {
  SaveResult source;        // the unified file, whose tag the disc's texts come from
  std::string file_name;    // the CD copy in the CD folder
  std::int64_t frames = 0;  // the copy's length in samples per channel, whole CD frames
  int channels = 2;
};

// Writes the cue sheet of `copies` into `cd_folder` (named after the album as the ALAC folder is,
// "album.cue" when the copies share none) under a temporary name renamed into place, then prints
// its line and the warning lines. Nothing for no copies; a sheet that cannot be written is one
// error line.
void write_disc_cue_sheet(const std::string& cd_folder, const std::vector<DiscCopy>& copies);

}  // namespace corvala
