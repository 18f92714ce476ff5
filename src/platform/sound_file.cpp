#include "platform/sound_file.h"

#include "platform/files.h"
#include "platform/pcm24.h"

#include <fmt/format.h>
#include <sndfile.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace corvala {
namespace {

constexpr std::array<std::pair<int, std::string_view>, 26> kMajorNames{{
    {SF_FORMAT_WAV, "WAV"},     {SF_FORMAT_AIFF, "AIFF"},   {SF_FORMAT_AU, "AU"},
    {SF_FORMAT_RAW, "RAW"},     {SF_FORMAT_PAF, "PAF"},     {SF_FORMAT_SVX, "SVX"},
    {SF_FORMAT_NIST, "NIST"},   {SF_FORMAT_VOC, "VOC"},     {SF_FORMAT_IRCAM, "IRCAM"},
    {SF_FORMAT_W64, "W64"},     {SF_FORMAT_MAT4, "MAT4"},   {SF_FORMAT_MAT5, "MAT5"},
    {SF_FORMAT_PVF, "PVF"},     {SF_FORMAT_XI, "XI"},       {SF_FORMAT_HTK, "HTK"},
    {SF_FORMAT_SDS, "SDS"},     {SF_FORMAT_AVR, "AVR"},     {SF_FORMAT_WAVEX, "WAVEX"},
    {SF_FORMAT_SD2, "SD2"},     {SF_FORMAT_FLAC, "FLAC"},   {SF_FORMAT_CAF, "CAF"},
    {SF_FORMAT_WVE, "WVE"},     {SF_FORMAT_OGG, "OGG"},     {SF_FORMAT_MPC2K, "MPC2K"},
    {SF_FORMAT_RF64, "RF64"},   {0x230000, "MP3"},
}};

constexpr std::array<std::pair<int, std::string_view>, 25> kSubtypeNames{{
    {SF_FORMAT_PCM_S8, "PCM_S8"},       {SF_FORMAT_PCM_16, "PCM_16"},
    {SF_FORMAT_PCM_24, "PCM_24"},       {SF_FORMAT_PCM_32, "PCM_32"},
    {SF_FORMAT_PCM_U8, "PCM_U8"},       {SF_FORMAT_FLOAT, "FLOAT"},
    {SF_FORMAT_DOUBLE, "DOUBLE"},       {SF_FORMAT_ULAW, "ULAW"},
    {SF_FORMAT_ALAW, "ALAW"},           {SF_FORMAT_IMA_ADPCM, "IMA_ADPCM"},
    {SF_FORMAT_MS_ADPCM, "MS_ADPCM"},   {SF_FORMAT_GSM610, "GSM610"},
    {SF_FORMAT_VOX_ADPCM, "VOX_ADPCM"}, {SF_FORMAT_G721_32, "G721_32"},
    {SF_FORMAT_G723_24, "G723_24"},     {SF_FORMAT_G723_40, "G723_40"},
    {SF_FORMAT_DWVW_12, "DWVW_12"},     {SF_FORMAT_DWVW_16, "DWVW_16"},
    {SF_FORMAT_DWVW_24, "DWVW_24"},     {SF_FORMAT_DWVW_N, "DWVW_N"},
    {SF_FORMAT_DPCM_8, "DPCM_8"},       {SF_FORMAT_DPCM_16, "DPCM_16"},
    {SF_FORMAT_VORBIS, "VORBIS"},       {SF_FORMAT_ALAC_16, "ALAC_16"},
    {SF_FORMAT_ALAC_24, "ALAC_24"},
}};

SNDFILE* as_sndfile(sf_private_tag* file) { return reinterpret_cast<SNDFILE*>(file); }

// libsndfile's description of the last error. Its system errors carry the system's own text, which
// ends in a line break on Windows ("System error : File not found.\r\n"); a message line must not.
std::string error_text(SNDFILE* file) {
  std::string text = sf_strerror(file);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text;
}

// libsndfile keeps the reason of a failed open in one process-wide slot, so opens from several
// workers are taken one at a time, each with its own reason.
std::mutex g_open_mutex;

std::string system_error_text(int error) {
  return fmt::format("System error : {}.", std::strerror(error != 0 ? error : EIO));
}

enum class FileUse { read, write };

std::FILE* open_file(const std::string& path, FileUse use) {
#ifdef _WIN32
  return _wfopen(path_from_utf8(path).c_str(), use == FileUse::read ? L"rb" : L"w+b");
#else
  if (use == FileUse::read) return std::fopen(path.c_str(), "rbe");
  // An empty file is written as it is, not truncated: ext4 takes a file truncated to nothing and
  // written again for one being replaced, and sends all of it to the disk when it is closed. An
  // intermediate file would go to the disk only to be deleted, and its deletion would have blocks
  // to free.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  std::FILE* file = nullptr;
  struct stat status {};
  if (::fstat(fd, &status) == 0 && (status.st_size == 0 || ::ftruncate(fd, 0) == 0))
    file = ::fdopen(fd, "w+b");
  if (file == nullptr) {
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return file;
#endif
}

// fseek and ftell with 64-bit offsets on both platforms.
bool seek_file(std::FILE* file, sf_count_t offset, int whence) {
#ifdef _WIN32
  return _fseeki64(file, offset, whence) == 0;
#else
  return fseeko(file, offset, whence) == 0;
#endif
}

sf_count_t tell_file(std::FILE* file) {
#ifdef _WIN32
  return _ftelli64(file);
#else
  return ftello(file);
#endif
}

}  // namespace

// The file under every SoundReader, reached by libsndfile through virtual I/O: libsndfile's own
// I/O asks the system for a few kilobytes at a time, a call each, where this reads 256 KB.
class ReaderFile {
 public:
  explicit ReaderFile(const std::string& path) : file_(open_file(path, FileUse::read)) {
    if (file_ == nullptr) throw std::runtime_error(system_error_text(errno));
    // Without a buffer of its own, the C library would take one of a single disk block.
    std::setvbuf(file_, buffer_.get(), _IOFBF, kReadBytes);
    if (!seek_file(file_, 0, SEEK_END) || (length_ = tell_file(file_)) < 0 ||
        !seek_file(file_, 0, SEEK_SET)) {
      const int error = errno;
      std::fclose(file_);
      throw std::runtime_error(system_error_text(error));
    }
  }
  ~ReaderFile() { std::fclose(file_); }
  ReaderFile(const ReaderFile&) = delete;
  ReaderFile& operator=(const ReaderFile&) = delete;

