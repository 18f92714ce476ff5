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

// A fade has reached the floor of a head or tail once its frames lie this close to the quietest
// frame there (6 dB, as energies): a noise floor's frames differ by far less, a fade's by more
// within a fraction of a second.
constexpr double kFloorMargin = 3.9810717055349722;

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
      threshold_db_(silence_threshold_db),
      min_run_frames_(std::max<std::int64_t>(
          1, std::llround(kMinDigitalSilenceSeconds * sample_rate_hz))) {
  if (grid_.hop_length <= 0)
    throw std::invalid_argument(
        fmt::format("Sample rate {} Hz is too low for 0.1 s analysis frames", sample_rate_hz));
  if (channels < 1)
    throw std::invalid_argument(fmt::format("Cannot analyse {} channels", channels));
  lowest_.assign(static_cast<std::size_t>(channels), 0.0f);
  highest_.assign(static_cast<std::size_t>(channels), 0.0f);
  zero_runs_.resize(static_cast<std::size_t>(channels));
}

void SilenceScan::close_run(ZeroRuns& runs, std::int64_t first, std::int64_t last) const {
  if (last - first >= min_run_frames_ || first == 0) runs.closed.push_back({first, last});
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
      ZeroRuns& runs = zero_runs_[c];
      std::int64_t open = runs.open_start;
      for (std::int64_t i = 0; i < take; ++i) {
        const float sample = interleaved[static_cast<std::size_t>(i) * channels + c];
        const double offset = static_cast<double>(sample) - origin;
        sum += offset;
        squares += offset * offset;
        low = std::min(low, sample);
        high = std::max(high, sample);
        if (sample == 0.0f) {
          if (open < 0) open = position_ + i;
        } else if (open >= 0) {
          close_run(runs, open, position_ + i);
          open = -1;
        }
      }
      runs.open_start = open;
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
    join_zero_runs(zero_runs_[c], continuation.zero_runs_[c]);
  }
  position_ += continuation.position_;
}

