// What the status line shows while long work runs: the stage at work, its files done, and the
// share of the stage's audio that has passed through Corvala's reads (seconds_of_audio_read).
// Stages report here from any thread; the driver's ticker reads it a few times a second.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvala::progress {

// A stage starts on `files`, each read `passes` times over in it (a trim scans, then writes).
void begin_stage(const std::string& name, const std::vector<std::string>& files, double passes);
void file_done();
void end_stage();

// "STEP2 analysis: 3/8 files, 41% of the audio"; empty between stages.
std::string status_text();

}  // namespace corvala::progress
