#include "measure/scan_parts.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace corvala {
namespace {

// The pre-roll in meter frames: a half-second fade-in, then 3.5 s of exact samples, which hold the
// 3 s window of the first kept short-term reading and half a second before it in which the
// loudness filters forget the fade (their slowest pole decays by e in about 4 ms).
constexpr std::int64_t kFadeReadings = 5;
constexpr std::int64_t kPreRollExactReadings = 35;
// The run-out past a cut: 0.2 s of exact samples, far more than the few milliseconds of the true
// peak's interpolation filter, then the fade-out.
constexpr std::int64_t kRunOutExactReadings = 2;
// Fewer parts rather than parts that keep less than this: past it the pre-roll costs too much.
constexpr double kShortestPartSeconds = kShortestSplitSeconds / 2;

// ebur128's histogram: 0.01 LU bins from the absolute gate up to +10 LUFS; a block counts in the
// bin whose lower edge is at or below its loudness, and stands for that edge's energy.
constexpr double kAbsoluteGateLufs = -70.0;
constexpr int kBinsPerLu = 100;
constexpr int kHistogramBins = (10 - -70) * kBinsPerLu + 1;
constexpr double kIntegratedGateLu = -10.0;
constexpr double kRangeGateLu = -20.0;
constexpr double kRangeLowPercent = 10.0;
constexpr double kRangeHighPercent = 95.0;

// FFmpeg's energies go through exp2, not pow: the same figures to the last bit.
constexpr double kLog2Of10 = 3.32192809488736234787;
double energy_of(double lufs) { return std::exp2(kLog2Of10 * ((lufs + 0.691) / 10.0)); }
double loudness_of(double energy) { return -0.691 + 10.0 * std::log10(energy); }

int bin_of(double lufs) {
  return std::clamp(static_cast<int>((lufs - kAbsoluteGateLufs) * kBinsPerLu), 0,
                    kHistogramBins - 1);
}

double bin_loudness(int bin) { return bin / static_cast<double>(kBinsPerLu) + kAbsoluteGateLufs; }

// The blocks at or above the absolute gate, and the relative gate's bin, as FFmpeg keeps them.
struct GatedHistogram {
  std::vector<std::uint64_t> counts = std::vector<std::uint64_t>(kHistogramBins, 0);
  std::uint64_t blocks = 0;
  int gate_bin = 0;
};

// The relative gate comes from the sum of the blocks' own powers, not from the bins.
GatedHistogram gate(const std::vector<double>& readings_lufs, double relative_gate_lu) {
  GatedHistogram histogram;
  double power_sum = 0.0;
  for (const double lufs : readings_lufs) {
    if (!(lufs >= kAbsoluteGateLufs)) continue;
    ++histogram.counts[bin_of(lufs)];
    ++histogram.blocks;
    power_sum += energy_of(lufs);
  }
  if (histogram.blocks > 0) {
    double mean_power = power_sum / static_cast<double>(histogram.blocks);
    if (mean_power == 0.0) mean_power = 1e-12;
    histogram.gate_bin = bin_of(loudness_of(mean_power) + relative_gate_lu);
  }
  return histogram;
}

double parse_number(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  double value = std::numeric_limits<double>::quiet_NaN();
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

std::vector<ScanPart> plan_scan_parts(std::int64_t frames, int sample_rate_hz, int parts) {
  const std::int64_t reading = sample_rate_hz / 10;
  const ScanPart whole{0, 0, frames, frames, 0, 0, reading};
  if (parts < 2 || reading <= 0 ||
      frames < static_cast<std::int64_t>(kShortestSplitSeconds * sample_rate_hz))
    return {whole};
  const auto most_parts = frames / static_cast<std::int64_t>(kShortestPartSeconds * sample_rate_hz);
  const std::int64_t count = std::min<std::int64_t>(parts, most_parts);
  if (count < 2) return {whole};

  const std::int64_t fade = kFadeReadings * reading;
  const std::int64_t pre_roll = (kFadeReadings + kPreRollExactReadings) * reading;
  const std::int64_t run_out = (kRunOutExactReadings + kFadeReadings) * reading;
  // Cuts that give every part's stream about the same length: the first and the last part each
  // lack one of the pre-roll and the run-out that the middle parts carry.
  const std::int64_t stream = (frames + (count - 1) * (pre_roll + run_out)) / count;
  std::vector<std::int64_t> cuts{0};
  for (std::int64_t i = 1; i < count; ++i) {
    const std::int64_t cut = i * stream - i * run_out - (i - 1) * pre_roll;
    cuts.push_back(cut / reading * reading);
  }
  cuts.push_back(frames);

  std::vector<ScanPart> plan;
  for (std::int64_t i = 0; i < count; ++i) {
    const bool first = i == 0, last = i == count - 1;
    ScanPart part;
    part.kept_begin = cuts[i];
    part.kept_end = cuts[i + 1];
    part.first_frame = first ? 0 : part.kept_begin - pre_roll;
    part.last_frame = last ? frames : part.kept_end + run_out;
    part.fade_in_frames = first ? 0 : fade;
    part.fade_out_frames = last ? 0 : fade;
    part.reading_frames = reading;
    plan.push_back(part);
  }
  return plan;
}

void shape_part_block(const ScanPart& part, int channels, std::int64_t position, float* interleaved,
                      std::int64_t frames) {
  // Raised-cosine gains taken at the middle of each sample: the first sample of a fade-in is near
  // zero, not zero, and a fade-out mirrors it.
  const auto apply = [&](std::int64_t fade_begin, std::int64_t fade_frames, bool rising) {
    const std::int64_t begin = std::max(position, fade_begin);
    const std::int64_t end = std::min(position + frames, fade_begin + fade_frames);
    for (std::int64_t frame = begin; frame < end; ++frame) {
      const double phase = std::numbers::pi * (static_cast<double>(frame - fade_begin) + 0.5) /
                           static_cast<double>(fade_frames);
      const double gain = rising ? 0.5 - 0.5 * std::cos(phase) : 0.5 + 0.5 * std::cos(phase);
      float* sample = interleaved + (frame - position) * channels;
      for (int c = 0; c < channels; ++c)
        sample[c] = static_cast<float>(static_cast<double>(sample[c]) * gain);
    }
  };
  if (part.fade_in_frames > 0) apply(part.first_frame, part.fade_in_frames, true);
  if (part.fade_out_frames > 0)
    apply(part.last_frame - part.fade_out_frames, part.fade_out_frames, false);
}

FrameReadings read_frame_readings(std::string_view stderr_text) {
  static constexpr std::string_view kMomentary = "lavfi.r128.M=";
  static constexpr std::string_view kShortTerm = "lavfi.r128.S=";
  static constexpr std::string_view kTruePeak = "lavfi.r128.true_peak=";
  FrameReadings readings;
  std::size_t start = 0;
  while (start < stderr_text.size()) {
    std::size_t end = stderr_text.find('\n', start);
    if (end == std::string_view::npos) end = stderr_text.size();
    const std::string_view line = stderr_text.substr(start, end - start);
    start = end + 1;
    const auto value_after = [&](std::string_view key) -> std::optional<double> {
      const std::size_t at = line.find(key);
      if (at == std::string_view::npos) return std::nullopt;
      return parse_number(line.substr(at + key.size()));
    };
    if (const auto m = value_after(kMomentary)) {
      readings.momentary_lufs.push_back(*m);
    } else if (const auto s = value_after(kShortTerm)) {
      readings.short_term_lufs.push_back(*s);
    } else if (const auto peak = value_after(kTruePeak)) {
      readings.true_peak_linear = *peak;
    }
  }
  return readings;
}

double integrated_from_momentary(const std::vector<double>& momentary_lufs) {
  const GatedHistogram histogram = gate(momentary_lufs, kIntegratedGateLu);
  double energy_sum = 0.0;
  std::uint64_t blocks = 0;
  for (int bin = histogram.gate_bin; bin < kHistogramBins; ++bin) {
    blocks += histogram.counts[bin];
    energy_sum += static_cast<double>(histogram.counts[bin]) * energy_of(bin_loudness(bin));
  }
  if (blocks == 0) return kAbsoluteGateLufs;
  return loudness_of(energy_sum / static_cast<double>(blocks));
}

double loudness_range_from_short_term(const std::vector<double>& short_term_lufs) {
  const GatedHistogram histogram = gate(short_term_lufs, kRangeGateLu);
  const auto& counts = histogram.counts;
  std::uint64_t blocks = 0;
  for (int bin = histogram.gate_bin; bin < kHistogramBins; ++bin) blocks += counts[bin];
  if (blocks == 0) return 0.0;
  // The percentiles by FFmpeg's own rounding of the block counts.
  const auto rank = [&](double percent) {
    return static_cast<std::uint64_t>(percent * static_cast<double>(blocks) * 0.01 + 0.5);
  };
  double low = 0.0, high = 0.0;
  const std::uint64_t low_rank = rank(kRangeLowPercent);
  std::uint64_t seen = 0;
  for (int bin = histogram.gate_bin; bin < kHistogramBins; ++bin) {
    seen += counts[bin];
    if (seen >= low_rank) {
      low = bin_loudness(bin);
      break;
    }
  }
  const std::uint64_t high_rank = rank(kRangeHighPercent);
  std::uint64_t left = blocks;
  for (int bin = kHistogramBins - 1; bin >= 0; --bin) {
    left -= std::min(left, counts[bin]);
    if (left < high_rank) {
      high = bin_loudness(bin);
      break;
    }
  }
  return high - low;
}

CombinedScan combine_part_readings(const std::vector<ScanPart>& parts,
                                   const std::vector<FrameReadings>& readings) {
  if (parts.size() != readings.size() || parts.empty())
    throw std::invalid_argument("one scan's readings are needed for every part");
  std::vector<double> momentary, short_term;
  double true_peak = 0.0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const ScanPart& part = parts[i];
    const FrameReadings& part_readings = readings[i];
    // The part's stream starts on the meter grid, so its reading n is the whole sound's reading
    // first_frame / reading_frames + n.
    const auto first =
        static_cast<std::size_t>((part.kept_begin - part.first_frame) / part.reading_frames);
    const auto end =
        static_cast<std::size_t>((part.kept_end - part.first_frame) / part.reading_frames);
    if (part_readings.momentary_lufs.size() < end || part_readings.short_term_lufs.size() < end)
      throw std::runtime_error("the scan of part " + std::to_string(i + 1) + " gave " +
                               std::to_string(part_readings.momentary_lufs.size()) +
                               " readings where " + std::to_string(end) + " were expected");
    momentary.insert(momentary.end(), part_readings.momentary_lufs.begin() + first,
                     part_readings.momentary_lufs.begin() + end);
    short_term.insert(short_term.end(), part_readings.short_term_lufs.begin() + first,
                      part_readings.short_term_lufs.begin() + end);
    true_peak = std::max(true_peak, part_readings.true_peak_linear);
  }
  const double integrated_lufs = integrated_from_momentary(momentary);
  return {integrated_lufs, loudness_range_from_short_term(short_term), 20.0 * std::log10(true_peak),
          std::move(momentary)};
}

}  // namespace corvala
