// A plain 16-bit PCM WAV writer of its own, with no audio library underneath: the trimmer's second
// chance when libsndfile cannot write a file. It streams like SoundWriter: a header with empty
// sizes first, the samples as they come, the sizes filled in when it closes.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace corvala {

// How the save messages name this writer.
inline constexpr std::string_view kPcm16WavWriterName = "built-in 16-bit WAV writer";

// A float sample as a 16-bit integer: times 32767, truncated toward zero, held to -32768..32767
// (NaN gives 0). Floats beyond full scale saturate instead of wrapping to the other sign.
std::int16_t pcm16_of(float sample);

class Pcm16WavWriter {
 public:
  // Throws std::runtime_error when the file cannot be created or the format cannot be described
  // in a WAV header.
  Pcm16WavWriter(const std::string& path, int sample_rate_hz, int channels);

  // Interleaved float frames, converted with pcm16_of. Throws std::runtime_error on a write error
  // or when the data would outgrow the 4 GiB limit of the WAV sizes.
  void write(const float* samples, std::int64_t frames);
  // Fills in the sizes and closes the file; throws std::runtime_error when that fails.
  void close();

 private:
  [[noreturn]] void fail(std::string_view what);

  std::string path_;
  int channels_;
  std::ofstream out_;
  std::uint64_t data_bytes_ = 0;
  std::vector<char> bytes_;  // one converted block, reused
};

}  // namespace corvala
