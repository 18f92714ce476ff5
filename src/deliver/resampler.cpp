#include "deliver/resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace corvala {

void Resampler::Deleter::operator()(soxr* resampler) const { soxr_delete(resampler); }

Resampler::Resampler(int input_rate_hz, int output_rate_hz, int channels, int threads)
    : channels_(channels),
      ratio_(static_cast<double>(output_rate_hz) / static_cast<double>(input_rate_hz)),
      in_channels_(static_cast<std::size_t>(channels)),
      out_channels_(static_cast<std::size_t>(channels)) {
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
  io.flags |= SOXR_NO_DITHER;  // float output takes none anyway; the program dithers once, last
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ | SOXR_LINEAR_PHASE, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(static_cast<unsigned>(std::max(threads, 1)));
  soxr_error_t error = nullptr;
  resampler_.reset(soxr_create(input_rate_hz, output_rate_hz, static_cast<unsigned>(channels),
                               &error, &io, &quality, &runtime));
  if (error != nullptr || !resampler_)
    throw std::runtime_error(std::string("Resampler error: ") + soxr_strerror(error));
}

Resampler::~Resampler() = default;

void Resampler::process(std::span<const float> interleaved, std::vector<float>& out) {
  const auto frames = static_cast<std::int64_t>(interleaved.size()) / channels_;
  for (int c = 0; c < channels_; ++c) {
    std::vector<float>& channel = in_channels_[static_cast<std::size_t>(c)];
    channel.resize(static_cast<std::size_t>(frames));
    for (std::int64_t i = 0; i < frames; ++i)
      channel[static_cast<std::size_t>(i)] =
          interleaved[static_cast<std::size_t>(i * channels_ + c)];
  }
  run(false, frames, out);
}

void Resampler::flush(std::vector<float>& out) { run(true, 0, out); }

void Resampler::run(bool end_of_input, std::int64_t frames, std::vector<float>& out) {
  // Room for one block's worth of output; the loop drains whatever more the filter has ready.
  const auto capacity =
      static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * ratio_)) + 1024;
  std::vector<const void*> in_pointers(static_cast<std::size_t>(channels_));
  std::vector<void*> out_pointers(static_cast<std::size_t>(channels_));
  for (auto& channel : out_channels_) channel.resize(capacity);

  std::size_t consumed = 0;
  const auto total = static_cast<std::size_t>(frames);
  for (;;) {
    for (std::size_t c = 0; c < out_channels_.size(); ++c) {
      in_pointers[c] = in_channels_[c].data() + consumed;
      out_pointers[c] = out_channels_[c].data();
    }
    std::size_t used = 0;
    std::size_t made = 0;
    // A null input tells libsoxr that the stream has ended, so it lets out what it still holds.
    const soxr_error_t error =
        soxr_process(resampler_.get(), end_of_input ? nullptr : in_pointers.data(),
                     total - consumed, &used, out_pointers.data(), capacity, &made);
    if (error != nullptr) throw std::runtime_error(std::string("Resampler error: ") + error);
    consumed += used;

    const std::size_t start = out.size();
    out.resize(start + made * static_cast<std::size_t>(channels_));
    for (std::size_t c = 0; c < out_channels_.size(); ++c)
      for (std::size_t i = 0; i < made; ++i)
        out[start + i * static_cast<std::size_t>(channels_) + c] = out_channels_[c][i];

    // While the stream runs, what is not ready yet comes with the next block; at its end the
    // filter is drained until it gives nothing more.
    if (end_of_input ? made == 0 : (consumed >= total && made < capacity)) break;
  }
}

}  // namespace corvala
