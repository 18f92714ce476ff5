/*
 * Streams interleaved float audio to disk as 16-bit PCM behind a 44-byte header. The constructor
 * validates the format and writes a header that describes no data, write() converts block by block
 * and counts the bytes in data_bytes_, and close() seeks back to patch both size fields from that
 * count. No destructor calls close(), so a file abandoned earlier still declares itself empty.
 */
#include "trim/pcm16_wav_writer.h"

#include "platform/files.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace corvala {
namespace {

constexpr std::uint64_t kHeaderBytes = 44;
// The RIFF size field counts everything after itself: 36 header bytes and the data.
constexpr std::uint64_t kMaxDataBytes = std::numeric_limits<std::uint32_t>::max() - 36;

// Shifts give little-endian bytes on any host. Bits above the low 16 are dropped, so callers check
// the range first.
void put_u16(char* at, std::uint32_t value) {
  at[0] = static_cast<char>(value & 0xFF);
  at[1] = static_cast<char>((value >> 8) & 0xFF);
}

void put_u32(char* at, std::uint32_t value) {
  put_u16(at, value & 0xFFFF);
  put_u16(at + 2, value >> 16);
}

}  // namespace

std::int16_t pcm16_of(float sample) {
  if (std::isnan(sample)) return 0;
  const double scaled = std::trunc(static_cast<double>(sample) * 32767.0);
  // Saturation must precede the cast, because converting an out-of-range double to an integer is
  // undefined; infinities end here too. A sample of -1.0 gives -32767, and 0.5 gives 16383.
  if (scaled >= 32767.0) return 32767;
  if (scaled <= -32768.0) return -32768;
  return static_cast<std::int16_t>(scaled);
}

Pcm16WavWriter::Pcm16WavWriter(const std::string& path, int sample_rate_hz, int channels)
    : channels_(channels) {
  const std::uint64_t block_align = 2 * static_cast<std::uint64_t>(channels);
  const std::uint64_t byte_rate = block_align * static_cast<std::uint64_t>(sample_rate_hz);
  // Runs before the file is opened, so a rejected format truncates nothing. Stereo at 48000 Hz
  // gives a block_align of 4 and a byte_rate of 192000.
  if (channels < 1 || sample_rate_hz < 1 || block_align > 0xFFFF || byte_rate > 0xFFFFFFFF)
    throw std::runtime_error(fmt::format("A 16-bit WAV header cannot hold {} channel(s) at {} Hz",
                                         channels, sample_rate_hz));

  errno = 0;  // the stream reports only that it failed; errno tells why
  out_.open(path_from_utf8(path), std::ios::binary | std::ios::trunc);
  if (!out_) fail("Cannot create file");
  char header[kHeaderBytes] = {};
  std::memcpy(header, "RIFF", 4);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  std::memcpy(header + 36, "data", 4);
  put_u32(header + 4, 36);  // sizes of an empty file until close() knows better
  put_u32(header + 16, 16);
  put_u16(header + 20, 1);  // integer PCM
  put_u16(header + 22, static_cast<std::uint32_t>(channels));
  put_u32(header + 24, static_cast<std::uint32_t>(sample_rate_hz));
  put_u32(header + 28, static_cast<std::uint32_t>(byte_rate));
  put_u16(header + 32, static_cast<std::uint32_t>(block_align));
  put_u16(header + 34, 16);
  out_.write(header, sizeof header);
  if (!out_) fail("Write error");
}

void Pcm16WavWriter::write(const float* samples, std::int64_t frames) {
  const auto count = static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels_);
  // Checked before converting, so a refused block leaves both file and count unchanged.
  if (data_bytes_ + 2 * count > kMaxDataBytes)
    throw std::runtime_error("The audio data exceeds the 4 GiB limit of a WAV file");
  errno = 0;
  bytes_.resize(2 * count);
  for (std::size_t i = 0; i < count; ++i)
    put_u16(bytes_.data() + 2 * i, static_cast<std::uint16_t>(pcm16_of(samples[i])));
  out_.write(bytes_.data(), static_cast<std::streamsize>(bytes_.size()));
  if (!out_) fail("Write error");
  data_bytes_ += 2 * count;
}

void Pcm16WavWriter::close() {
  errno = 0;
  char size[4];
  // 100 stereo frames are 400 data bytes, so 436 goes here and 400 at offset 40. The limit in
  // write() keeps both within 32 bits.
  put_u32(size, static_cast<std::uint32_t>(36 + data_bytes_));
  out_.seekp(4);
  out_.write(size, sizeof size);
  put_u32(size, static_cast<std::uint32_t>(data_bytes_));
  out_.seekp(40);
  out_.write(size, sizeof size);
  // Buffered bytes may reach the disk only now, so the check must follow the flush.
  out_.flush();
  if (!out_) fail("Write error");
  out_.close();
  if (!out_) fail("Cannot close file");
}

void Pcm16WavWriter::fail(std::string_view what) {
  // Copied first, since formatting the message could change errno.
  const int error = errno;
  throw std::runtime_error(fmt::format(
      "{}: {}", what, error != 0 ? std::generic_category().message(error) : "unknown failure"));
}

}  // namespace corvala
