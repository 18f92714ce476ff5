// OPTION: 44.1 kHz / 16-bit copies of the unified files in `output_cd44`, on the user's "y", and
// a cue sheet that makes a disc of them. A file already in CD format is copied unchanged (written
// anew only to complete its last CD frame); any other is streamed through the resampler (when its
// rate differs) and the TPDF dither into a new 16-bit WAV file that receives its tag. A mono file
// becomes a stereo copy with the channel on both sides. Where a copy's true peak comes out over the
// ceiling, every copy of the album is made again with one trim before the dither.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deliver/delivery_records.h"
#include "platform/sound_file.h"
#include "unify/records.h"

namespace corvala {

inline constexpr std::string_view kCdFolder = "output_cd44";

// 44100 Hz and PCM_16 as the header gives them, the major format aside, in other than one
// channel: a copy needs at most its last frame completed. (A disc has no mono track; more
// channels than two are left to the disc's checks to name.)
bool is_cd_format(const SoundInfo& info);

// File systems hold names of at most 255 bytes (Windows: 255 UTF-16 units, never more bytes).
inline constexpr std::size_t kMaxFileNameBytes = 255;

// The unified name with every "_unified.wav" turned into "_unified_cd.wav", its stem shortened at
// a character boundary where the name would pass kMaxFileNameBytes. A `variant` above 1 puts
// "~{variant}" before the ending, for a shortened name that another copy already has.
std::string cd_file_name(std::string_view unified_name, int variant = 1);

// Whether the answer to the y/n question is yes: "y" or "yes" in any case, white space around it
// allowed.
bool is_yes_answer(std::string_view answer);

// Threads for the CD pool: one per record (failed ones included), at most the engine's limit.
int cd_pool_size(std::size_t record_count, int pool_limit);

// One pool task: `file_path` to the CD-format file `output_path`, and the copy's true peak. Every
// copy ends on a whole CD frame (588 samples), its last frame completed with silence. A file
// already in CD format that ends on one is copied byte for byte and takes `source_true_peak_db`,
// the source's own measurement, when given; every other copy is measured before it takes its
// name. `resampler_threads` filter the channels side by side. A `trim_db` other than 0 is a gain
// applied before the dither, so every copy is then made anew, one already in CD format too.
// Prints nothing.
CdFileResult convert_file_to_cd(const std::string& file_path, const std::string& file_name,
                                const std::string& output_path,
                                std::optional<double> source_true_peak_db = std::nullopt,
                                int resampler_threads = 1, double trim_db = 0.0);

// Measures the true peak of a written CD copy into `result` (or says why it could not).
void measure_cd_copy(const std::string& output_path, CdFileResult& result);

// The whole step: format check, question, conversion with one line per file and one for its
// length on the disc, the album's trim where resampling and dither lifted a copy's true peak over
// the ceiling `target_tp_db` (the line that says so), closing counts, the cue sheet with the
// disc's checks, and the copies' true peaks against the ceiling. `pool_limit` is the engine's
// dynamic_workers, or max_workers when it has none.
// `answer`, when given, answers the question in advance (--cd, --no-cd).
// Throws when the answer cannot be read or the CD folder cannot be made, and Interrupted when the
// user breaks off at the question.
CdStepTally run_cd_step(const std::vector<SaveResult>& saved_files, const std::string& output_dir,
                        int pool_limit, double target_tp_db,
                        std::optional<bool> answer = std::nullopt);

}  // namespace corvala