  // Whether the file starts the way a sound file libsndfile reads does. Bytes that start no such
  // file would go to libsndfile's last guess, its MPEG reader, which prints notes on standard
  // error and then fails with a reason about pipes; such a file gets a reason the user can act on
  // instead. Files too short to tell are left to libsndfile.
  bool starts_like_sound() {
    char head[4] = {};
    const bool full = std::fread(head, 1, sizeof head, file_) == sizeof head;
    if (!seek_file(file_, 0, SEEK_SET) || !full) return true;
    const std::string_view magic(head, sizeof head);
    for (const std::string_view known : {"RIFF", "RIFX", "RF64", "BW64", "FORM", "riff", "caff",
                                         "fLaC", "OggS", ".snd", "dns.", "NIST", "Crea"})
      if (magic == known) return true;
    const auto byte = [&](int i) { return static_cast<unsigned char>(head[i]); };
    const bool id3_tag = magic.starts_with("ID3");
    const bool mpeg_frame_sync = byte(0) == 0xFF && (byte(1) & 0xE0) == 0xE0;
    return id3_tag || mpeg_frame_sync;
  }

  static SF_VIRTUAL_IO io() {
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void* self) -> sf_count_t { return static_cast<ReaderFile*>(self)->length_; };
    io.seek = [](sf_count_t offset, int whence, void* self) -> sf_count_t {
      auto* file = static_cast<ReaderFile*>(self);
      if (whence == SEEK_CUR) offset += file->position_;
      if (whence == SEEK_END) offset += file->length_;
      if (offset < 0 || !seek_file(file->file_, offset, SEEK_SET)) return -1;
      return file->position_ = offset;
    };
    io.read = [](void* into, sf_count_t count, void* self) -> sf_count_t {
      auto* file = static_cast<ReaderFile*>(self);
      const std::size_t got = std::fread(into, 1, static_cast<std::size_t>(count), file->file_);
      file->position_ += static_cast<sf_count_t>(got);
      return static_cast<sf_count_t>(got);
    };
    io.write = [](const void*, sf_count_t, void*) -> sf_count_t { return 0; };
    io.tell = [](void* self) -> sf_count_t { return static_cast<ReaderFile*>(self)->position_; };
    return io;
  }