void SilenceScan::join_zero_runs(ZeroRuns& mine, const ZeroRuns& theirs) const {
  const std::int64_t shift = position_;
  auto next = theirs.closed.begin();
  bool still_open = false;
  if (mine.open_start >= 0) {
    if (next != theirs.closed.end() && next->first == 0) {
      close_run(mine, mine.open_start, next->last + shift);  // one run across the seam
      ++next;
    } else if (theirs.open_start == 0) {
      still_open = true;  // the continuation is zeros throughout
    } else {
      close_run(mine, mine.open_start, shift);
    }
  }
  // A run that began the continuation begins no stream: only its length can keep it.
  for (; next != theirs.closed.end(); ++next) close_run(mine, next->first + shift, next->last + shift);
  if (!still_open) mine.open_start = theirs.open_start >= 0 ? theirs.open_start + shift : -1;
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
  std::vector<double> means(static_cast<std::size_t>(channels_), 0.0);
  if (position_ == 0) return means;
  for (int c = 0; c < channels_; ++c) {
    double total = 0.0;
    for (std::int64_t chunk = 0; chunk * grid_.hop_length < position_; ++chunk) {
      const ChunkSums& s = sums(chunk, c);
      total += static_cast<double>(frames_in_chunk(chunk)) * s.origin + s.sum;
    }
    means[static_cast<std::size_t>(c)] = total / static_cast<double>(position_);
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

std::vector<double> SilenceScan::frame_energies() const {
  const std::int64_t count = grid_.frame_count(position_);
  // An odd frame length reaches one frame into the chunk after its two own chunks.
  const bool odd = grid_.frame_length > 2 * grid_.hop_length;
  const auto length = static_cast<double>(grid_.frame_length);
  std::vector<double> energies(static_cast<std::size_t>(count), 0.0);
  for (std::int64_t k = 0; k < count; ++k) {
    double& largest = energies[static_cast<std::size_t>(k)];
    for (int c = 0; c < channels_; ++c) {
      const ChunkSums& first = sums(k, c);
      const ChunkSums& second = sums(k + 1, c);
      const double extra = odd ? static_cast<double>(sums(k + 2, c).origin) : 0.0;
      // Whole chunks of constant samples give exactly their value here, so digital silence at
      // any level comes out as exactly 0.
      const double mean = (static_cast<double>(frames_in_chunk(k)) * first.origin + first.sum +
                           static_cast<double>(frames_in_chunk(k + 1)) * second.origin +
                           second.sum + extra) /
                          length;
      double energy = energy_about(k, c, mean) + energy_about(k + 1, c, mean);
      if (odd) energy += square(extra - mean);
      largest = std::max(largest, std::max(energy, 0.0));
    }
  }
  return energies;
}

std::vector<bool> SilenceScan::silent() const { return silent(frame_energies()); }

std::vector<bool> SilenceScan::silent(const std::vector<double>& energies) const {
  // Compared as energies: RMS >= threshold exactly when the frame's sum of squares reaches this.
  const double threshold_energy =
      square(threshold_linear()) * static_cast<double>(grid_.frame_length);
  std::vector<bool> silent(energies.size(), true);
  for (std::size_t k = 0; k < energies.size(); ++k)
    // Digital silence is silence even in a file that holds nothing else (threshold 0).
    silent[k] = !(energies[k] > 0.0 && energies[k] >= threshold_energy);
  return silent;
}

std::vector<double> SilenceScan::silence_offsets(const std::vector<bool>& flags) const {
  std::vector<double> offsets(static_cast<std::size_t>(channels_), 0.0);
  const auto count = static_cast<std::int64_t>(flags.size());
  const std::int64_t hop = grid_.hop_length;
  const DigitalSilence zeros = digital_silence_between(0, position_);
  for (int c = 0; c < channels_; ++c) {
    const std::vector<FrameRange>& runs = zeros[static_cast<std::size_t>(c)];
    auto run = runs.begin();
    double total = 0.0;
    std::int64_t frames = 0;
    // Chunk j lies in frames j - 1 and j; it counts when every frame it lies in is silent.
    for (std::int64_t j = 0; j <= count && j * hop < position_; ++j) {
      const bool before = j == 0 || flags[static_cast<std::size_t>(j - 1)];
      const bool after = j == count || flags[static_cast<std::size_t>(j)];
      if (!before || !after) continue;
      const std::int64_t first = j * hop;
      const std::int64_t last = first + frames_in_chunk(j);
      while (run != runs.end() && run->last <= first) ++run;
      if (run != runs.end() && run->first < last) continue;  // digital silence carries no offset
      const ChunkSums& s = sums(j, c);
      total += static_cast<double>(last - first) * s.origin + s.sum;
      frames += last - first;
    }
    if (frames >= 2 * hop) offsets[static_cast<std::size_t>(c)] = total / static_cast<double>(frames);
  }
  return offsets;
}

DigitalSilence SilenceScan::digital_silence_between(std::int64_t first, std::int64_t last) const {
  DigitalSilence silence(static_cast<std::size_t>(channels_));
  last = std::min(last, position_);
  for (std::size_t c = 0; c < zero_runs_.size(); ++c) {
    const ZeroRuns& runs = zero_runs_[c];
    const auto add = [&](FrameRange run) {
      run.first = std::max(run.first, first);
      run.last = std::min(run.last, last);
      if (run.first < run.last) silence[c].push_back({run.first - first, run.last - first});
    };
    for (const FrameRange& run : runs.closed) add(run);
    // The run still open touches the end of the stream.
    if (runs.open_start >= 0) add({runs.open_start, position_});
  }
  return silence;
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

namespace {

// The quietest frame of frames [first, last) that is not digital silence; 0 when all of them are.
double floor_energy(const std::vector<double>& energies, std::int64_t first, std::int64_t last) {
  double floor = 0.0;
  for (std::int64_t k = first; k < last; ++k) {
    const double energy = energies[static_cast<std::size_t>(k)];
    if (energy > 0.0 && (floor == 0.0 || energy < floor)) floor = energy;
  }
  return floor;
}

bool at_floor(double energy, double floor) { return energy == 0.0 || energy <= floor * kFloorMargin; }

}  // namespace

TrimPoints trim_points_from(const std::vector<bool>& silent, std::int64_t hop_length,
                            std::int64_t total_frames, std::int64_t head_keep_frames,
                            std::int64_t tail_keep_frames,
                            const std::vector<double>& frame_energies) {
  const auto count = static_cast<std::int64_t>(silent.size());
  const auto first_sound = std::find(silent.begin(), silent.end(), false);
  std::int64_t head_frame = 0;
  std::int64_t tail_frame = count;
  if (first_sound != silent.end()) {
    const auto last_sound = std::find(silent.rbegin(), silent.rend(), false);
    std::int64_t first = first_sound - silent.begin();
    std::int64_t last = count - 1 - (last_sound - silent.rbegin());
    if (static_cast<std::int64_t>(frame_energies.size()) == count) {
      // A fade goes on under the threshold: the keep spans count from where it meets the floor
      // of the head or tail (a noise floor, digital silence), never from inside it.
      const double tail_floor = floor_energy(frame_energies, last + 1, count);
      std::int64_t settled = last + 1;
      while (settled < count &&
             !at_floor(frame_energies[static_cast<std::size_t>(settled)], tail_floor))
        ++settled;
      last = settled - 1;
      const double head_floor = floor_energy(frame_energies, 0, first);
      std::int64_t quiet = first - 1;
      while (quiet >= 0 && !at_floor(frame_energies[static_cast<std::size_t>(quiet)], head_floor))
        --quiet;
      first = quiet + 1;
    }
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

void plan_edge_fades(const SilenceScan& scan, int sample_rate_hz,
                     const std::vector<double>& offsets, TrimPoints& points) {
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
  if (points.fade_in_frames > 0 || points.fade_out_frames > 0) points.rest_levels = offsets;
}

DcRemoval dc_removal_for(const SilenceScan& scan, std::vector<double> offsets,
                         const TrimPoints& points) {
  DigitalSilence silence =
      scan.digital_silence_between(points.head_trim_sample, points.tail_trim_sample);
  // The edge fades move the zeros they touch toward the rest level: those are zeros no longer.
  const std::int64_t kept = points.tail_trim_sample - points.head_trim_sample;
  for (std::vector<FrameRange>& runs : silence) {
    for (FrameRange& run : runs) {
      run.first = std::max(run.first, points.fade_in_frames);
      run.last = std::min(run.last, kept - points.fade_out_frames);
    }
    std::erase_if(runs, [](const FrameRange& run) { return run.first >= run.last; });
  }
  return {std::move(offsets), std::make_shared<const DigitalSilence>(std::move(silence))};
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
