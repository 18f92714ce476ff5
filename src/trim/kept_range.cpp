#include "trim/kept_range.h"

#include "platform/console.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/sound_file.h"
#include "trim/pcm16_wav_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <random>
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

// A hidden sibling of the trimmed file that takes the samples while they are written and is
// renamed to the real name only once the file is whole. A writer that fails half way, a crash or
// an interruption can then never leave a truncated file under a name the next stage would read.
class PartialOutput {
 public:
  explicit PartialOutput(const std::string& final_path) : final_(path_from_utf8(final_path)) {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    path_ =
        final_.parent_path() /
        path_from_utf8(fmt::format(".{}.{:016x}.part", utf8_of(final_.filename()), generator()));
    interrupt::track_temporary(path_);
  }
  ~PartialOutput() {
    std::error_code ignored;
    if (!committed_) fs::remove(path_, ignored);
    interrupt::untrack_temporary(path_);
  }
  PartialOutput(const PartialOutput&) = delete;
  PartialOutput& operator=(const PartialOutput&) = delete;

  std::string path() const { return utf8_of(path_); }
  void commit() {
    std::error_code error;
    fs::rename(path_, final_, error);
    if (error)
      throw std::runtime_error(
          fmt::format("Cannot create {}: {}", utf8_of(final_), error.message()));
    committed_ = true;
  }

 private:
  fs::path final_;
  fs::path path_;
  bool committed_ = false;
};

// One complete attempt with one writer; every failure of the writer surfaces as SaveFailure.
template <typename Writer, typename... WriterArgs>
void write_kept_range(SoundReader& reader, const TrimPoints& points, const std::string& output_path,
                      WriterArgs... writer_args) {
  PartialOutput partial(output_path);
  std::optional<Writer> writer;  // closed before `partial` removes its file
  save_step([&] { writer.emplace(partial.path(), writer_args...); });
  copy_kept_range(reader, points, [&](const float* samples, std::int64_t frames) {
    save_step([&] { writer->write(samples, frames); });
  });
  save_step([&] {
    writer->close();
    partial.commit();
  });
}

}  // namespace

void copy_kept_range(SoundReader& reader, const TrimPoints& points,
                     const std::function<void(const float*, std::int64_t)>& sink) {
  reader.rewind();
  std::vector<float> block;
  std::int64_t position = 0;
  while (points.head_trim_sample < points.tail_trim_sample && position < points.tail_trim_sample) {
    interrupt::throw_if_requested();
    // The skipped head is read up to its last frame exactly, so every kept block starts whole.
    const std::int64_t until =
        position < points.head_trim_sample ? points.head_trim_sample : points.tail_trim_sample;
    const std::int64_t got = reader.read(block, std::min(kBlockFrames, until - position));
    if (got == 0) throw std::runtime_error("The input ended before the part to keep");
    if (position >= points.head_trim_sample) sink(block.data(), got);
    position += got;
  }
}

void save_kept_range(SoundReader& reader, const TrimPoints& points,
                     const std::string& output_path) {
  const SoundInfo info = reader.info();
  try {
    write_kept_range<SoundWriter>(reader, points, output_path, info.format, info.sample_rate_hz,
                                  info.channels);
    return;
  } catch (const SaveFailure& first) {
    console::print("    Error: {} save failed - {}", sound_library_name(), first.what());
    try {
      write_kept_range<Pcm16WavWriter>(reader, points, output_path, info.sample_rate_hz,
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