 private:
  static constexpr std::size_t kReadBytes = 1 << 18;

  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kReadBytes);
  std::FILE* file_;
  sf_count_t length_ = 0;
  sf_count_t position_ = 0;
};

std::string major_format_name(int major) {
  for (const auto& [value, name] : kMajorNames)
    if (value == major) return std::string(name);
  return fmt::format("0x{:06X}", major);
}

std::string subtype_name(int subtype) {
  for (const auto& [value, name] : kSubtypeNames)
    if (value == subtype) return std::string(name);
  return fmt::format("0x{:04X}", subtype);
}

int subtype_from_name(std::string_view wanted) {
  for (const auto& [value, name] : kSubtypeNames)
    if (name == wanted) return value;
  return 0;
}

int major_format_from_name(std::string_view wanted) {
  for (const auto& [value, name] : kMajorNames)
    if (name == wanted) return value;
  return 0;
}

std::string sound_library_name() { return "libsndfile"; }

int SoundInfo::major() const { return format & SF_FORMAT_TYPEMASK; }
int SoundInfo::subtype() const { return format & SF_FORMAT_SUBMASK; }

namespace {

int bytes_per_sample(int subtype) {
  switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
      return 1;
    case SF_FORMAT_PCM_16:
      return 2;
    case SF_FORMAT_PCM_24:
      return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
      return 4;
    case SF_FORMAT_DOUBLE:
      return 8;
    default:
      return 0;
  }
}

// 24-bit samples stored low byte first: the ones the program converts itself (see pcm24.h).
bool packed_24_bit_little_endian(int format) {
  const int major = format & SF_FORMAT_TYPEMASK;
  const int endian = format & SF_FORMAT_ENDMASK;
  return (format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_24 &&
         (endian == SF_ENDIAN_FILE || endian == SF_ENDIAN_LITTLE) &&
         (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64 ||
          major == SF_FORMAT_W64);
}

}  // namespace

int SoundInfo::frame_bytes() const { return bytes_per_sample(subtype()) * channels; }
std::string SoundInfo::major_name() const { return major_format_name(major()); }
std::string SoundInfo::subtype_name() const { return corvala::subtype_name(subtype()); }

SoundReader::SoundReader(const std::string& path) : in_(std::make_unique<ReaderFile>(path)) {
  if (!in_->starts_like_sound())
    throw std::runtime_error("Not a readable WAV file: its first bytes are no sound file header");
  SF_INFO info{};
  SF_VIRTUAL_IO io = ReaderFile::io();
  SNDFILE* file = nullptr;
  {
    std::lock_guard lock(g_open_mutex);
    file = sf_open_virtual(&io, SFM_READ, &info, in_.get());
    if (file == nullptr) throw std::runtime_error(error_text(nullptr));
  }
  file_ = reinterpret_cast<sf_private_tag*>(file);
  info_ = {info.frames, info.samplerate, info.channels, info.format};
  own_24_bit_ = packed_24_bit_little_endian(info.format);
}

SoundReader::~SoundReader() {
  if (file_ != nullptr) sf_close(as_sndfile(file_));
}

namespace {

// One block through libsndfile's reader for the sample type: `block` ends up holding what was read.
template <typename Sample, typename ReadFrames>
std::int64_t read_block(SNDFILE* file, int channels, std::vector<Sample>& block,
                        std::int64_t frames, ReadFrames read_frames) {
  block.resize(static_cast<std::size_t>(frames * channels));
  const sf_count_t got = read_frames(file, block.data(), frames);
  if (got < 0 || (got < frames && sf_error(file) != SF_ERR_NO_ERROR))
    throw std::runtime_error(error_text(file));
  block.resize(static_cast<std::size_t>(got * channels));
  return got;
}

// Microseconds of audio, so that readers on every worker add without a lock.
std::atomic<std::int64_t> g_microseconds_read{0};

void count_read(std::int64_t frames, int sample_rate_hz) {
  if (sample_rate_hz > 0) g_microseconds_read += frames * 1000000 / sample_rate_hz;
}

}  // namespace

