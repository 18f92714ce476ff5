// One unified WAV file to an Apple Lossless .m4a file through FFmpeg, and the test, run once
// before a step converts anything, that FFmpeg can encode ALAC at all.
#pragma once

#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deliver/delivery_records.h"
#include "engine/settings.h"
#include "platform/files.h"
#include "unify/records.h"

namespace corvala {

// Carries the WAV file's tags and cover art over to the .m4a file; never lets a failure escape
// by design, though the encoder still guards against one.
using TagRestorer = std::function<void(const std::string& wav_path, const std::string& m4a_path)>;

// What the encoder test found, kept until the step that needs it prints it.
struct AlacTestVerdict {
  bool passed = false;
  std::string complaint;  // FFmpeg's, when it failed
};

// Encodes one second of a 440 Hz sine and checks that a plausible .m4a came out. Completes the
// console line the caller began with "OK" or "FAILED" (and FFmpeg's complaint, if any). With
// `ahead`, a test started earlier (start_alac_encoder_test) gives the verdict. When `proven`,
// FFmpeg's encoder has already made an encode of this run's music: that is the pass, and no test
// encode runs.
bool test_alac_encoder(const std::shared_future<AlacTestVerdict>& ahead = {}, bool proven = false);

// Whether some saved file came with its encode, made by the FFmpeg that measured it
// (SaveResult::alac_encode): FFmpeg's ALAC encoder works.
bool encoded_alongside(const std::vector<SaveResult>& saved_files);

// The same test, started on a thread of its own while other work goes on: its FFmpeg then costs
// the step no time. Prints nothing.
std::shared_future<AlacTestVerdict> start_alac_encoder_test();

// Whether FFmpeg must be given a plain-named copy of a file with this base name: any code point
// beyond ASCII, or one of ( ) [ ] { }.
bool needs_plain_name(std::string_view base_name);

// "temp_audio_{n}.wav", n a hash of the full source path modulo 100000.
std::string plain_copy_name(std::string_view source_path);

// The path to hand FFmpeg for `filepath`, and whether it is a copy the caller must remove. The copy
// goes into `private_folder`, a folder of the caller's own, so no two conversions ever share one
// copy and nothing outside that folder is followed or overwritten. Throws when the copy fails.
std::pair<std::string, bool> safe_filename_for_ffmpeg(const std::string& filepath,
                                                      const fs::path& private_folder);

// The .m4a name of a unified file: every "_unified.wav" removed, then ".m4a" appended.
std::string m4a_name_for(std::string_view source_filename);

// Encodes `source_path` to `target_path` and restores the tags from the source itself. True when
// the .m4a exists and is larger than MIN_VALID_FILE_SIZE bytes. Never throws (but lets a user's
// interruption through). On failure `reason` (when given) gets why, as far as it is known:
// FFmpeg's own last line for a failed encode. `encoded`, when given, is an ALAC encode of the
// source made beforehand (SaveResult::alac_encode): it is delivered in place of a new encode when
// it is the source's audio in ALAC, and is spent either way.
bool encode_alac(const std::string& source_path, const std::string& target_path,
                 const EngineSettings& settings, const TagRestorer& restore_tags,
                 std::string* reason = nullptr, OutputFile* encoded = nullptr);

// One pool task: the record's unified file into `album_dir`.
AlacFileResult convert_file_to_alac(const SaveResult& file_info, const std::string& album_dir,
                                    const EngineSettings& settings,
                                    const TagRestorer& restore_tags);

}  // namespace corvala
