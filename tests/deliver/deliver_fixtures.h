// Fixtures of the delivery tests: unified WAV files with ID3v2 tags written by TagLib, what ffprobe
// sees in an encoded file, and console input fed from a string.
#pragma once

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "unify/records.h"

namespace corvala::testing {

struct UnifiedTag {
  std::optional<std::string> album;
  std::string title = "Title";
  std::string artist = "Artist";
  bool cover = false;  // a small JPEG-marked front cover
  // More text frames by ID ("TRCK", "TSRC"; "TXXX:BARCODE" for a user text frame).
  std::vector<std::pair<std::string, std::string>> texts = {};
};

// A short unified file (a 440 Hz sine) with an ID3v2 tag.
void make_unified(const std::string& path, int sample_rate_hz, int format, double seconds,
                  const UnifiedTag& tag);

// A successful record for a unified file.
SaveResult saved_record(const std::string& path);

// Every ID3v2 frame of a WAV file as (frame ID, rendered text), in the order TagLib lists them.
std::vector<std::pair<std::string, std::string>> id3_frames(const std::string& wav_path);

struct AudioStream {
  std::string codec_name;
  int sample_rate = 0;
  int bits_per_raw_sample = 0;
  int channels = 0;
};
AudioStream probe_audio(const std::string& path);

// Entries of `folder` (names only, sorted).
std::vector<std::string> folder_entries(const fs::path& folder);

// Console input read from `text` for the life of the object.
class FedInput {
 public:
  explicit FedInput(const std::string& text);
  ~FedInput();

 private:
  std::istringstream input_;
  std::streambuf* saved_;
};

}  // namespace corvala::testing
