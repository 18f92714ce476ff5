// libsndfile underneath every WAV read and write. Audio is streamed in blocks of interleaved
// frames ("frames" always count per channel); samples are 32-bit float with full scale at 1.0.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sf_private_tag;

namespace corvala {

// Frames per block when a stage streams a file: about 0.7 s at 96 kHz, small enough that a
// stereo block of float and double copies stays well under a megabyte each.
inline constexpr std::int64_t kBlockFrames = 65536;

struct SoundInfo {
  std::int64_t frames = 0;
  int sample_rate_hz = 0;
  int channels = 0;
  int format = 0;  // libsndfile's SF_FORMAT_* bits: major format | subtype

  std::string major_name() const;    // "WAV", "WAVEX", ...
  std::string subtype_name() const;  // "PCM_16", "PCM_24", "FLOAT", ...
  int major() const;
  int subtype() const;
  // Bytes of one frame in the file, as a byte copy of its samples moves them; 0 for coded data
  // (ADPCM, GSM ...), whose bytes do not split into frames.
  int frame_bytes() const;
};

// libsndfile's names of its major formats and subtypes, and back (0 when unknown).
std::string major_format_name(int major);
std::string subtype_name(int subtype);
int subtype_from_name(std::string_view name);
int major_format_from_name(std::string_view name);

// The name of the library, for messages that say which writer failed.
std::string sound_library_name();

class ReaderFile;

class SoundReader {
 public:
  // Throws std::runtime_error with libsndfile's description when the file cannot be opened.
  explicit SoundReader(const std::string& path);
  ~SoundReader();
  SoundReader(const SoundReader&) = delete;
  SoundReader& operator=(const SoundReader&) = delete;

  const SoundInfo& info() const { return info_; }

  // Reads up to `frames` frames into `block` (resized to what was read x channels). Returns the
  // frames read; 0 at the end. Throws on a read error.
  std::int64_t read(std::vector<float>& block, std::int64_t frames = kBlockFrames);
  // The same as 16-bit integers: a PCM_16 file read this way and written back with the 16-bit
  // write gives the same samples (the float path scales by 32768 in and 32767 out).
  std::int64_t read(std::vector<std::int16_t>& block, std::int64_t frames = kBlockFrames);
  // The same frames as the file holds them, not decoded: for a copy into a file of this one's
  // format (info().frame_bytes() must not be 0).
  std::int64_t read_bytes(std::vector<char>& block, std::int64_t frames = kBlockFrames);
  // Back to the first frame, for a second pass.
  void rewind();
  // To frame `frame`, for a read of one stretch of the file.
  void seek(std::int64_t frame);

 private:
  std::unique_ptr<ReaderFile> in_;
  sf_private_tag* file_ = nullptr;
  SoundInfo info_;
  bool own_24_bit_ = false;  // float reads convert the file's bytes here (see pcm24.h)
  std::vector<char> bytes_;
};

// Why a RIFF WAV file holds less audio than its header says (the file was cut short in a copy or
// a download), or nothing. libsndfile reads such a file up to where it ends and only notes the
// shortfall in its log. A data chunk of size 0 or 0xFFFFFFFF, as a writer that cannot seek back
// leaves it, says nothing about the length; other containers are not looked at.
std::optional<std::string> cut_short_audio(const std::string& path);

// The format (major | subtype) of a WAV file that holds the audio of `source`, whatever container
// the source came in under its .wav name (W64, MP3 ...): WAVEX for a WAVEX source and wherever
// more than two channels need its channel layout, RF64 for an RF64 source (which may hold more than
// 4 GB), WAV otherwise; the source's subtype where that container takes it, 32-bit float where it
// does not (MP3, FLAC and other coded data).
int wav_format_for(const SoundInfo& source);

// Reads only the header: format, rate, channels, length. Throws std::runtime_error.
SoundInfo read_sound_info(const std::string& path);

// Receives a copy of a file's bytes in the order they make up the file. May throw: the writer then
// fails with that exception, and the file is incomplete.
using ByteSink = std::function<void(const char* bytes, std::size_t size)>;

class WriterFile;

class SoundWriter {
 public:
  // `format` is major | subtype; values beyond full scale are clipped, never wrapped.
  // Throws std::runtime_error when the file cannot be created.
  SoundWriter(const std::string& path, int format, int sample_rate_hz, int channels);
  // The same, and `copy` (when not empty) gets the file as it is written: the header as it stands
  // when the first samples are written (its sizes still empty: a reader of the copy reads to its
  // end), then the samples as they go to disk. The header rewritten at the close is not in the copy. RIFF WAV,
  // WAVEX and RF64 only.
  SoundWriter(const std::string& path, int format, int sample_rate_hz, int channels, ByteSink copy);
  ~SoundWriter();
  SoundWriter(const SoundWriter&) = delete;
  SoundWriter& operator=(const SoundWriter&) = delete;

