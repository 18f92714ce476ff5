// The second pass of a trim: the kept frames of the input copied in blocks into the trimmed file.
#pragma once

#include "trim/silence_trimmer.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvala {

class SoundReader;

// Rewinds `reader` and hands the frames from head (included) to tail (excluded), with the planned
// edge fades applied, to `sink`, one block at a time. Throws std::runtime_error when the input ends early or cannot be read.
void copy_kept_range(SoundReader& reader, const TrimPoints& points,
                     const std::function<void(const float*, std::int64_t)>& sink);

// Work on the written file before it takes its final name (the tag copy), given its current path.
using FinishOutput = std::function<void(const std::string& written_path)>;

// Writes the kept part to `output_path` through libsndfile in the input's own major format and
// subtype; when that fails, prints why and writes it again as 16-bit PCM with the built-in writer.
// A file only appears under `output_path` once it is complete and `finish` has run on it; whatever
// stood there is replaced (a link too, never written through). Throws std::runtime_error("File
// save failed: ...") when both writers fail, and passes read failures of the input on as they are.
void save_kept_range(SoundReader& reader, const TrimPoints& points, const std::string& output_path,
                     const FinishOutput& finish);

}  // namespace corvala
