// The WAV tag mapped onto the item list of an .m4a file, with the first usable picture as cover.
#pragma once

#include <string>

namespace corvala {

// Never throws; failures print "          Metadata copy error: {error}".
void copy_metadata_wav_to_m4a(const std::string& wav_path, const std::string& m4a_path);

}  // namespace corvala