double seconds_of_audio_read() { return static_cast<double>(g_microseconds_read.load()) / 1e6; }

std::int64_t SoundReader::read(std::vector<float>& block, std::int64_t frames) {
  if (own_24_bit_) {
    const std::int64_t read = read_bytes(bytes_, frames);
    block.resize(static_cast<std::size_t>(read * info_.channels));
    pcm24::to_float(reinterpret_cast<const unsigned char*>(bytes_.data()), block.data(), block.size());
    return read;
  }
  const std::int64_t read = read_block(as_sndfile(file_), info_.channels, block, frames, sf_readf_float);
  count_read(read, info_.sample_rate_hz);
  return read;
}

std::int64_t SoundReader::read(std::vector<std::int16_t>& block, std::int64_t frames) {
  const std::int64_t read = read_block(as_sndfile(file_), info_.channels, block, frames, sf_readf_short);
  count_read(read, info_.sample_rate_hz);
  return read;
}

std::int64_t SoundReader::read_bytes(std::vector<char>& block, std::int64_t frames) {
  const int width = info_.frame_bytes();
  if (width <= 0) throw std::logic_error("Coded samples cannot be read as frames of bytes");
  SNDFILE* file = as_sndfile(file_);
  block.resize(static_cast<std::size_t>(frames * width));
  const sf_count_t got = sf_read_raw(file, block.data(), frames * width);
  if (got < 0 || (got < frames * width && sf_error(file) != SF_ERR_NO_ERROR))
    throw std::runtime_error(error_text(file));
  const std::int64_t read = got / width;
  block.resize(static_cast<std::size_t>(read * width));
  count_read(read, info_.sample_rate_hz);
  return read;
}

void SoundReader::rewind() { seek(0); }

void SoundReader::seek(std::int64_t frame) {
  if (sf_seek(as_sndfile(file_), frame, SEEK_SET) < 0)
    throw std::runtime_error(error_text(as_sndfile(file_)));
}

int wav_format_for(const SoundInfo& source) {
  int major = SF_FORMAT_WAV;
  if (source.major() == SF_FORMAT_WAVEX || source.channels > 2) major = SF_FORMAT_WAVEX;
  if (source.major() == SF_FORMAT_RF64) major = SF_FORMAT_RF64;
  SF_INFO info{};
  info.samplerate = source.sample_rate_hz;
  info.channels = source.channels;
  info.format = major | source.subtype();
  // libsndfile's check takes MPEG in WAV, which it then cannot write.
  const bool mpeg = source.subtype() == SF_FORMAT_MPEG_LAYER_I ||
                    source.subtype() == SF_FORMAT_MPEG_LAYER_II ||
                    source.subtype() == SF_FORMAT_MPEG_LAYER_III;
  return !mpeg && sf_format_check(&info) ? info.format : major | SF_FORMAT_FLOAT;
}