  int channels() const { return channels_; }
  std::int64_t frames_written() const { return frames_written_; }
  // Interleaved frames; the sample count must be a multiple of the channel count.
  void write(const float* samples, std::int64_t frames);
  void write(const std::int16_t* samples, std::int64_t frames);
  // Frames already in this file's encoding, as SoundReader::read_bytes gives them from a file of
  // the same format.
  void write_bytes(const char* bytes, std::int64_t frames);
  void write(const std::vector<float>& samples) { write(samples.data(), frames_in(samples.size())); }
  void write(const std::vector<std::int16_t>& samples) {
    write(samples.data(), frames_in(samples.size()));
  }
  // Finishes the header; throws when the file could not be completed.
  void close();
  // The disk is not asked to take the file while it grows: the file is intermediate (see
  // Durability::intermediate).
  void leave_write_back_to_system();

 private:
  std::int64_t frames_in(std::size_t samples) const {
    return static_cast<std::int64_t>(samples) / channels_;
  }
  void check_written(std::int64_t written, std::int64_t frames);
  sf_private_tag* file_ = nullptr;
  int channels_ = 0;
  int frame_bytes_ = 0;
  bool own_24_bit_ = false;  // float writes are converted here (see pcm24.h)
  std::vector<unsigned char> bytes_;
  std::int64_t frames_written_ = 0;
  std::string path_;
  std::unique_ptr<WriterFile> out_;
};

// The frames of a RIFF WAV or WAVEX file (16-bit, 24-bit or float) while a SoundWriter still
// writes it, read as 32-bit float exactly as a SoundReader of the finished file reads them: the
// writer's copy goes to sink(), which tells how far the file has come, and a reader waits at
// the end of what is there until the writer has gone past what it asks for.
class GrowingSoundFile {
 public:
  // `info`: the format, channels and rate the writer is given; `path`: where it writes.
  GrowingSoundFile(std::string path, const SoundInfo& info);
  GrowingSoundFile(const GrowingSoundFile&) = delete;
  GrowingSoundFile& operator=(const GrowingSoundFile&) = delete;

  // For the writer's `copy`. Not to be used once the object is gone.
  ByteSink sink();
  // The writer has closed the file (`complete`) or given up; waiting readers go on.
  void finish(bool complete);

  // Fills `block` with the frames [first, first + frames); throws when the writer gave up or the
  // file ends before them. One Reader per thread.
  class Reader {
   public:
    explicit Reader(GrowingSoundFile& file) : file_(file) {}
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    void read(std::vector<float>& block, std::int64_t first, std::int64_t frames);

   private:
    GrowingSoundFile& file_;
    std::FILE* handle_ = nullptr;
    std::vector<unsigned char> bytes_;
  };

 private:
  void take(const char* bytes, std::size_t size);
  // Blocks until `end` bytes are handed on or the writer is done; the data chunk's offset then.
  std::int64_t wait_for(std::int64_t end);

  std::string path_;
  SoundInfo info_;
  std::mutex mutex_;
  std::condition_variable grown_;
  std::string header_;              // the first bytes, until the data chunk is found
  std::int64_t data_offset_ = -1;
  std::int64_t handed_on_ = 0;      // bytes the writer has passed; on disk soon after
  std::optional<bool> complete_;    // set by finish()
};

// Seconds of audio that every SoundReader of this process has returned so far: what a status
// line counts the progress of the reading stages by.
double seconds_of_audio_read();

}  // namespace corvala
