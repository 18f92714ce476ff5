#include "engine/settings.h"
#include "measure/meter.h"
#include "platform/output_file.h"
#include "platform/process.h"
#include "platform/sound_file.h"
#include "support/fake_ffmpeg.h"
#include "support/fixtures.h"
#include "unify/analysis.h"
#include "unify/iteration.h"
#include "unify/saving.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>

namespace corvala::testing {
namespace {

// The real measurement chain: two files of different level, format and peak-to-loudness ratio
// come out at one loudness, under the ceiling, when measured independently afterwards.
TEST(UnifyWithFfmpeg, SavedFilesMeetTargetAndCeiling) {
  ScratchFolder scratch;
  const std::string loud = scratch.file("loud_trimmed.wav");
  const std::string quiet = scratch.file("quiet_trimmed.wav");
  // Loud: a 16-bit sine close to full scale with a DC offset. Quiet: a 24-bit sine with a short
  // burst that lifts its true peak well above its loudness.
  write_wav(loud, 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {{4.0, 0.7, 440.0}});
  write_wav(quiet, 48000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24,
            {{2.0, 0.05, 1000.0}, {0.05, 0.5, 3000.0}, {2.0, 0.05, 1000.0}}, {1.0, 0.8});

  CapturedConsole console;
  const std::optional<AnalysisResult> analysis = analyze_files({loud, quiet}, 2, -0.5, 1);
  ASSERT_TRUE(analysis.has_value()) << console.text();
  OriginalFilenames originals;
  originals.insert(loud, "loud.wav");
  originals.insert(quiet, "quiet.wav");
  const std::string out_dir = scratch.file("output_unified");
  fs::create_directory(path_from_utf8(out_dir));
  EngineSettings settings;
  std::optional<ConvergedResults> converged =
      run_convergence_loop(analysis->records, analysis->target_lufs, settings, 2,
                           UnifiedDrafts(out_dir, originals));
  ASSERT_TRUE(converged.has_value()) << console.text();

  const std::vector<SaveResult> saved =
      save_final_results(converged->results, out_dir, originals, 2, &converged->drafts);
  ASSERT_EQ(saved.size(), 2u);
  double highest_peak = -100.0;
  for (const SaveResult& file : saved) {
    ASSERT_TRUE(file.success) << file.error;
    const Measured measured = measure_with_ffmpeg(file.output_path);
    EXPECT_NEAR(measured.lufs, converged->target_lufs, 0.02) << file.output_filename;
    highest_peak = std::max(highest_peak, measured.true_peak_db);
    // What passed the ceiling is what was delivered: the saved file measures as its iteration did.
    const auto result = std::find_if(
        converged->results.begin(), converged->results.end(),
        [&](const IterationResult& r) { return r.file_name == file.file_name; });
    ASSERT_NE(result, converged->results.end());
    SoundReader reader(file.output_path);
    const LoudnessMeasurement delivered = measure_sound_file(file.output_path, reader);
    EXPECT_EQ(delivered.lufs_value, result->after_lufs) << file.output_filename;
    EXPECT_EQ(delivered.true_peak_db, result->after_tp) << file.output_filename;
  }
  // The file that sets the target meets the ceiling; the other stays under it.
  EXPECT_LE(highest_peak, settings.target_tp_db + 0.01);
  EXPECT_GE(highest_peak, settings.target_tp_db - 0.05);
  EXPECT_EQ(read_sound_info(join_path(out_dir, "loud_unified.wav")).subtype(), SF_FORMAT_PCM_16);
  EXPECT_EQ(read_sound_info(join_path(out_dir, "quiet_unified.wav")).subtype(), SF_FORMAT_PCM_24);
}

// The audio of a file in `format` (the drafts' temporaries have no extension to tell it) as FFmpeg
// decodes it: 24-bit WAV bytes, which the minimal FFmpeg of the Windows build can write too. Empty
// when FFmpeg cannot decode it.
std::string decoded_audio(const std::string& file, const char* format) {
  const ProcessOutput decoded =
      run_process({"ffmpeg", "-v", "error", "-f", format, "-i", file, "-map", "0:a",
                   "-map_metadata", "-1", "-fflags", "+bitexact", "-c:a", "pcm_s24le", "-f", "wav",
                   "-"},
                  60);
  return decoded.exit_code == 0 ? decoded.out : std::string();
}

// A long file whose task may use two cores is written first and then measured in two stretches
// at once; it is the same file, and it measures as one scan of it does, down to the momentary
// reading of every whole meter frame that the album's loudness gates. A failed measurement leaves
// no file.
TEST(UnifyWithFfmpeg, ALongFileOnTwoCoresIsMeasuredInStretchesOfTheWrittenFile) {
  ScratchFolder scratch;
  const std::string analysed = scratch.file("long_trimmed.wav");
  write_wav(analysed, 48000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24,
            {{30.0, 0.3, 440.0}, {10.0, 0.8, 3000.0}, {30.05, 0.1, 1000.0}}, {1.0, 0.7});
  FileCharacteristics record;
  record.file_path = analysed;
  record.file_name = base_name(analysed);
  record.dc_removal.offsets = {0.0, 0.0};
  record.required_gain = -1.5;
  const std::string out_dir = scratch.file("output_unified");
  fs::create_directory(path_from_utf8(out_dir));

  // Both drafts are encoded to ALAC for the ALAC step: on one core by the FFmpeg that measures,
  // on two by one more FFmpeg that reads the bytes as they are written, beside the parts.
  UnifiedDraft on_one_core(join_path(out_dir, "one.wav"), 120.0);
  {
    const FakeFfmpeg counted("run-real");
    ASSERT_TRUE(
        std::holds_alternative<IterationResult>(process_iteration_worker(record, on_one_core, 1)));
    EXPECT_EQ(counted.calls(), 1);
  }
  UnifiedDraft on_two_cores(join_path(out_dir, "two.wav"), 120.0);
  IterationOutcome parted;
  {
    const FakeFfmpeg counted("run-real");
    parted = process_iteration_worker(record, on_two_cores, 2);
    EXPECT_EQ(counted.calls(), 3);
  }
  for (const UnifiedDraft* draft : {&on_one_core, &on_two_cores}) {
    const auto alac = draft->alac_encode_with(record.required_gain);
    ASSERT_NE(alac, nullptr);
    const std::string audio = decoded_audio(*draft->written_with(record.required_gain), "wav");
    EXPECT_FALSE(audio.empty());
    EXPECT_TRUE(decoded_audio(alac->path(), "mov") == audio);  // not printed: megabytes
  }
  ASSERT_TRUE(std::holds_alternative<IterationResult>(parted));
  const IterationResult& result = std::get<IterationResult>(parted);
  const std::string written = *on_two_cores.written_with(record.required_gain);
  EXPECT_EQ(read_samples(written), read_samples(*on_one_core.written_with(record.required_gain)));
  SoundReader reader(written);
  const LoudnessMeasurement whole = measure_sound_file(written, reader);
  EXPECT_NEAR(result.after_lufs, whole.lufs_value, 0.01);
  EXPECT_NEAR(result.after_tp, whole.true_peak_db, 0.01);
  // The last 50 ms, which the meter completes with silence, make no reading of their own.
  EXPECT_EQ(whole.momentary_lufs.size(), 700u);
  for (const UnifiedDraft* draft : {&on_one_core, &on_two_cores})
    EXPECT_EQ(draft->measured_with(record.required_gain)->loudness.momentary_lufs,
              whole.momentary_lufs);

  // An encoder beside the parts that fails, or hangs without reading, costs the file its encode,
  // never its measurement: the writer goes on without it.
  struct BrokenEncoder {
    const char* steps;
    double limit_seconds;
  };
  for (const BrokenEncoder& broken : {BrokenEncoder{"on-arg ipod exit 1\nrun-real", 120.0},
                                      BrokenEncoder{"on-arg ipod sleep 3600\nrun-real", 2.0}}) {
    SCOPED_TRACE(broken.steps);
    UnifiedDraft draft(join_path(out_dir, "broken_encoder.wav"), broken.limit_seconds);
    const FakeFfmpeg fake(broken.steps);
    const IterationOutcome outcome = process_iteration_worker(record, draft, 2);
    ASSERT_TRUE(std::holds_alternative<IterationResult>(outcome))
        << std::get<WorkerFailure>(outcome).error;
    EXPECT_NEAR(std::get<IterationResult>(outcome).after_lufs, whole.lufs_value, 0.01);
    EXPECT_EQ(draft.alac_encode_with(record.required_gain), nullptr);
  }

  UnifiedDraft failing(join_path(out_dir, "failing.wav"));
  {
    const FakeFfmpeg broken("exit 1");
    EXPECT_TRUE(std::holds_alternative<WorkerFailure>(process_iteration_worker(record, failing, 2)));
  }
  EXPECT_FALSE(failing.written_with(record.required_gain).has_value());
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(path_from_utf8(out_dir))) ++entries;
  EXPECT_EQ(entries, 4u);  // the two drafts that measured, and their encodes
}

}  // namespace
}  // namespace corvala::testing