namespace {

// A RIFF chunk's size field: four bytes, little-endian.
std::uint32_t riff_u32(const char* bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

}  // namespace

std::optional<std::string> cut_short_audio(const std::string& path) {
  std::ifstream file(path_from_utf8(path), std::ios::binary);
  if (!file) return std::nullopt;  // the reader says why it cannot open the file
  file.seekg(0, std::ios::end);
  const auto length = static_cast<std::uint64_t>(file.tellg());
  file.seekg(0);
  char head[12];
  if (!file.read(head, sizeof head) || std::string_view(head, 4) != "RIFF" ||
      std::string_view(head + 8, 4) != "WAVE")
    return std::nullopt;
  std::uint64_t offset = 12;
  char chunk[8];
  while (offset + 8 <= length) {
    file.seekg(static_cast<std::streamoff>(offset));
    if (!file.read(chunk, sizeof chunk)) return std::nullopt;
    const std::uint64_t size = riff_u32(chunk + 4);
    if (std::string_view(chunk, 4) == "data") {
      const std::uint64_t present = length - offset - 8;
      if (size == 0 || size == 0xFFFFFFFFu || size <= present) return std::nullopt;
      return fmt::format("The file is cut short: its data chunk should hold {} bytes, {} are there",
                         size, present);
    }
    offset += 8 + size + (size % 2);
  }
  return std::nullopt;
}

SoundInfo read_sound_info(const std::string& path) { return SoundReader(path).info(); }

GrowingSoundFile::GrowingSoundFile(std::string path, const SoundInfo& info)
    : path_(std::move(path)), info_(info) {
  const int subtype = info.subtype();
  const int major = info.format & SF_FORMAT_TYPEMASK;
  if ((major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX) ||
      (subtype != SF_FORMAT_PCM_16 && subtype != SF_FORMAT_PCM_24 && subtype != SF_FORMAT_FLOAT))
    throw std::logic_error("a growing file is read as 16-bit, 24-bit or float WAV only");
}

ByteSink GrowingSoundFile::sink() {
  return [this](const char* bytes, std::size_t size) { take(bytes, size); };
}

void GrowingSoundFile::take(const char* bytes, std::size_t size) {
  {
    const std::lock_guard lock(mutex_);
    handed_on_ += static_cast<std::int64_t>(size);
    if (data_offset_ < 0) {
      header_.append(bytes, std::min<std::size_t>(size, 1 << 16));
      // RIFF, size, WAVE, then chunks of id, size and an even number of bytes, up to "data".
      for (std::size_t at = 12; at + 8 <= header_.size();) {
        const std::size_t chunk = riff_u32(header_.data() + at + 4);
        if (header_.compare(at, 4, "data") == 0) {
          data_offset_ = static_cast<std::int64_t>(at + 8);
          break;
        }
        at += 8 + chunk + (chunk & 1);
      }
    }
  }
  grown_.notify_all();
}

void GrowingSoundFile::finish(bool complete) {
  {
    const std::lock_guard lock(mutex_);
    complete_ = complete;
  }
  grown_.notify_all();
}

std::int64_t GrowingSoundFile::wait_for(std::int64_t end) {
  std::unique_lock lock(mutex_);
  grown_.wait(lock, [&] { return complete_ || (data_offset_ >= 0 && handed_on_ >= data_offset_ + end); });
  if (complete_ == false) throw std::runtime_error("The file was not written to its end");
  if (data_offset_ < 0) throw std::runtime_error("The file holds no samples");
  return data_offset_;
}

GrowingSoundFile::Reader::~Reader() {
  if (handle_ != nullptr) std::fclose(handle_);
}

void GrowingSoundFile::Reader::read(std::vector<float>& block, std::int64_t first,
                                    std::int64_t frames) {
  const int channels = file_.info_.channels;
  const int frame_bytes = file_.info_.frame_bytes();
  const std::int64_t begin = first * frame_bytes;
  const std::int64_t length = frames * frame_bytes;
  const std::int64_t data_offset = file_.wait_for(begin + length);
  if (handle_ == nullptr && (handle_ = open_file(file_.path_, FileUse::read)) == nullptr)
    throw std::runtime_error(system_error_text(errno));
  bytes_.resize(static_cast<std::size_t>(length));
  // The writer hands its bytes on just before they reach the file: what is missing comes soon.
  std::size_t got = 0;
  for (int attempt = 0; got < bytes_.size(); ++attempt) {
    if (!seek_file(handle_, data_offset + begin + static_cast<std::int64_t>(got), SEEK_SET))
      throw std::runtime_error(system_error_text(errno));
    got += std::fread(bytes_.data() + got, 1, bytes_.size() - got, handle_);
    if (got == bytes_.size()) break;
    if (std::ferror(handle_)) throw std::runtime_error(system_error_text(errno));
    std::clearerr(handle_);
    bool complete = false;
    {
      const std::lock_guard lock(file_.mutex_);
      complete = file_.complete_.value_or(false);
    }
    if (complete && attempt > 0) throw std::runtime_error("The file ended before its header says");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const auto samples = static_cast<std::size_t>(frames * channels);
  block.resize(samples);
  switch (file_.info_.subtype()) {
    case SF_FORMAT_PCM_16:
      for (std::size_t i = 0; i < samples; ++i) {
        std::int16_t sample;
        std::memcpy(&sample, bytes_.data() + 2 * i, 2);
        block[i] = static_cast<float>(sample) * (1.0F / 0x8000);
      }
      break;
    case SF_FORMAT_PCM_24:
      pcm24::to_float(bytes_.data(), block.data(), samples);
      break;
    default:
      std::memcpy(block.data(), bytes_.data(), samples * sizeof(float));
      break;
  }
}

// The file under every SoundWriter, reached by libsndfile through virtual I/O. libsndfile's own
// I/O sends a few kilobytes at a time, each a system call of its own, and the file system first
// clears every new page that a write fills only in part; here the bytes go out in writes that end
// on 256 KB boundaries of the file.
// It can also hand on a copy. Until the first samples are written the header may still be
// rewritten in place, so it is mirrored in memory and handed on whole at that moment; from then
// on every byte written at the end of the file is handed on as it is written, and only the
// rewrite of the header at the close (behind that end) is not.
class WriterFile {
 public:
  WriterFile(const std::string& path, ByteSink copy) : copy_(std::move(copy)) {
    file_ = open_file(path, FileUse::write);
    if (file_ == nullptr) throw std::runtime_error(system_error_text(errno));
    std::setvbuf(file_, nullptr, _IONBF, 0);  // the batches are this class's own
  }
  // A writer dropped without its close (on a failure) still leaves what libsndfile wrote.
  ~WriterFile() {
    if (file_ == nullptr) return;
    write_out(held_.size());
    std::fclose(file_);
  }
  WriterFile(const WriterFile&) = delete;
  WriterFile& operator=(const WriterFile&) = delete;

  static SF_VIRTUAL_IO io() {
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void* self) -> sf_count_t { return static_cast<WriterFile*>(self)->length_; };
    io.seek = [](sf_count_t offset, int whence, void* self) -> sf_count_t {
      return static_cast<WriterFile*>(self)->seek(offset, whence);
    };
    io.read = [](void* into, sf_count_t count, void* self) -> sf_count_t {
      return static_cast<WriterFile*>(self)->read(into, count);
    };
    io.write = [](const void* bytes, sf_count_t count, void* self) -> sf_count_t {
      return static_cast<WriterFile*>(self)->write(bytes, count);
    };
    io.tell = [](void* self) -> sf_count_t { return static_cast<WriterFile*>(self)->position_; };
    return io;
  }

  // The samples begin where the file now stands: the header goes out as it is.
  void start_samples() {
    if (!copy_ || copying_samples_) return;
    copying_samples_ = true;
    pass_on(header_.data(), std::min<std::size_t>(header_.size(), static_cast<std::size_t>(position_)));
    copied_up_to_ = position_;
  }
  void leave_write_back_to_system() { write_back_ = false; }
  // Why the file could not be written, in libsndfile's words; empty while all is well.
  const std::string& failure_reason() const { return failure_reason_; }
  // The failure of the copy, if any; it is thrown once from the writer.
  std::exception_ptr take_failure() { return std::exchange(copy_failure_, nullptr); }
  // Writes what is held, closes the file and hands on the rest of the copy; a failure of the
  // file is left in failure_reason().
  void finish() {
    send_batch();
    const bool written = write_out(held_.size());
    if (written && write_back_) write_back_up_to(length_);
    if (std::fclose(file_) != 0 && written) fail(errno);
    file_ = nullptr;
  }

 private:
  void fail(int error) {
    if (failure_reason_.empty()) failure_reason_ = system_error_text(error);
  }

  // A seek is only noted: the file follows when bytes are written or read there.
  sf_count_t seek(sf_count_t offset, int whence) {
    const sf_count_t base = whence == SEEK_CUR ? position_ : whence == SEEK_END ? length_ : 0;
    if (base + offset < 0) return -1;
    position_ = base + offset;
    return position_;
  }
  sf_count_t read(void* into, sf_count_t count) {
    if (!write_out(held_.size()) || !place_file_at(position_)) return 0;
    const std::size_t got = std::fread(into, 1, static_cast<std::size_t>(count), file_);
    position_ += static_cast<sf_count_t>(got);
    file_at_ = position_;
    return static_cast<sf_count_t>(got);
  }
  sf_count_t write(const void* bytes, sf_count_t count) {
    if (!failure_reason_.empty()) return 0;
    const auto* data = static_cast<const char*>(bytes);
    const auto size = static_cast<std::size_t>(count);
    if (held_at_ + static_cast<sf_count_t>(held_.size()) != position_) {
      if (!write_out(held_.size())) return 0;
      held_at_ = position_;
    }
    held_.insert(held_.end(), data, data + size);
    if (copy_) copy(data, size);
    position_ += count;
    length_ = std::max(length_, position_);
    if (held_.size() >= kBatchBytes) {
      const sf_count_t end = held_at_ + static_cast<sf_count_t>(held_.size());
      const sf_count_t boundary = end - end % static_cast<sf_count_t>(kBatchBytes);
      if (!write_out(static_cast<std::size_t>(boundary - held_at_))) return 0;
    }
    return count;
  }
  void copy(const char* data, std::size_t size) {
    if (!copying_samples_) {
      const auto end = static_cast<std::size_t>(position_) + size;
      if (header_.size() < end) header_.resize(end);
      std::copy(data, data + size, header_.begin() + position_);
    } else if (position_ == copied_up_to_) {
      pass_on(data, size);
      copied_up_to_ += static_cast<sf_count_t>(size);
    }
  }
  bool place_file_at(sf_count_t offset) {
    if (file_at_ == offset) return true;
    if (!seek_file(file_, offset, SEEK_SET)) {
      fail(errno);
      return false;
    }
    file_at_ = offset;
    return true;
  }
  // Writes the first `size` held bytes.
  bool write_out(std::size_t size) {
    if (!failure_reason_.empty()) return false;
    if (size == 0) return true;
    if (!place_file_at(held_at_)) return false;
    errno = 0;
    const std::size_t wrote = std::fwrite(held_.data(), 1, size, file_);
    file_at_ = held_at_ + static_cast<sf_count_t>(wrote);
    if (wrote != size) {
      fail(errno);
      return false;
    }
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(size));
    held_at_ += static_cast<sf_count_t>(size);
    if (write_back_ && file_at_ - written_back_to_ >= kWriteBackBytes) write_back_up_to(file_at_);
    return true;
  }
  // The disk takes the file while it grows, and the sync before its rename finds little to do.
  // Only the growing end counts: the header rewritten behind it is a few bytes for that sync.
  void write_back_up_to(sf_count_t end) {
    if (end <= written_back_to_) return;
    start_write_back(file_, written_back_to_, end - written_back_to_);
    written_back_to_ = end;
  }
  // An exception must not cross libsndfile's C frames: it is kept, and thrown from the writer.
  void pass_on(const char* bytes, std::size_t size) {
    if (copy_failure_ || size == 0) return;
    batch_.insert(batch_.end(), bytes, bytes + size);
    if (batch_.size() >= kBatchBytes) send_batch();
  }
  void send_batch() {
    if (copy_failure_ || batch_.empty()) return;
    try {
      copy_(batch_.data(), batch_.size());
    } catch (...) {
      copy_failure_ = std::current_exception();
    }
    batch_.clear();
  }

