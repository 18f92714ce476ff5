#include "trim/silence_detection.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace corvala {
namespace {

// Long enough that the step at a cut becomes a smooth ramp, short enough to touch nothing but the
// quiet lead-in or run-out the cut falls in.
constexpr double kEdgeFadeSeconds = 0.005;

double square(double value) { return value * value; }

}  // namespace

FrameGrid FrameGrid::for_rate(int sample_rate_hz) {
  FrameGrid grid;
  grid.frame_length = static_cast<std::int64_t>(static_cast<double>(sample_rate_hz) * 0.1);
  grid.hop_length = grid.frame_length > 0 ? grid.frame_length / 2 : 0;
  return grid;
}

std::int64_t FrameGrid::frame_count(std::int64_t frames) const {
  if (hop_length <= 0 || frames < frame_length) return 0;
  return (frames - frame_length) / hop_length + 1;
}

std::int64_t FrameGrid::hops_in(double seconds, int sample_rate_hz) const {
  const double hops = seconds * sample_rate_hz / static_cast<double>(hop_length);
  if (std::isnan(hops)) return 0;
  // Settings far beyond any file's length still have to land in range before truncation.
  return static_cast<std::int64_t>(std::clamp(hops, -1e18, 1e18));
}

SilenceScan::SilenceScan(double silence_threshold_db, int sample_rate_hz, int channels)
    : grid_(FrameGrid::for_rate(sample_rate_hz)),
      channels_(channels),
      threshold_db_(silence_threshold_db) {
  if (grid_.hop_length <= 0)
    throw std::invalid_argument(
        fmt::format("Sample rate {} Hz is too low for 0.1 s analysis frames", sample_rate_hz));
  if (channels < 1)
    throw std::invalid_argument(fmt::format("Cannot analyse {} channels", channels));
  lowest_.assign(static_cast<std::size_t>(channels), 0.0f);
  highest_.assign(static_cast<std::size_t>(channels), 0.0f);
}

void SilenceScan::feed(const float* interleaved, std::int64_t frames) {
  const std::int64_t hop = grid_.hop_length;
  const auto channels = static_cast<std::size_t>(channels_);
  while (frames > 0) {
    if (position_ % hop == 0) {
      for (std::size_t c = 0; c < channels; ++c) {
        chunks_.push_back({interleaved[c], 0.0, 0.0});
        if (position_ == 0) lowest_[c] = highest_[c] = interleaved[c];
      }
    }
    const std::int64_t take = std::min(frames, hop - position_ % hop);
    ChunkSums* chunk = &chunks_[chunks_.size() - channels];
    for (std::size_t c = 0; c < channels; ++c) {
      double sum = 0.0;
      double squares = 0.0;
      float low = lowest_[c];
      float high = highest_[c];
      const double origin = chunk[c].origin;
      for (std::int64_t i = 0; i < take; ++i) {
        const float sample = interleaved[static_cast<std::size_t>(i) * channels + c];
        const double offset = static_cast<double>(sample) - origin;
        sum += offset;
        squares += offset * offset;
        low = std::min(low, sample);
        high = std::max(high, sample);
      }
      chunk[c].sum += sum;
      chunk[c].squares += squares;
      lowest_[c] = low;
      highest_[c] = high;
    }
    position_ += take;
    interleaved += take * channels_;
    frames -= take;
  }
}

void SilenceScan::append(const SilenceScan& continuation) {
  if (continuation.channels_ != channels_ || continuation.grid_.hop_length != grid_.hop_length ||
      position_ % grid_.hop_length != 0)
    throw std::invalid_argument("A scan continues only another of its grid, after a whole chunk");
  if (continuation.position_ == 0) return;
  if (position_ == 0) {
    *this = continuation;
    return;
  }
  // Every chunk's sums are taken about its own first sample, so the continuation's chunks are the
  // ones this scan would have made.
  chunks_.insert(chunks_.end(), continuation.chunks_.begin(), continuation.chunks_.end());
  for (std::size_t c = 0; c < lowest_.size(); ++c) {
    lowest_[c] = std::min(lowest_[c], continuation.lowest_[c]);
    highest_[c] = std::max(highest_[c], continuation.highest_[c]);
  }
  position_ += continuation.position_;
}

