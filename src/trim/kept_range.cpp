#include "trim/kept_range.h"

#include "platform/console.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/output_file.h"
#include "platform/sound_file.h"
#include "trim/pcm16_wav_writer.h"
#include "trim/silence_detection.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace corvala {
namespace {

// A failure of the writing side, as opposed to a failure to read the input: only this one gives
// the other writer its chance.
struct SaveFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <typename Step>
void save_step(Step&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    throw SaveFailure(e.what());
  }
}

// Whether the kept part can go to the trimmed file as the input's own bytes: the trimmed file
// takes the input's format exactly.
bool kept_as_bytes(const SoundInfo& input) {
  return wav_format_for(input) == input.format && input.frame_bytes() > 0;
}

// The kept part with the samples that no fade touches copied as bytes: they reach the trimmed file
// exactly as mastered, and cost a copy instead of a decode and an encode. Only the fades are
// computed. A failure to write surfaces as SaveFailure.
void copy_kept_bytes(SoundReader& reader, const TrimPoints& points, SoundWriter& writer) {
  const int channels = reader.info().channels;
  const std::int64_t fade_in_end = points.head_trim_sample + points.fade_in_frames;
  const std::int64_t fade_out_start = points.tail_trim_sample - points.fade_out_frames;
  std::vector<float> samples;
  std::vector<float> faded;
  std::vector<char> bytes;
  const auto copy_stretch = [&](std::int64_t first, std::int64_t last, bool fading) {
    reader.seek(first);
    for (std::int64_t position = first; position < last;) {
      interrupt::throw_if_requested();
      const std::int64_t want = std::min(kBlockFrames, last - position);
      const std::int64_t got = fading ? reader.read(samples, want) : reader.read_bytes(bytes, want);
      if (got == 0) throw std::runtime_error("The input ended before the part to keep");
      if (fading) {
        faded = samples;
        apply_edge_fades(points, channels, position, faded.data(), got);
        save_step([&] { writer.write(faded.data(), got); });
      } else {
        save_step([&] { writer.write_bytes(bytes.data(), got); });
      }
      position += got;
    }
  };
  copy_stretch(points.head_trim_sample, fade_in_end, true);
  copy_stretch(fade_in_end, fade_out_start, false);
  copy_stretch(fade_out_start, points.tail_trim_sample, true);
}

// One complete attempt with one writer; every failure of the writer surfaces as SaveFailure.
template <typename Writer, typename... WriterArgs>
void write_kept_range(SoundReader& reader, const TrimPoints& points,
                                     const std::string& output_path, const FinishOutput& finish,
                                     WriterArgs... writer_args) {
  std::optional<OutputFile> output;
  std::optional<Writer> writer;  // closed before `output` removes its file
  save_step([&] {
    // Only this run reads the trimmed file, and it deletes it at the end of its analysis.
    output.emplace(output_path, Durability::intermediate);
    writer.emplace(output->path(), writer_args...);
    if constexpr (std::is_same_v<Writer, SoundWriter>) writer->leave_write_back_to_system();
  });
  bool copied = false;
  if constexpr (std::is_same_v<Writer, SoundWriter>) {
    if (kept_as_bytes(reader.info())) {
      copy_kept_bytes(reader, points, *writer);
      copied = true;
    }
  }
  if (!copied)
    copy_kept_range(reader, points, [&](const float* samples, std::int64_t frames) {
      save_step([&] { writer->write(samples, frames); });
    });
  save_step([&] { writer->close(); });
  // The tag goes in before the rename, so the file appears with it or not at all.
  finish(output->path());
  save_step([&] { output->commit(); });
}