  static constexpr std::size_t kBatchBytes = 1 << 18;
  static constexpr sf_count_t kWriteBackBytes = 4 << 20;

  std::FILE* file_ = nullptr;
  sf_count_t file_at_ = 0;   // where the next fwrite or fread lands
  sf_count_t written_back_to_ = 0;
  bool write_back_ = true;
  sf_count_t position_ = 0;  // where libsndfile stands
  sf_count_t length_ = 0;
  std::vector<char> held_;   // bytes not yet written, from held_at_ on
  sf_count_t held_at_ = 0;
  std::string failure_reason_;
  ByteSink copy_;
  std::vector<char> header_;
  std::vector<char> batch_;  // of the copy, not yet handed on
  bool copying_samples_ = false;
  sf_count_t copied_up_to_ = 0;
  std::exception_ptr copy_failure_;
};

SoundWriter::SoundWriter(const std::string& path, int format, int sample_rate_hz, int channels)
    : SoundWriter(path, format, sample_rate_hz, channels, ByteSink{}) {}

SoundWriter::SoundWriter(const std::string& path, int format, int sample_rate_hz, int channels,
                         ByteSink copy)
    : channels_(channels),
      frame_bytes_(SoundInfo{0, sample_rate_hz, channels, format}.frame_bytes()),
      own_24_bit_(packed_24_bit_little_endian(format)),
      path_(path) {
  SF_INFO info{};
  info.samplerate = sample_rate_hz;
  info.channels = channels;
  info.format = format;
  if (!sf_format_check(&info))
    throw std::runtime_error(fmt::format("Format not supported: {} {} {} Hz {} channel(s)",
                                         major_format_name(format & SF_FORMAT_TYPEMASK),
                                         subtype_name(format & SF_FORMAT_SUBMASK), sample_rate_hz,
                                         channels));
  if (copy) {
    const int major = format & SF_FORMAT_TYPEMASK;
    if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_RF64)
      throw std::runtime_error("Only WAV files can be copied as they are written");
  }
  out_ = std::make_unique<WriterFile>(path, std::move(copy));
  SF_VIRTUAL_IO io = WriterFile::io();
  SNDFILE* file = nullptr;
  {
    std::lock_guard lock(g_open_mutex);
    file = sf_open_virtual(&io, SFM_WRITE, &info, out_.get());
    if (file == nullptr) throw std::runtime_error(error_text(nullptr));
  }
  file_ = reinterpret_cast<sf_private_tag*>(file);
  // Float beyond full scale must saturate in integer files, not wrap to the other sign.
  sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  // libsndfile would give float files a PEAK chunk stamped with the time of writing: two
  // deliveries of one album would then never be the same bytes. Readers measure peaks themselves.
  sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
}