std::int64_t SilenceScan::frames_in_chunk(std::int64_t chunk) const {
  return std::min(grid_.hop_length, position_ - chunk * grid_.hop_length);
}

double SilenceScan::energy_about(std::int64_t chunk, int channel, double mean) const {
  const ChunkSums& s = sums(chunk, channel);
  const double shift = s.origin - mean;
  return s.squares + 2.0 * shift * s.sum +
         static_cast<double>(frames_in_chunk(chunk)) * square(shift);
}

std::vector<double> SilenceScan::channel_means() const {
  return channel_means_between(0, position_);
}

std::vector<double> SilenceScan::channel_means_between(std::int64_t first,
                                                       std::int64_t last) const {
  std::vector<double> means(static_cast<std::size_t>(channels_), 0.0);
  const std::int64_t hop = grid_.hop_length;
  last = std::min(last, position_);
  if (last <= first) return means;
  for (int c = 0; c < channels_; ++c) {
    double total = 0.0;
    for (std::int64_t chunk = first / hop; chunk * hop < last; ++chunk) {
      const ChunkSums& s = sums(chunk, c);
      total += static_cast<double>(frames_in_chunk(chunk)) * s.origin + s.sum;
    }
    means[static_cast<std::size_t>(c)] = total / static_cast<double>(last - first);
  }
  return means;
}

double SilenceScan::peak_about(const std::vector<double>& means) const {
  double peak = 0.0;
  if (position_ == 0) return peak;
  for (std::size_t c = 0; c < means.size(); ++c)
    peak = std::max({peak, highest_[c] - means[c], means[c] - lowest_[c]});
  return peak;
}

double SilenceScan::peak() const { return peak_about(channel_means()); }

double SilenceScan::threshold_linear() const {
  return std::pow(10.0, threshold_db_ / 20.0) * peak();
}

std::vector<bool> SilenceScan::silent() const {
  const std::vector<double> means = channel_means();
  const std::int64_t count = grid_.frame_count(position_);
  // An odd frame length reaches one frame into the chunk after its two own chunks.
  const bool odd = grid_.frame_length > 2 * grid_.hop_length;
  // Compared as energies: RMS >= threshold exactly when the frame's sum of squares reaches this.
  const double threshold = std::pow(10.0, threshold_db_ / 20.0) * peak_about(means);
  const double threshold_energy = square(threshold) * static_cast<double>(grid_.frame_length);
  std::vector<bool> silent(static_cast<std::size_t>(count), true);
  for (std::int64_t k = 0; k < count; ++k) {
    for (int c = 0; c < channels_; ++c) {
      const double mean = means[static_cast<std::size_t>(c)];
      double energy = energy_about(k, c, mean) + energy_about(k + 1, c, mean);
      if (odd) energy += square(sums(k + 2, c).origin - mean);
      // Digital silence is silence even in a file that holds nothing else (threshold 0).
      if (energy > 0.0 && energy >= threshold_energy) {
        silent[static_cast<std::size_t>(k)] = false;
        break;
      }
    }
  }
  return silent;
}

bool SilenceScan::is_constant_from(std::int64_t start) const {
  const std::int64_t chunk = start / grid_.hop_length;
  if (start < 0 || start >= position_) return true;
  for (int c = 0; c < channels_; ++c)
    if (sums(chunk, c).squares != 0.0) return false;  // every offset from the origin is exact
  return true;
}

std::vector<bool> drop_short_silences(const std::vector<bool>& silent,
                                      std::int64_t min_silence_frames) {
  std::vector<bool> filtered = silent;
  const std::size_t count = silent.size();
  std::size_t start = 0;
  while (start < count) {
    if (!silent[start]) {
      ++start;
      continue;
    }
    std::size_t end = start;
    while (end < count && silent[end]) ++end;
    if (static_cast<std::int64_t>(end - start) < min_silence_frames)
      std::fill(filtered.begin() + static_cast<std::ptrdiff_t>(start),
                filtered.begin() + static_cast<std::ptrdiff_t>(end), false);
    start = end;
  }
  return filtered;
}

