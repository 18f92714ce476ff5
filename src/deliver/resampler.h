// Sample-rate conversion for the CD copies: libsoxr's very-high-quality recipe (a Kaiser-windowed
// sinc filter, linear phase), float in and float out so that libsoxr adds no dither of its own;
// the program's TPDF dither comes after it, once, last. Channels are kept apart (split buffers),
// so each one is filtered on its own and all come out the same length.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

struct soxr;

namespace corvala {

// What the "Resampling method" line names.
inline constexpr std::string_view kResamplerName = "libsoxr VHQ";

class Resampler {
 public:
  // Throws std::runtime_error with libsoxr's message when the converter cannot be made. With more
  // than one thread, libsoxr filters the channels side by side (where it was built with OpenMP);
  // the samples are the same.
  Resampler(int input_rate_hz, int output_rate_hz, int channels, int threads = 1);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // Takes a block of interleaved frames and appends to `out` the interleaved frames that are ready.
  // The filter's delay is handled inside: output starts at the first input frame.
  void process(std::span<const float> interleaved, std::vector<float>& out);
  // Ends the stream: appends the frames still held in the filter.
  void flush(std::vector<float>& out);

 private:
  void run(bool end_of_input, std::int64_t frames, std::vector<float>& out);

  struct Deleter {
    void operator()(soxr* resampler) const;
  };
  std::unique_ptr<soxr, Deleter> resampler_;
  int channels_;
  double ratio_;
  std::vector<std::vector<float>> in_channels_;
  std::vector<std::vector<float>> out_channels_;
};

}  // namespace corvala
