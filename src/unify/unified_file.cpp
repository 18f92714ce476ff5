#include "unify/unified_file.h"

#include "measure/ffmpeg.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/sound_file.h"
#include "unify/gain_stage.h"
#include "unify/saving.h"

#include <sndfile.h>

#include <algorithm>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>

namespace corvala {
namespace {

using TakeBlock = std::function<void(float* interleaved, std::int64_t frames)>;

// Hands the frames of `part` to `take` a block at a time; `read` fills the block with frames from
// a position on and gives how many it got.
template <typename ReadBlock>
void feed_part(const ScanPart& part, const TakeBlock& take, ReadBlock read) {
  std::vector<float> block;
  for (std::int64_t position = part.first_frame; position < part.last_frame;) {
    const std::int64_t got = read(block, position, std::min(kBlockFrames, part.last_frame - position));
    if (got == 0) throw std::runtime_error("The file ended before its header says");
    take(block.data(), got);
    position += got;
  }
}

// Runs `write`, which writes a file and hands its bytes to the sink it is given, while an FFmpeg
// encodes those bytes to ALAC at `m4a_path`; true when the encode succeeded. The writing never
// depends on the encode: an FFmpeg that fails or stops reading only ends the copy to it, one that
// hangs is ended at the time limit, and one that cannot be started leaves the writer to run alone.
// Only the writer's failure and the user's break are passed on; the ALAC step encodes a file whose
// encode failed here.
bool written_and_encoded(const std::function<void(const ByteSink&)>& write,
                         const std::string& m4a_path, double timeout_seconds) {
  StreamFeed stream{write};
  bool encoded = false;
  try {
    encoded = run_alac_encode_of_stream(stream.feed(), m4a_path, timeout_seconds).exit_code == 0 &&
              !stream.input_closed;
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception&) {
  }
  if (stream.source_failure) std::rethrow_exception(stream.source_failure);
  if (!stream.started) write({});
  return encoded;
}

}  // namespace

std::uint64_t unified_dither_seed(std::string_view unified_name, const SoundInfo& info,
                                  double gain_db) {
  return DitherSeed()
      .add(unified_name)
      .add(info.frames)
      .add(std::int64_t{info.channels})
      .add(std::int64_t{info.sample_rate_hz})
      .add(gain_db)
      .value();
}

int unified_format_for(const SoundInfo& analysed) {
  const int wav_format = wav_format_for(analysed);
  return encoding_for_source(analysed.subtype()) == SampleEncoding::dithered_pcm16
             ? (wav_format & SF_FORMAT_TYPEMASK) | SF_FORMAT_PCM_16
             : wav_format;
}

void write_unified_audio(const std::string& analysed_path, const DcRemoval& dc_removal,
                         double gain_db, const std::string& output_path,
                         std::string_view unified_name, const ByteSink& copy) {
  SoundReader reader(analysed_path);
  const SoundInfo info = reader.info();
  const SampleEncoding encoding = encoding_for_source(info.subtype());
  const int format = unified_format_for(info);
  const GainStage stage(dc_removal, info.channels, gain_db);

  SoundWriter writer(output_path, format, info.sample_rate_hz, info.channels, copy);
  write_gained(reader, stage, encoding, unified_dither_seed(unified_name, info, gain_db), writer);
  writer.close();
}

const std::string& UnifiedDraft::write(const std::string& analysed_path,
                                       const DcRemoval& dc_removal, double gain_db,
                                       const ByteSink& copy) {
  // At most one file per track: the one of an earlier gain goes before the new one is made.
  gain_db_.reset();
  measured_.reset();
  alac_encode_.reset();
  file_.reset();
  try {
    file_.emplace(final_path_);
    write_unified_audio(analysed_path, dc_removal, gain_db, file_->path(), base_name(final_path_),
                        copy);
  } catch (...) {
    file_.reset();
    throw;
  }
  gain_db_ = gain_db;
  return file_->path();
}

const UnifiedDraft::Measured& UnifiedDraft::measure_with_gain(const std::string& analysed_path,
                                                              const DcRemoval& dc_removal,
                                                              double gain_db, int cores) {
  if (gain_db_ != gain_db) {
    SoundInfo unified = read_sound_info(analysed_path);
    unified.format = unified_format_for(unified);
    if (cores > 1 && scanned_in_place(unified) &&
        plan_scan_parts(unified.frames, unified.sample_rate_hz, cores).size() > 1) {
      // One FFmpeg would measure this long file on one core while the others wait for it: the
      // file is read back in stretches as it is written, each measured by an FFmpeg of its own.
      try {
        measured_ = Measured{unified.sample_rate_hz,
                             write_and_measure_in_parts(analysed_path, dc_removal, gain_db, unified, cores)};
      } catch (...) {
        gain_db_.reset();  // a file FFmpeg could not measure is gone as well
        file_.reset();
        throw;
      }
      return *measured_;
    }
    if (streamed_as_file(unified)) {
      // FFmpeg reads the file's bytes as they go to disk: the scan costs no second read. Where
      // the ALAC step follows, the same FFmpeg encodes them: no second FFmpeg start and decode.
      const auto measure = [&](const std::shared_ptr<OutputFile>& alac) {
        const StreamedSound sound{unified.sample_rate_hz, unified.frames,
                                  [&](const ByteSink& copy) {
                                    write(analysed_path, dc_removal, gain_db, copy);
                                  }};
        std::optional<AlacAlongside> encode;
        if (alac) encode = AlacAlongside{alac->path(), *alac_seconds_};
        return Measured{unified.sample_rate_hz, measure_streamed_sound(sound, 30.0, encode)};
      };
      try {
        std::shared_ptr<OutputFile> alac;
        if (alac_seconds_)
          alac = std::make_shared<OutputFile>(final_path_ + ".m4a", Durability::intermediate);
        try {
          measured_ = measure(alac);
          alac_encode_ = std::move(alac);
        } catch (const Interrupted&) {
          throw;
        } catch (...) {
          if (!alac) throw;
          // Only the measurement may fail the file; the ALAC step can still encode it alone. The
          // file is written again, to the same bytes: its dither is seeded, not drawn.
          alac.reset();
          measured_ = measure(nullptr);
        }
      } catch (...) {
        gain_db_.reset();  // a file FFmpeg could not measure is gone as well
        file_.reset();
        throw;
      }
      return *measured_;
    }
    write(analysed_path, dc_removal, gain_db);
  }
  if (!measured_) {
    SoundReader reader(file_->path());
    const LoudnessMeasurement loudness = measure_sound_file(file_->path(), reader);
    measured_ = Measured{reader.info().sample_rate_hz, loudness};
  }
  return *measured_;
}

LoudnessMeasurement UnifiedDraft::write_and_measure_in_parts(const std::string& analysed_path,
                                                             const DcRemoval& dc_removal,
                                                             double gain_db, const SoundInfo& unified,
                                                             int parts) {
  if (!streamed_as_file(unified)) {
    // A container whose stream FFmpeg reads differently: its frames are read once it is whole.
    const std::string& path = write(analysed_path, dc_removal, gain_db);
    SoundInStretches sound{unified.sample_rate_hz, unified.channels, unified.frames, {}};
    sound.read_part = [&](const ScanPart& part, const TakeBlock& take) {
      SoundReader reader(path);
      reader.seek(part.first_frame);
      feed_part(part, take, [&](std::vector<float>& block, std::int64_t, std::int64_t frames) {
        return reader.read(block, frames);
      });
    };
    return measure_sound_in_parts(sound, parts);
  }

  // The writer runs ahead on a thread of its own; each part reads what it has written.
  gain_db_.reset();
  measured_.reset();
  alac_encode_.reset();
  file_.reset();
  file_.emplace(final_path_);
  const std::string path = file_->path();
  GrowingSoundFile growing(path, unified);
  std::shared_ptr<OutputFile> alac;
  if (alac_seconds_)
    alac = std::make_shared<OutputFile>(final_path_ + ".m4a", Durability::intermediate);
  const auto write = [&](const ByteSink& copy) {
    const ByteSink to_parts = growing.sink();
    try {
      write_unified_audio(analysed_path, dc_removal, gain_db, path, base_name(final_path_),
                          [&](const char* bytes, std::size_t size) {
                            to_parts(bytes, size);
                            if (copy) copy(bytes, size);
                          });
      growing.finish(true);
    } catch (...) {
      growing.finish(false);
      throw;
    }
  };
  std::future<void> writing = std::async(std::launch::async, [&] {
    // No part sees the whole sound to encode it alongside: one more FFmpeg encodes the bytes as
    // they are written, beside the parts, rather than alone at the ALAC step.
    if (!alac) return write({});
    bool started = false;
    try {
      const auto counted_write = [&](const ByteSink& copy) {
        started = true;
        write(copy);
      };
      if (!written_and_encoded(counted_write, alac->path(), *alac_seconds_)) alac.reset();
    } catch (...) {
      if (!started) growing.finish(false);  // nothing comes: no part may wait for it
      throw;
    }
  });
  SoundInStretches sound{unified.sample_rate_hz, unified.channels, unified.frames, {}};
  sound.read_part = [&](const ScanPart& part, const TakeBlock& take) {
    GrowingSoundFile::Reader reader(growing);
    feed_part(part, take,
              [&](std::vector<float>& block, std::int64_t position, std::int64_t frames) {
                reader.read(block, position, frames);
                return frames;
              });
  };
  std::optional<LoudnessMeasurement> measured;
  std::exception_ptr measuring_failure;
  try {
    measured = measure_sound_in_parts(sound, parts);
  } catch (...) {
    measuring_failure = std::current_exception();
  }
  writing.get();  // the writer's own failure comes first
  if (measuring_failure) std::rethrow_exception(measuring_failure);
  gain_db_ = gain_db;
  alac_encode_ = std::move(alac);
  return *measured;
}

std::optional<std::string> UnifiedDraft::written_with(double gain_db) const {
  if (gain_db_ != gain_db) return std::nullopt;
  return file_->path();
}

std::shared_ptr<OutputFile> UnifiedDraft::alac_encode_with(double gain_db) const {
  return gain_db_ == gain_db ? alac_encode_ : nullptr;
}

const UnifiedDraft::Measured* UnifiedDraft::measured_with(double gain_db) const {
  if (gain_db_ != gain_db || !measured_) return nullptr;
  return &*measured_;
}

void UnifiedDraft::settle() const {
  if (!file_ || !gain_db_) return;
  try {
    sync_file(path_from_utf8(file_->path()));
  } catch (const std::exception&) {
  }
}

void UnifiedDraft::commit() {
  if (!gain_db_) throw std::runtime_error("Nothing was written for " + final_path_);
  file_->commit();
  gain_db_.reset();
  measured_.reset();
  alac_encode_.reset();
}

UnifiedDraft& UnifiedDrafts::of(const std::string& file_path, const std::string& file_name) {
  const auto found = drafts_.find(file_path);
  if (found != drafts_.end()) return found->second;
  return drafts_
      .try_emplace(file_path, unified_output_path(file_name, output_dir_, original_filenames_),
                   alac_seconds_)
      .first->second;
}

UnifiedDraft* UnifiedDrafts::find(const std::string& file_path) {
  const auto found = drafts_.find(file_path);
  return found != drafts_.end() ? &found->second : nullptr;
}

const UnifiedDraft* UnifiedDrafts::find(const std::string& file_path) const {
  const auto found = drafts_.find(file_path);
  return found != drafts_.end() ? &found->second : nullptr;
}

}  // namespace corvala
