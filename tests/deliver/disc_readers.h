// The Debian programs that read a disc back as a burner would: cueprint and cuebreakpoints
// (cuetools), `cdrdao show-toc`, and `shntool len` for the copies' frames. Where one is missing
// (the Windows build's tests under wine), the tests that need it skip.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace corvala::testing {

struct ReaderRun {
  int exit_code = 0;
  std::string output;  // standard output and standard error, as the reader wrote them
};

// Whether all four readers are on the search path.
bool disc_readers_available();

// Runs the reader `argv[0]` (a name on the search path) in `folder`, where a cue sheet's FILE
// names are looked up.
ReaderRun run_reader(const std::vector<std::string>& argv, const fs::path& folder);

// The END address of the last track in cdrdao's table ("80:02:01"), or nothing.
std::optional<std::string> last_track_end(const std::string& show_toc_output);

// A 44.1 kHz / 16-bit stereo WAV file of `frames` frames of silence, its data left sparse, so an
// 80-minute track costs neither disk nor time.
void write_silent_cd_wav(const fs::path& path, std::int64_t frames);

}  // namespace corvala::testing
