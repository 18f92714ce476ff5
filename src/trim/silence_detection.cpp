#include "trim/silence_detection.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace corvala {
namespace {

// Sequential, in stream order: the same samples in the same order give the same sum.
double add_squares(double sum, const float* samples, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) {
    const double value = samples[i];
    sum += value * value;
  }
  return sum;
}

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
      threshold_linear_(std::pow(10.0, silence_threshold_db / 20.0)) {
  if (grid_.hop_length <= 0)
    throw std::invalid_argument(
        fmt::format("Sample rate {} Hz is too low for 0.1 s analysis frames", sample_rate_hz));
  if (channels < 1)
    throw std::invalid_argument(fmt::format("Cannot analyse {} channels", channels));
}

void SilenceScan::feed(const float* interleaved, std::int64_t frames) {
  const std::int64_t hop = grid_.hop_length;
  while (frames > 0) {
    const std::int64_t offset = position_ % hop;
    if (offset == 0) current_.first_sum = add_squares(0.0, interleaved, channels_);
    const std::int64_t take = std::min(frames, hop - offset);
    current_.sum = add_squares(current_.sum, interleaved, take * channels_);
    position_ += take;
    interleaved += take * channels_;
    frames -= take;
    if (position_ % hop == 0) {
      complete_.push_back(current_);
      current_ = {};
    }
    emit_complete_frames();
  }
}

void SilenceScan::emit_complete_frames() {
  const std::int64_t hop = grid_.hop_length;
  const std::int64_t frame_length = grid_.frame_length;
  // An odd frame length reaches one frame into the chunk after its two own chunks.
  const bool odd = frame_length > 2 * hop;
  const double values_per_frame = static_cast<double>(frame_length) * channels_;
  for (auto next = static_cast<std::int64_t>(silent_.size());
       position_ >= next * hop + frame_length; ++next) {
    double sum = complete_[0].sum + complete_[1].sum;
    if (odd) sum += complete_.size() > 2 ? complete_[2].first_sum : current_.first_sum;
    const double rms = std::sqrt(sum / values_per_frame);
    silent_.push_back(rms < threshold_linear_);
    complete_.pop_front();
  }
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

}  // namespace corvala
