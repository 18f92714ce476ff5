// Every invocation of the outside `ffmpeg` program. File paths are made absolute before they are
// handed over, so a name beginning with "-" or holding "word:" is never read as an option or a
// protocol.
#pragma once

#include "platform/process.h"

#include <cstdint>
#include <string>
#include <vector>

namespace corvala {

struct FfmpegCheck {
  bool ok = false;
  std::string reason;  // why not, when !ok
};

// Version probe, then filter probe looking for "ebur128".
FfmpegCheck check_ffmpeg_availability();

// Which of ebur128's frame reports a scan's text keeps: the last integrated loudness and true peak
// only, or the short-term loudness of every frame as well (the momentary loudness of every frame
// comes as numbers either way: ScanOutput).
enum class FrameReports { last, every_frame };

// What a loudness scan gives: FFmpeg's exit and text, as run_process gives them (see each scan for
// what `err` keeps), and the momentary (400 ms) loudness of every meter frame, in order, each
// printed to the thousandth (NaN where a report holds no number).
struct ScanOutput : ProcessOutput {
  std::vector<double> momentary_lufs;
};

// `-i {wav} -af ebur128=peak=true:metadata=1,ametadata=mode=print:file=-` and `-f null -`: the
// summary on standard error and, for every 100 ms frame, the meter's readings so far on standard
// output; in `err`, what both streams carried of use (FrameReports::last), decoded (invalid UTF-8
// replaced). `pad_frames` of silence follow the file's own samples into the filter
// (`apad=pad_len=...` first), as if the file ended with them.
// Throws ProcessTimeout, ProcessNotFound or std::runtime_error as run_process does.
ScanOutput run_loudness_scan(const std::string& wav_path, double timeout_seconds,
                             std::int64_t pad_frames = 0);

// The same scan of a WAV stream that `feed` writes to FFmpeg's standard input while FFmpeg reads
// it (`-f wav -i pipe:0`); a header whose sizes are empty means "to the end of the stream". Throws
// as run_process does, and the feed's own failure once FFmpeg is gone.
ScanOutput run_loudness_scan_of_stream(const InputFeed& feed, double timeout_seconds,
                                       std::int64_t pad_frames = 0);
// The same scan, and in the same FFmpeg the ALAC encode of run_alac_encode of the stream into
// `m4a_path` (the padding is the scan's alone). The stream is decoded once for both, and the
// .m4a holds exactly the audio that was measured.
ScanOutput run_loudness_scan_and_alac_of_stream(const InputFeed& feed, double timeout_seconds,
                                                std::int64_t pad_frames,
                                                const std::string& m4a_path);
// The same scan of a stream, keeping the frame reports that `reports` says.
ScanOutput run_stream_scan(const InputFeed& feed, double timeout_seconds, std::int64_t pad_frames,
                           FrameReports reports);

// `-y -v error -i {wav} -c:a alac {m4a}`, 30 s; both streams decoded with "\n" line ends.
ProcessOutput run_alac_test_encode(const std::string& wav_path, const std::string& m4a_path);

// `-y -v error -i {source} -c:a alac -vn -f ipod {target}`; both streams decoded, "\n" line ends.
ProcessOutput run_alac_encode(const std::string& source_path, const std::string& target_path,
                              double timeout_seconds);
// run_alac_encode of the WAV stream that `feed` writes to FFmpeg's standard input while FFmpeg
// reads it. Throws as run_process does, and the feed's own failure once FFmpeg is gone.
ProcessOutput run_alac_encode_of_stream(const InputFeed& feed, const std::string& target_path,
                                        double timeout_seconds);

// FFmpeg's own reason for a failure: the last line of its standard error that holds more than
// white space, without the white space at its ends; empty when it wrote nothing.
std::string ffmpeg_reason(const std::string& err);

}  // namespace corvala