TrimPoints trim_points_from(const std::vector<bool>& silent, std::int64_t hop_length,
                            std::int64_t total_frames, std::int64_t head_keep_frames,
                            std::int64_t tail_keep_frames) {
  const auto count = static_cast<std::int64_t>(silent.size());
  const auto first_sound = std::find(silent.begin(), silent.end(), false);
  std::int64_t head_frame = 0;
  std::int64_t tail_frame = count;
  if (first_sound != silent.end()) {
    const auto last_sound = std::find(silent.rbegin(), silent.rend(), false);
    const std::int64_t first = first_sound - silent.begin();
    const std::int64_t last = count - 1 - (last_sound - silent.rbegin());
    head_frame = std::max<std::int64_t>(0, first - head_keep_frames);
    tail_frame = std::min(count, last + tail_keep_frames);
  }
  // Only negative keep durations could cross the two; the kept part is then empty, not reversed.
  head_frame = std::min(head_frame, count);
  tail_frame = std::max(tail_frame, head_frame);
  TrimPoints points;
  points.head_trim_sample = head_frame * hop_length;
  points.tail_trim_sample = std::min(tail_frame * hop_length, total_frames);
  // The grid ends up to a frame short of the stream. When the part to keep after the last sound
  // reaches the end of the grid, it runs on to the end of the stream: the samples no frame
  // measured (a hard ending, a crossfade, the end of a reverb tail) are kept, never cut.
  const bool sound = first_sound != silent.end();
  if (sound && tail_frame == count) points.tail_trim_sample = total_frames;
  points.total_frames = total_frames;
  return points;
}

void plan_edge_fades(const SilenceScan& scan, int sample_rate_hz, TrimPoints& points) {
  const std::int64_t kept = points.tail_trim_sample - points.head_trim_sample;
  const std::int64_t length = std::min(
      static_cast<std::int64_t>(std::lround(kEdgeFadeSeconds * sample_rate_hz)), kept / 2);
  if (length <= 0) return;
  const std::int64_t hop = scan.grid().hop_length;
  if (points.head_trim_sample > 0 && !scan.is_constant_from(points.head_trim_sample))
    points.fade_in_frames = length;
  // A tail cut always lies on the grid; the chunk before it is the last one kept.
  if (points.tail_trim_sample < points.total_frames &&
      !scan.is_constant_from(points.tail_trim_sample - hop))
    points.fade_out_frames = length;
  if (points.fade_in_frames > 0 || points.fade_out_frames > 0)
    points.rest_levels =
        scan.channel_means_between(points.head_trim_sample, points.tail_trim_sample);
}

void apply_edge_fades(const TrimPoints& points, int channels, std::int64_t position, float* frames,
                      std::int64_t count) {
  // An S-curve (3t^2 - 2t^3, close to a raised cosine), sampled at the middle of each frame, so
  // neither end is a plain copy or zero. Plain arithmetic, no library function: every platform
  // computes the same samples.
  const auto weight = [](std::int64_t index, std::int64_t length) {
    const double t = (static_cast<double>(index) + 0.5) / static_cast<double>(length);
    return t * t * (3.0 - 2.0 * t);
  };
  const auto fade = [&](std::int64_t first, std::int64_t last, auto weight_at) {
    // Only the frames of this block that lie in [first, last) of the input.
    const std::int64_t begin = std::max<std::int64_t>(first - position, 0);
    const std::int64_t end = std::min(last - position, count);
    for (std::int64_t i = begin; i < end; ++i) {
      const double w = weight_at(position + i);
      for (int c = 0; c < channels; ++c) {
        float& sample = frames[i * channels + c];
        const double rest = points.rest_levels[static_cast<std::size_t>(c)];
        sample = static_cast<float>(rest + (static_cast<double>(sample) - rest) * w);
      }
    }
  };
  fade(points.head_trim_sample, points.head_trim_sample + points.fade_in_frames,
       [&](std::int64_t at) { return weight(at - points.head_trim_sample, points.fade_in_frames); });
  fade(points.tail_trim_sample - points.fade_out_frames, points.tail_trim_sample,
       [&](std::int64_t at) {
         return weight(points.tail_trim_sample - 1 - at, points.fade_out_frames);
       });
}

}  // namespace corvala