// Blocks read on a thread of their own, a few ahead of the one being written: decoding the input
// and encoding the trimmed file then share two cores. A failure of the reading side reaches the
// writing side at the block where it happened.
class ReadAhead {
 public:
  explicit ReadAhead(std::function<bool(std::vector<float>&)> read_next)
      : read_next_(std::move(read_next)), thread_([this] { run(); }) {}
  ~ReadAhead() {
    {
      const std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next block, or false at the end; rethrows the reader's failure.
  bool next(std::vector<float>& block) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !ready_.empty() || finished_; });
    if (ready_.empty()) {
      if (failure_) std::rethrow_exception(failure_);
      return false;
    }
    // The block given back is read into again: blocks of half a megabyte, allocated anew for
    // every read, would cost a page fault per 4 kB of the file.
    if (block.capacity() > 0) spare_.push_back(std::move(block));
    block = std::move(ready_.front());
    ready_.pop_front();
    changed_.notify_all();
    return true;
  }

 private:
  static constexpr std::size_t kAhead = 3;

  void run() {
    try {
      for (;;) {
        std::vector<float> block;
        {
          const std::lock_guard lock(mutex_);
          if (!spare_.empty()) {
            block = std::move(spare_.back());
            spare_.pop_back();
          }
        }
        if (!read_next_(block)) break;
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ready_.size() < kAhead || stopped_; });
        if (stopped_) return;
        ready_.push_back(std::move(block));
        changed_.notify_all();
      }
    } catch (...) {
      const std::lock_guard lock(mutex_);
      failure_ = std::current_exception();
    }
    const std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }

  std::function<bool(std::vector<float>&)> read_next_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<float>> ready_;
  std::vector<std::vector<float>> spare_;
  std::exception_ptr failure_;
  bool finished_ = false;
  bool stopped_ = false;
  std::thread thread_;  // last: it starts once everything above stands
};

}  // namespace

void copy_kept_range(SoundReader& reader, const TrimPoints& points,
                     const std::function<void(const float*, std::int64_t)>& sink) {
  reader.rewind();
  const int channels = reader.info().channels;
  std::int64_t read_position = 0;
  ReadAhead ahead([&](std::vector<float>& block) {
    while (points.head_trim_sample < points.tail_trim_sample &&
           read_position < points.tail_trim_sample) {
      interrupt::throw_if_requested();
      // The skipped head is read up to its last frame exactly, so every kept block starts whole.
      const std::int64_t until = read_position < points.head_trim_sample ? points.head_trim_sample
                                                                         : points.tail_trim_sample;
      const std::int64_t got = reader.read(block, std::min(kBlockFrames, until - read_position));
      if (got == 0) throw std::runtime_error("The input ended before the part to keep");
      const std::int64_t position = read_position;
      read_position += got;
      if (position >= points.head_trim_sample) {
        apply_edge_fades(points, channels, position, block.data(), got);
        return true;
      }
    }
    return false;
  });
  std::vector<float> block;
  while (ahead.next(block)) {
    interrupt::throw_if_requested();
    sink(block.data(), static_cast<std::int64_t>(block.size()) / channels);
  }
}

void save_kept_range(SoundReader& reader, const TrimPoints& points, const std::string& output_path,
                     const FinishOutput& finish) {
  const SoundInfo info = reader.info();
  try {
    // A WAV file whatever the input holds under its .wav name: every later stage reads WAV.
    write_kept_range<SoundWriter>(reader, points, output_path, finish, wav_format_for(info),
                                  info.sample_rate_hz, info.channels);
  } catch (const SaveFailure& first) {
    console::print("    Error: {} save failed - {}", sound_library_name(), first.what());
    try {
      write_kept_range<Pcm16WavWriter>(reader, points, output_path, finish, info.sample_rate_hz,
                                       info.channels);
    } catch (const SaveFailure& second) {
      console::print("    Error: Alternative save also failed - {}", second.what());
      throw std::runtime_error(fmt::format("File save failed: {}", first.what()));
    }
    console::print("    Alternative save successful: Using {} (16bit conversion)",
                   kPcm16WavWriterName);
  }
}

}  // namespace corvala
