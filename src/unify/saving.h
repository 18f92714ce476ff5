// The deliverable of STEP2: one unified WAV file per file, the one the iterations measured, named
// after the input and carrying its tags.
#pragma once

#include "unify/records.h"

#include <optional>
#include <string>
#include <vector>

namespace corvala {

class UnifiedDraft;
class UnifiedDrafts;

// "{stem}_unified.wav" for an input's base name, whatever the case of its extension.
std::string unified_name_for(const std::string& input_name);

// "{stem of the input's name}_unified.wav" in `output_dir`; the input's name comes from
// `original_filenames`, or is `file_name` itself when no entry matches.
std::string unified_output_path(const std::string& file_name, const std::string& output_dir,
                                const OriginalFilenames& original_filenames);

// Tags the unified file that the last iteration wrote with the result's gain (`draft`), or,
// without one, applies the gain once more to a fresh read of the analysed file, and renames the
// file onto its final name. The tag is the input's, with `replay_gain` as its ReplayGain values
// (without them, those of the file as an album of its own). Never throws: every failure is a
// failure record ("Source file not found: ...", "Audio processing failed: ..."), and no file then
// takes the final name.
SaveResult save_single_file(const IterationResult& result, const std::string& output_dir,
                            const OriginalFilenames& original_filenames,
                            UnifiedDraft* draft = nullptr,
                            std::optional<ReplayGain> replay_gain = std::nullopt);

// The ReplayGain values of each result, in order, from its last measurement, the results making
// up the album: the album's loudness gates the momentary readings of the measurement that each
// result's draft in `drafts` holds for its gain, and counts a result without one at its own
// loudness (album_loudness_lufs). A result whose analysed file cannot be read has no length, and
// no say in the album's loudness (its save fails).
std::vector<ReplayGain> replay_gain_of_results(const std::vector<IterationResult>& results,
                                               const UnifiedDrafts* drafts = nullptr);

// Saves every result on a pool, each from its draft in `drafts` where it has one, and returns one
// record per result in completion order; the results are one album for their ReplayGain values.
// Throws Interrupted, once its pool has closed, when the user interrupted the run.
std::vector<SaveResult> save_final_results(const std::vector<IterationResult>& results,
                                           const std::string& output_dir,
                                           const OriginalFilenames& original_filenames,
                                           int workers, UnifiedDrafts* drafts = nullptr);

}  // namespace corvala
