// The silence rule on its own: the frame grid of a sample rate, the level of each frame computed
// from a stream of interleaved blocks, the minimum-run filter and the trim points. The trimmer
// feeds it either a file, block by block, or a buffer already in memory; both go through the
// same scanner, so they cannot disagree.
#pragma once

#include "trim/silence_trimmer.h"
#include "unify/gain_stage.h"

#include <cstdint>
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

// Consumes interleaved frames in blocks of any size. Once the stream is complete, a frame is
// silent when, in every channel, its RMS about the frame's own mean is below the threshold; an RMS
// equal to it is sound. About its own mean, so that no DC offset or asymmetry elsewhere in the
// file can make digital silence or a noise floor count as sound. The threshold is not an absolute
// level: it lies `silence_threshold_db` below the loudest sample of the file (taken about each
// channel's mean). The unified file puts that sample at most at the true-peak ceiling, so whatever
// is trimmed stays that far under full scale whatever gain the track gets later: a quiet master
// keeps its fades.
//
// No samples are kept, only a few figures per channel for each hop-long chunk of the stream, and
// the stretches of digital silence. Sums are taken relative to the chunk's first sample, so a
// quiet chunk on a large DC offset keeps its small differences instead of losing them in the
// offset.
class SilenceScan {
 public:
  // Throws std::invalid_argument when the rate gives no grid (below 20 Hz) or channels < 1.
  SilenceScan(double silence_threshold_db, int sample_rate_hz, int channels);

  void feed(const float* interleaved, std::int64_t frames);
  // Takes over the figures of a scan fed with the continuation of this one's stream (from the
  // frame where this one stopped, which must end a whole chunk), so that a file can be scanned in
  // stretches on several threads and give what one scan gives. Throws std::invalid_argument
  // otherwise.
  void append(const SilenceScan& continuation);

  const FrameGrid& grid() const { return grid_; }
  int channels() const { return channels_; }
  std::int64_t frames_seen() const { return position_; }

  // The mean of each channel over the whole stream so far (0 without samples).
  std::vector<double> channel_means() const;
  // The largest distance of any sample from its channel's mean.
  double peak() const;
  // The RMS below which a frame is silent: the peak lowered by the threshold in dB.
  double threshold_linear() const;
  // One figure per complete frame so far: its sum of squares about its own mean in the channel
  // where that is largest (0 for digital silence, at whatever DC level).
  std::vector<double> frame_energies() const;
  // One flag per complete frame so far; true = silent. From the frames' energies, when the caller
  // has them already.
  std::vector<bool> silent() const;
  std::vector<bool> silent(const std::vector<double>& frame_energies) const;

  // The DC offset of each channel as the silences show it: the mean of the chunks that lie in
  // silent frames only (`silent`, as silent() gives it), digital silence left out (it carries no
  // offset). 0 where the silences are too short to tell (under two hops), or where there are
  // none: the mean of music alone is the shape of its waveform, not an offset.
  std::vector<double> silence_offsets(const std::vector<bool>& silent) const;
  // Per channel, the stretches of exact zeros that last at least kMinDigitalSilenceSeconds or
  // touch the start or the end of the stream, within frames [first, last), counted from `first`.
  DigitalSilence digital_silence_between(std::int64_t first, std::int64_t last) const;

  // Whether every channel stays on one value throughout the chunk that begins at frame `start` (a
  // multiple of the hop): digital silence, at whatever DC level.
  bool is_constant_from(std::int64_t start) const;

 private:
  struct ChunkSums {
    float origin = 0.0f;  // the chunk's first sample in this channel
    double sum = 0.0;     // of (x - origin)
    double squares = 0.0; // of (x - origin)^2
  };
  const ChunkSums& sums(std::int64_t chunk, int channel) const {
    return chunks_[static_cast<std::size_t>(chunk * channels_ + channel)];
  }
  std::int64_t frames_in_chunk(std::int64_t chunk) const;
  double peak_about(const std::vector<double>& means) const;
  // Sum of (x - mean)^2 over one chunk of one channel.
  double energy_about(std::int64_t chunk, int channel, double mean) const;

  // The zero runs of one channel: those that qualify so far, and the one still open at the end.
  struct ZeroRuns {
    std::vector<FrameRange> closed;
    std::int64_t open_start = -1;  // where the run of zeros at the end began; -1: none
  };
  void close_run(ZeroRuns& runs, std::int64_t first, std::int64_t last) const;
  // Adds the runs of a continuation of this stream (which begins at position_) to `mine`.
  void join_zero_runs(ZeroRuns& mine, const ZeroRuns& theirs) const;

  FrameGrid grid_;
  int channels_;
  double threshold_db_;
  std::int64_t min_run_frames_;   // the shortest digital silence kept apart from the sound
  std::int64_t position_ = 0;     // frames consumed
  std::vector<ChunkSums> chunks_; // chunk-major, one entry per channel; the last may be partial
  std::vector<float> lowest_;     // per channel
  std::vector<float> highest_;
  std::vector<ZeroRuns> zero_runs_;  // per channel
};

// Shorter stretches of zeros inside the sound are the waveform's own samples (a 16-bit fade has
// many); this long, they are a gap. A cap on how many stretches a file can have, too.
inline constexpr double kMinDigitalSilenceSeconds = 0.01;

// Runs of silent frames shorter than `min_silence_frames` become sound; the runs are found on the
// flags as given, and with a minimum of 1 or less nothing changes.
std::vector<bool> drop_short_silences(const std::vector<bool>& silent,
                                      std::int64_t min_silence_frames);

// The kept part: `head_keep_frames` before the first sound frame, `tail_keep_frames` after the
// start of the last one, never beyond the `total_frames` of the stream. When that reaches the end
// of the grid, the kept part runs to the end of the stream. Given the frames' energies, a fade
// is kept to its end: the cut never falls where the level is still falling toward the tail's
// floor (or rising from the head's), but a frame into that floor or into digital silence.
TrimPoints trim_points_from(const std::vector<bool>& silent, std::int64_t hop_length,
                            std::int64_t total_frames, std::int64_t head_keep_frames,
                            std::int64_t tail_keep_frames,
                            const std::vector<double>& frame_energies = {});

// Where a cut falls in something other than digital silence (a noise floor, hiss, the last of a
// reverb), the kept part gets a short fade there toward the DC offset the gain stage removes
// (`offsets`), so the delivered file neither starts nor ends on a step. Fills the fade fields of
// `points`.
void plan_edge_fades(const SilenceScan& scan, int sample_rate_hz,
                     const std::vector<double>& offsets, TrimPoints& points);

// What the gain stage removes from the kept part of `points`: the silences' `offsets`, with the
// digital silence of the kept part (counted from its first frame) left at zero.
DcRemoval dc_removal_for(const SilenceScan& scan, std::vector<double> offsets,
                         const TrimPoints& points);

// Applies the planned fades to a block of interleaved frames that begins at frame `position` of
// the input.
void apply_edge_fades(const TrimPoints& points, int channels, std::int64_t position, float* frames,
                      std::int64_t count);

}  // namespace corvala
