// The silence rule on its own: the frame grid of a sample rate, the RMS of each frame computed
// from a stream of interleaved blocks, the minimum-run filter and the trim points. The trimmer
// feeds it either a file, block by block, or a buffer already in memory; both go through the
// same scanner, so they cannot disagree.
#pragma once

#include "trim/silence_trimmer.h"

#include <cstdint>
#include <deque>
#include <vector>

namespace corvala {

// Frames of 0.1 s that overlap by half. Every count here is in samples per channel.
struct FrameGrid {
  std::int64_t frame_length = 0;
  std::int64_t hop_length = 0;  // 0 below 20 Hz: no grid can be stepped

  static FrameGrid for_rate(int sample_rate_hz);
  // Frames that fit entirely in `frames` samples; the samples after the last one belong to none.
  std::int64_t frame_count(std::int64_t frames) const;
  // A duration as a number of hops: seconds times the rate first, then divided by the hop, and
  // only the quotient truncated (so 1.0 s at 22050 Hz is 20.009 hops, that is 20).
  std::int64_t hops_in(double seconds, int sample_rate_hz) const;
};

// Consumes interleaved frames in blocks of any size and flags each complete frame as silent when
// its RMS over all channels together is below the threshold (an RMS equal to it is sound).
//
// No samples are kept: each hop-long chunk of the stream leaves only its sum of squares (and the
// sum of its first frame, which a frame of odd length reaches into). A frame is then two chunk
// sums, plus that one frame when the frame length is odd. Squares of 32-bit floats are exact in
// 64-bit arithmetic, and for integer sources of up to 24 bits every partial sum below 128 is exact
// too, so near a -50 dB threshold the flags do not depend on the order of summation at all.
class SilenceScan {
 public:
  // Throws std::invalid_argument when the rate gives no grid (below 20 Hz) or channels < 1.
  SilenceScan(double silence_threshold_db, int sample_rate_hz, int channels);

  void feed(const float* interleaved, std::int64_t frames);

  const FrameGrid& grid() const { return grid_; }
  std::int64_t frames_seen() const { return position_; }
  // One flag per complete frame so far; true = silent.
  const std::vector<bool>& silent() const { return silent_; }

 private:
  struct Chunk {
    double sum = 0.0;        // squares of every sample of the chunk
    double first_sum = 0.0;  // squares of its first frame only
  };
  void emit_complete_frames();

  FrameGrid grid_;
  int channels_;
  double threshold_linear_;
  std::int64_t position_ = 0;  // frames consumed
  Chunk current_;
  std::deque<Chunk> complete_;  // finished chunks from the next frame to emit on (three at most)
  std::vector<bool> silent_;
};

// Runs of silent frames shorter than `min_silence_frames` become sound; the runs are found on the
// flags as given, and with a minimum of 1 or less nothing changes.
std::vector<bool> drop_short_silences(const std::vector<bool>& silent,
                                      std::int64_t min_silence_frames);

// The kept part: `head_keep_frames` before the first sound frame, `tail_keep_frames` after the
// start of the last one, never beyond the `total_frames` of the stream. When that reaches the end
// of the grid, the kept part runs to the end of the stream.
TrimPoints trim_points_from(const std::vector<bool>& silent, std::int64_t hop_length,
                            std::int64_t total_frames, std::int64_t head_keep_frames,
                            std::int64_t tail_keep_frames);

}  // namespace corvala
