// The second pass of a trim: the kept frames of the input copied in blocks into the trimmed file.
#pragma once

#include "trim/silence_trimmer.h"

#include <cstdint>
#include <functional>
#include <string>

namespace corvala {

class SoundReader;

// Rewinds `reader` and hands the frames from head (included) to tail (excluded) to `sink`, one
// block at a time. Throws std::runtime_error when the input ends early or cannot be read.
void copy_kept_range(SoundReader& reader, const TrimPoints& points,
                     const std::function<void(const float*, std::int64_t)>& sink);

// Writes the kept part to `output_path` through libsndfile in the input's own major format and
// subtype; when that fails, prints why and writes it again as 16-bit PCM with the built-in writer.
// A file only appears under `output_path` once it is complete; an older file there is replaced.
// Throws std::runtime_error("File save failed: ...") when both writers fail, and passes read
// failures of the input on as they are.
void save_kept_range(SoundReader& reader, const TrimPoints& points, const std::string& output_path);

}  // namespace corvala
