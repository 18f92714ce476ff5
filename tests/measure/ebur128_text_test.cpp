/*
 * Checks how loudness and true peak are read from the text of FFmpeg's ebur128 filter. Fixed texts
 * pin the matching rules, random texts are compared with a reference parser, and a generated sine
 * goes through a real FFmpeg scan. The summary gives tenths; parse_loudness_scan refines them with
 * the thousandths of the frame metadata, so the later tests cover the metadata, the way both
 * readings are combined and the lines a scan keeps. The last test needs an FFmpeg that
 * run_loudness_scan can start.
 */
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>

#include "measure/ffmpeg.h"
#include "measure/meter.h"
#include "platform/process.h"
#include "support/ebur128_reference.h"
#include "support/fixtures.h"

namespace corvala {
namespace {

using testing::reference_parse_ebur128;

// What the meter reads from a text: both values, or the failure text.
struct Reading {
  std::optional<double> lufs;
  std::optional<double> true_peak;
  std::string error;
};

// Turns a MeterError into text so that tables can compare good and failed readings alike; other
// exceptions pass through and fail the test. A reading is never partial: when the peak is missing,
// the loudness found before it is dropped too.
Reading read(const std::string& text) {
  try {
    const LoudnessMeasurement m = parse_ebur128_output(text);
    return {m.lufs_value, m.true_peak_db, ""};
  } catch (const MeterError& error) {
    return {std::nullopt, std::nullopt, error.what()};
  }
}

// Loudness is reported first, so a text with neither value gives this message and not the one
// about the peak.
constexpr const char* kNoLufs = "Could not parse LUFS from FFmpeg output";
constexpr const char* kNoPeak = "Could not parse True Peak from FFmpeg output";

// The tail of the text FFmpeg 5 prints for a stereo file, progress lines and summary.
const std::string kSummary =
    "[Parsed_ebur128_0 @ 0x5570] t: 2.99998    TARGET:-23 LUFS    M: -18.1 S: -18.3     "
    "I: -18.2 LUFS       LRA:   1.2 LU  FTPK:  -3.4  -3.6 dBFS  TPK:  -3.1  -3.3 dBFS\n"
    "size=N/A time=00:00:03.00 bitrate=N/A speed= 140x    \n"
    "[Parsed_ebur128_0 @ 0x5570] Summary:\n"
    "\n"
    "  Integrated loudness:\n"
    "    I:         -18.2 LUFS\n"
    "    Threshold: -28.4 LUFS\n"
    "\n"
    "  Loudness range:\n"
    "    LRA:         1.2 LU\n"
    "    Threshold:   -38.3 LUFS\n"
    "    LRA low:     -18.9 LUFS\n"
    "    LRA high:    -17.7 LUFS\n"
    "\n"
    "  True peak:\n"
    "    Peak:       -3.1 dBFS\n";

// One text with the reading it must give: either both values and an empty error, or no values and
// the message.
struct TextCase {
  const char* name;
  std::string text;
  std::optional<double> lufs;
  std::optional<double> true_peak;
  std::string error;
};

// Some rules are easily broken by a change to the scanners. The last loudness counts, but within
// the last usable peak line the first match does. An infinite peak is no match, so "Peak: -2.5"
// followed by "Peak: -inf" gives -2.5. Only a line feed ends a line for the peak rule, so two
// peaks parted by a bare carriage return share one line and the first, -2.0, is taken. The
// loudness and TPK patterns may run across line ends, while a peak line may not.
TEST(Ebur128Text, ReadsTheValuesAsThePatternsDefineThem) {
  const TextCase cases[] = {
      {"summary as FFmpeg prints it", kSummary, -18.2, -3.1, ""},
      {"the last loudness wins", "I: -31.2 LUFS\nx\nI: -23.0 LUFS\nPeak: -1.0 dBFS\n", -23.0, -1.0,
       ""},
      {"-inf peak line: an earlier peak line gives the value",
       "I: -20.0 LUFS\nPeak: -2.5 dBFS\nPeak: -inf dBFS\n", -20.0, -2.5, ""},
      {"-inf peak line: falls through to True peak",
       "I: -20.0 LUFS\nTrue peak: -1.5 dBTP\nPeak: -inf dBFS\n", -20.0, -1.5, ""},
      {"-inf everywhere: no true peak", "I: -20.0 LUFS\nPeak: -inf dBFS\nTPK: -inf dBFS\n",
       std::nullopt, std::nullopt, kNoPeak},
      {"a peak line wins over a later True peak",
       "I: -20.0 LUFS\nTrue peak: -9.0 dBTP\n  Peak: -3.0 dBFS\nTrue peak: -1.0 dBTP\n", -20.0,
       -3.0, ""},
      {"first match within the last peak line", "I: -9 LUFS\nPeak: -5.0 dBFS Peak: -4.0 dBFS\n",
       -9.0, -5.0, ""},
      {"Peak: and dBFS on separate lines do not match", "I: -9 LUFS\nPeak:\n-3.0 dBFS\n",
       std::nullopt, std::nullopt, kNoPeak},
      {"TPK: spans lines", "I: -9 LUFS\nTPK:\n  -1.0 dBFS\n", -9.0, -1.0, ""},
      {"the last TPK wins", "I: -9 LUFS\nTPK: -7.0 dBFS\nTPK: -6.0 dBFS\n", -9.0, -6.0, ""},
      {"loudness spans lines", "I:\n  -20.5\n  LUFS\nPeak: -1 dBFS", -20.5, -1.0, ""},
      {"number before dBFS and peak", "I: -9 LUFS\n-1.0 dBFS x peak\n-2.0 dBFS (Peak) y\n", -9.0,
       -2.0, ""},
      {"dBFS and peak on separate lines", "I: -9 LUFS\n-4.5 dBFS\npeak\n", std::nullopt,
       std::nullopt, kNoPeak},
      {"'.' takes a carriage return", "I: -9 LUFS\n-4.5 dBFS\rpeak\n", -9.0, -4.5, ""},
      {"CRLF line ends", "I: -14.0 LUFS\r\n    Peak: -0.8 dBFS\r\n", -14.0, -0.8, ""},
      {"CR alone does not end a line", "I: -14.0 LUFS\rPeak: -2.0 dBFS\rPeak: -1.0 dBFS\r", -14.0,
       -2.0, ""},
      {"a true peak but no loudness", "True peak: -1.0 dBTP\nPeak: -1.0 dBFS\n", std::nullopt,
       std::nullopt, kNoLufs},
      {"empty text", "", std::nullopt, std::nullopt, kNoLufs},
      {"loudness but no peak", "I: -23.0 LUFS\n", std::nullopt, std::nullopt, kNoPeak},
      {"'-3.' and '+1' are numbers", "I: -3. LUFS\nPeak: +1 dBFS\n", -3.0, 1.0, ""},
      {"-inf and nan are not", "I: -inf LUFS\nI: nan LUFS\n", std::nullopt, std::nullopt, kNoLufs},
      {"case matters", "i: -9 LUFS\nI: -9 lufs\n", std::nullopt, std::nullopt, kNoLufs},
      {"Unicode white space", "I:\u00a0-12.0\u3000LUFS\nPeak:\u2003-0.5 dBFS", -12.0, -0.5, ""},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Reading reading = read(c.text);
    // Exact equality is intended: both sides are the same decimal turned into a double. Comparing
    // optionals also covers the cases where both are empty.
    EXPECT_EQ(reading.lufs, c.lufs);
    EXPECT_EQ(reading.true_peak, c.true_peak);
    EXPECT_EQ(reading.error, c.error);
  }
}

// Random texts built from the pieces the patterns care about; the scanners must agree with the
// literal regular expressions on every one of them.
TEST(Ebur128Text, AgreesWithTheRegularExpressionsOnRandomTexts) {
  // Whole matches are mixed with fragments such as "P" and "eak" and with near-numbers such as
  // "-inf" and "1.2.3", so that random joins produce both hits and near misses.
  const std::string pieces[] = {"I:",
                                "Peak:",
                                "True peak:",
                                "TPK:",
                                "LUFS",
                                "dBFS",
                                "dBTP",
                                "peak",
                                "Peak",
                                "-",
                                "+",
                                ".",
                                "1",
                                "23",
                                "0.5",
                                " ",
                                "  ",
                                "\n",
                                "\r",
                                "\t",
                                "inf",
                                "x",
                                "P",
                                "eak",
                                "dB",
                                "I: -12.5 LUFS",
                                "Peak: -1. dBFS",
                                " -3.25 dBFS peak",
                                "True peak: +0.2 dBTP",
                                "TPK: 4",
                                " dBFS",
                                "-inf",
                                "I:\n-7 ",
                                "1.2.3"};
  // The fixed seed makes a failure repeatable with the same standard library. The distributions
  // are not specified bit for bit, so another library may build other texts from it.
  std::mt19937 generator(20240611);
  // Both ends of this distribution are included, hence the minus one.
  std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(1, 30);
  int with_values = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string text;
    for (int n = length(generator); n > 0; --n) text += pieces[piece(generator)];
    const auto expected = reference_parse_ebur128(text);
    const Reading reading = read(text);
    SCOPED_TRACE(::testing::Message() << "text: \"" << text << "\"");
    // The reference reports the two values separately, while read() gives both or neither, so
    // values are expected only when the reference found both.
    ASSERT_EQ(reading.lufs.has_value(),
              expected.lufs.has_value() && expected.true_peak.has_value());
    // Follows the parser's order: missing loudness is reported even when the peak is missing as
    // well.
    if (!expected.lufs) {
      ASSERT_EQ(reading.error, kNoLufs);
    } else if (!expected.true_peak) {
      ASSERT_EQ(reading.error, kNoPeak);
    } else {
      ASSERT_EQ(*reading.lufs, *expected.lufs);
      ASSERT_EQ(*reading.true_peak, *expected.true_peak);
      ++with_values;
    }
  }
  EXPECT_GT(with_values, 1000);  // the generator reaches texts that hold both values
}

// Frame metadata as `ametadata=print` shows it: each frame's running values, the last frame last.
const std::string kFrames =
    "[Parsed_ametadata_1 @ 0x55a1] frame:28   pts:134400  pts_time:2.8\n"
    "[Parsed_ametadata_1 @ 0x55a1] lavfi.r128.I=-18.301\n"
    "[Parsed_ametadata_2 @ 0x55a2] frame:28   pts:134400  pts_time:2.8\n"
    "[Parsed_ametadata_2 @ 0x55a2] lavfi.r128.true_peak=0.690\n"
    "[Parsed_ametadata_1 @ 0x55a1] frame:29   pts:139200  pts_time:2.9\n"
    "[Parsed_ametadata_1 @ 0x55a1] lavfi.r128.I=-18.234\n"
    "[Parsed_ametadata_2 @ 0x55a2] frame:29   pts:139200  pts_time:2.9\n"
    "[Parsed_ametadata_2 @ 0x55a2] lavfi.r128.true_peak=0.700\n";

// The last frame normally supplies both values. When it was padded, the loudness comes from the
// frame before, -18.301 instead of -18.234, while the peak is still the last one. Metadata alone
// is not enough: without a summary the reading fails as if it held no loudness.
TEST(Ebur128Text, MetadataGivesTheValuesToTheThousandth) {
  const double kSevenTenthsDb = 20.0 * std::log10(0.7);  // -3.098, within the summary's -3.1
  const struct {
    const char* name;
    std::string text;
    bool padded;
    std::optional<double> lufs;
    std::optional<double> true_peak;
    std::string error;
  } cases[] = {
      {"the last frame refines the summary", kFrames + kSummary, false, -18.234, kSevenTenthsDb,
       ""},
      {"a padded last frame: the loudness of the frame before", kFrames + kSummary, true, -18.301,
       kSevenTenthsDb, ""},
      {"no metadata: the summary alone", kSummary, false, -18.2, -3.1, ""},
      {"metadata but no summary", kFrames, false, std::nullopt, std::nullopt, kNoLufs},
      {"CRLF and spaces after the value",
       "lavfi.r128.I=-18.250 \r\nlavfi.r128.true_peak=0.700\t\r\n" + kSummary, false, -18.25,
       kSevenTenthsDb, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<double> lufs, true_peak;
    std::string error;
    try {
      const LoudnessMeasurement m = parse_loudness_scan(c.text, c.padded);
      lufs = m.lufs_value;
      true_peak = m.true_peak_db;
    } catch (const MeterError& e) {
      error = e.what();
    }
    EXPECT_EQ(lufs.has_value(), c.lufs.has_value());
    // The optionals are read only when both sides have a value; a mismatch has already been
    // reported by the line above.
    if (lufs && c.lufs) {
      EXPECT_NEAR(*lufs, *c.lufs, 1e-9);
      // The expected peak is a logarithm and not a printed decimal, so a small tolerance is
      // allowed.
      EXPECT_NEAR(*true_peak, *c.true_peak, 1e-6);
    }
    EXPECT_EQ(error, c.error);
  }
}

// A value that is present but unreadable becomes NaN instead of counting as absent, which keeps it
// apart from a text without metadata. NaN never equals itself, so these checks use isnan.
TEST(Ebur128Text, MetadataThatIsNoNumberReadsAsSuch) {
  // Wraps the value in one metadata line. The optional is dereferenced unchecked, so the reader
  // has to return something even for an empty value.
  const auto lufs_of = [](const std::string& value) {
    return *read_r128_metadata("lavfi.r128.I=" + value + "\n").lufs;
  };
  EXPECT_TRUE(std::isnan(lufs_of("nan")));
  EXPECT_TRUE(std::isnan(lufs_of("-18.2x")));
  EXPECT_TRUE(std::isnan(lufs_of("")));
  EXPECT_EQ(lufs_of("inf"), HUGE_VAL);
  // A one followed by 400 zeros is beyond the range of a double and reads as infinity with its
  // sign kept; 1e-999 is too small and reads as zero.
  EXPECT_EQ(lufs_of("1" + std::string(400, '0') + ".000"), HUGE_VAL);
  EXPECT_EQ(lufs_of("-1" + std::string(400, '0')), -HUGE_VAL);
  EXPECT_EQ(lufs_of("1e-999"), 0.0);
  // A summary has none of the metadata keys, so all three fields stay empty.
  const R128Metadata none = read_r128_metadata(kSummary);
  EXPECT_FALSE(none.lufs || none.lufs_before_last || none.true_peak_linear);
}

TEST(Ebur128Text, TruePeakIsWhatBothReadingsAllow) {
  const struct {
    const char* name;
    double summary_db;
    double linear;
    double expected_db;
  } cases[] = {
      // Near full scale the thousandth is finer: the summary changes nothing.
      {"loud", -0.5, 0.944, 20.0 * std::log10(0.944)},
      // At 0.044 a thousandth is 0.2 dB wide; the summary's tenth narrows it to -27.15..-27.05.
      {"quiet", -27.1, 0.044, -27.100},
      // Readings that cannot both be true: the highest either allows.
      {"disagreeing", -1.0, 0.5, -0.95},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(finer_true_peak_db(c.summary_db, c.linear), c.expected_db, 1e-3);
  }
  // Zero has no finite level in decibels, and the result must stay minus infinity without turning
  // into NaN.
  EXPECT_EQ(finer_true_peak_db(-HUGE_VAL, 0.0), -HUGE_VAL);  // silence
}

TEST(Ebur128Text, ReadsRealFfmpegOutput) {
  // A mono 1 kHz sine at half scale: RMS -9.03 dBFS; K-weighting adds +0.69 dB at 1 kHz, which the
  // -0.691 of the loudness formula takes back, so -9.0 LUFS; the true peak is -6.02 dBTP.
  testing::ScratchFolder folder;
  const std::string wav = folder.file("sine.wav");
  // Three seconds of sound also fix the number of frames: 30 of them, each a tenth of a second
  // long.
  testing::write_wav(wav, 48000, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT, {{3.0, 0.5, 1000.0}});
  const ProcessOutput scan = run_loudness_scan(wav, 30);
  // Nothing below means anything if the scan failed, so the test ends here in that case.
  ASSERT_EQ(scan.exit_code, 0);
  // The frames carry running values, of which only the last two frames' may count: the text keeps
  // those (30 frames were printed) and none of the frame lines, so an hour's scan stays small.
  const auto count = [&](std::string_view key) {
    // Counts how often the key occurs in the scan's text, moving on one character after each find.
    std::size_t n = 0;
    for (std::size_t at = scan.err.find(key); at != std::string::npos; at = scan.err.find(key, at + 1)) ++n;
    return n;
  };
  // Two loudness lines are kept because a padded last frame needs the one before it; for the peak
  // the last line is enough.
  EXPECT_EQ(count("lavfi.r128.I="), 2u);
  EXPECT_EQ(count("lavfi.r128.true_peak="), 1u);
  EXPECT_EQ(count("] frame:"), 0u);

  // Reads the summary alone: the metadata lines write "I=" and not "I:", so the loudness pattern
  // passes over them.
  const LoudnessMeasurement summary = parse_ebur128_output(scan.err);
  EXPECT_NEAR(summary.lufs_value, -9.0, 0.1);
  EXPECT_NEAR(summary.true_peak_db, -6.0, 0.1);
  const auto reference = reference_parse_ebur128(scan.err);
  // Compares the scanners with the reference on genuine FFmpeg text as well, again exactly.
  EXPECT_EQ(reference.lufs, summary.lufs_value);
  EXPECT_EQ(reference.true_peak, summary.true_peak_db);

  const LoudnessMeasurement m = parse_loudness_scan(scan.err);
  // Half of a tenth is the most that rounding in the summary can move the value.
  EXPECT_NEAR(m.lufs_value, summary.lufs_value, 0.05);
  EXPECT_NE(m.lufs_value, summary.lufs_value);  // -9.01: the thousandths are read
  // The tolerance is tight on purpose: the level is about -6.0206 dB, so the summary's rounded
  // -6.0 would miss by 0.02 and fail.
  EXPECT_NEAR(m.true_peak_db, 20.0 * std::log10(0.5), 0.005);
}

}  // namespace
}  // namespace corvala