SoundWriter::~SoundWriter() {
  if (file_ != nullptr) sf_close(as_sndfile(file_));
}

void SoundWriter::check_written(std::int64_t written, std::int64_t frames) {
  if (std::exception_ptr failure = out_->take_failure()) std::rethrow_exception(failure);
  if (written != frames)
    throw std::runtime_error(out_->failure_reason().empty() ? error_text(as_sndfile(file_))
                                                           : out_->failure_reason());
  frames_written_ += frames;
}

void SoundWriter::write(const float* samples, std::int64_t frames) {
  if (own_24_bit_) {
    bytes_.resize(static_cast<std::size_t>(frames * frame_bytes_));
    pcm24::from_float(samples, bytes_.data(), static_cast<std::size_t>(frames * channels_));
    write_bytes(reinterpret_cast<const char*>(bytes_.data()), frames);
    return;
  }
  out_->start_samples();
  check_written(sf_writef_float(as_sndfile(file_), samples, frames), frames);
}

void SoundWriter::write(const std::int16_t* samples, std::int64_t frames) {
  out_->start_samples();
  check_written(sf_writef_short(as_sndfile(file_), samples, frames), frames);
}

void SoundWriter::write_bytes(const char* bytes, std::int64_t frames) {
  if (frame_bytes_ <= 0) throw std::logic_error("Coded samples cannot be written as frames of bytes");
  out_->start_samples();
  const sf_count_t written = sf_write_raw(as_sndfile(file_), bytes, frames * frame_bytes_);
  check_written(written < 0 ? -1 : written / frame_bytes_, frames);
}

void SoundWriter::leave_write_back_to_system() { out_->leave_write_back_to_system(); }

void SoundWriter::close() {
  if (file_ == nullptr) return;
  SNDFILE* file = as_sndfile(file_);
  file_ = nullptr;
  // A file without samples still has its header for the copy.
  out_->start_samples();
  sf_write_sync(file);
  const int error = sf_error(file);
  const std::string message = error != SF_ERR_NO_ERROR ? error_text(file) : std::string();
  const bool closed = sf_close(file) == 0;
  out_->finish();
  if (std::exception_ptr failure = out_->take_failure()) std::rethrow_exception(failure);
  if (!out_->failure_reason().empty()) throw std::runtime_error(out_->failure_reason());
  if (!closed || error != SF_ERR_NO_ERROR)
    throw std::runtime_error(message.empty() ? fmt::format("Cannot finish {}", path_) : message);
}

}  // namespace corvala
