#include "unify/iteration.h"
#include "platform/interrupt.h"
#include "platform/sound_file.h"
#include "support/fixtures.h"
#include "unify/analysis.h"
#include "unify/saving.h"
#include "unify/scripted_ffmpeg.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace corvala::testing {
namespace {

constexpr const char* kIteration1Head[] = {
    "", "<<< Iteration 1 >>>", "",
    "Adjusting gain and re-measuring with FFmpeg ebur128... (Parallel: 1 threads)", ""};

// Two analysed files: a 16-bit stereo file with a DC offset, and a 24-bit mono file. The analysis
// figures are made up; the scripted FFmpeg decides what each measurement says.
class Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(path_from_utf8(out_dir));
    std::vector<float> a_samples;
    for (int i = 0; i < 44100; ++i) {
      const double v = 0.05 + 0.2 * std::sin(2.0 * std::numbers::pi * 440.0 * i / 44100.0);
      a_samples.push_back(static_cast<float>(v));
      a_samples.push_back(static_cast<float>(v * 0.5));
    }
    write_samples(a_path, 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, a_samples);
    write_wav(b_path, 48000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_24, {{1.0, 0.3, 1000.0}});
    records.push_back(record(a_path, -16.0, -3.0, -15.0));
    records.push_back(record(b_path, -13.0, -1.0, -12.0));
    update_characteristics_for_next_iteration(records, -13.5);
  }

  static FileCharacteristics record(const std::string& path, double lufs, double tp, double rms) {
    FileCharacteristics r;
    r.file_path = path;
    r.file_name = base_name(path);
    r.current_lufs = lufs;
    r.current_true_peak_db = tp;
    r.rms_db = rms;
    return r;
  }

  std::optional<ConvergedResults> run(int max_iterations) {
    EngineSettings settings;
    settings.max_iterations = max_iterations;
    return run_convergence_loop(records, -13.5, settings, 1, UnifiedDrafts(out_dir, {}));
  }

  // What the iterations left in the output folder.
  std::vector<std::string> output_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_from_utf8(out_dir)))
      names.push_back(utf8_of(entry.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
  }

  ScratchFolder scratch;
  std::string a_path = scratch.file("a_trimmed.wav");
  std::string b_path = scratch.file("b_trimmed.wav");
  std::string out_dir = scratch.file("output_unified");
  std::vector<FileCharacteristics> records;
};

std::vector<std::string> with_head(const char* const (&head)[5], std::vector<std::string> rest) {
  std::vector<std::string> lines(std::begin(head), std::end(head));
  lines.insert(lines.end(), rest.begin(), rest.end());
  return lines;
}

TEST_F(Loop, TruePeakExcessLowersTheTargetOfEveryFile) {
  ScriptedFfmpeg ffmpeg({"-13.5 -0.3", "-13.5 -2.0", "-13.73 -0.53", "-13.73 -2.23"});
  const auto means_of = [](const std::vector<float>& v, std::size_t channels) {
    std::vector<double> means(channels, 0.0);
    for (std::size_t i = 0; i < v.size(); ++i) means[i % channels] += v[i];
    for (double& mean : means) mean /= static_cast<double>(v.size() / channels);
    return means;
  };
  // The offsets trimming found: here each file's mean.
  records[0].dc_removal.offsets = means_of(read_samples(a_path), 2);
  records[1].dc_removal.offsets = means_of(read_samples(b_path), 1);
  CapturedConsole console;
  const std::optional<ConvergedResults> converged = run(10);
  ASSERT_TRUE(converged.has_value());

  const std::vector<std::string> expected =
      with_head(kIteration1Head,
                {"  Completed (1/2): a_trimmed.wav", "  Completed (2/2): b_trimmed.wav", "",
                 "Checking results:",
                 "  Max True Peak: -0.3 dB (Limit: -0.5 dB) [FFmpeg ebur128 unified measurement]",
                 "  -> TP over limit, adjusting target LUFS...", "  TP excess: 0.20 dB",
                 "  Adjusting target LUFS: -13.5 -> -13.7 dB", "", "<<< Iteration 2 >>>", "",
                 "Adjusting gain and re-measuring with FFmpeg ebur128... (Parallel: 1 threads)", "",
                 "  Completed (1/2): a_trimmed.wav", "  Completed (2/2): b_trimmed.wav", "",
                 "Checking results:",
                 "  Max True Peak: -0.5 dB (Limit: -0.5 dB) [FFmpeg ebur128 unified measurement]",
                 "  -> Converged in iteration 2!"});
  EXPECT_EQ(console.lines(), expected);

  // Down by the excess and to the middle of the window under the ceiling.
  EXPECT_NEAR(converged->target_lufs, -13.73, 1e-9);
  ASSERT_EQ(converged->results.size(), 2u);
  const IterationResult& a = converged->results[0];
  const IterationResult& b = converged->results[1];
  EXPECT_EQ(a.index, 0);
  EXPECT_EQ(a.file_path, a_path);
  EXPECT_NEAR(a.applied_gain, 2.27, 1e-9);
  EXPECT_NEAR(b.applied_gain, -0.73, 1e-9);
  EXPECT_DOUBLE_EQ(a.before_lufs, -16.0);
  EXPECT_DOUBLE_EQ(a.after_lufs, -13.73);
  EXPECT_DOUBLE_EQ(b.before_tp, -1.0);
  EXPECT_DOUBLE_EQ(b.after_tp, -2.23);
  EXPECT_DOUBLE_EQ(a.before_rms, -15.0);
  EXPECT_NEAR(a.after_rms, -12.73, 1e-9);
  EXPECT_EQ(a.sample_rate, 44100);
  EXPECT_EQ(b.sample_rate, 48000);
  EXPECT_NEAR(b.target_lufs, -13.73, 1e-9);

  // What FFmpeg measured: the unified file, written from the analysed file again each time, each
  // channel's DC offset removed (the one its record carries), gained; 16-bit sources as dithered
  // PCM_16, others in their own subtype.
  // Dither noise and rounding move a 16-bit sample by a step and a half at most.
  const std::vector<float> a_source = read_samples(a_path);
  const std::vector<float> b_source = read_samples(b_path);
  const struct {
    int call;
    const std::vector<float>& source;
    std::size_t channels;
    int subtype;
    double gain_db;
    double tolerance;
  } scans[] = {{1, a_source, 2, SF_FORMAT_PCM_16, 2.5, 1.5 / 32768},
               {2, b_source, 1, SF_FORMAT_PCM_24, -0.5, 1e-6},
               {3, a_source, 2, SF_FORMAT_PCM_16, 2.27, 1.5 / 32768},
               {4, b_source, 1, SF_FORMAT_PCM_24, -0.73, 1e-6}};
  for (const auto& scan : scans) {
    EXPECT_EQ(read_sound_info(ffmpeg.scanned_file(scan.call)).subtype(), scan.subtype) << scan.call;
    const std::vector<float> measured = read_samples(ffmpeg.scanned_file(scan.call));
    ASSERT_EQ(measured.size(), scan.source.size()) << scan.call;
    const std::vector<double> means = means_of(scan.source, scan.channels);
    const double gain = std::pow(10.0, scan.gain_db / 20.0);
    for (std::size_t i = 0; i < measured.size(); ++i)
      ASSERT_NEAR(measured[i], (scan.source[i] - means[i % scan.channels]) * gain, scan.tolerance)
          << scan.call << " " << i;
  }
}

// A file whose gained loudness misses the target (the gate lets more of a quiet master's fades in
// once it is gained) gets its own correction; the target stays, and a file that hit it is not
// written or measured again.
TEST_F(Loop, AFileThatMissesTheTargetGetsItsGainCorrected) {
  ScriptedFfmpeg ffmpeg({"-13.56 -0.53", "-13.5 -2.0", "-13.502 -0.52"});
  CapturedConsole console;
  const std::optional<ConvergedResults> converged = run(10);
  ASSERT_TRUE(converged.has_value()) << console.text();
  EXPECT_EQ(console.lines(),
            with_head(kIteration1Head,
                      {"  Completed (1/2): a_trimmed.wav", "  Completed (2/2): b_trimmed.wav", "",
                       "Checking results:",
                       "  Max True Peak: -0.5 dB (Limit: -0.5 dB) [FFmpeg ebur128 unified "
                       "measurement]",
                       "  -> Loudness off target by up to 0.060 LU, correcting the gains...", "",
                       "<<< Iteration 2 >>>", "",
                       "Adjusting gain and re-measuring with FFmpeg ebur128... (Parallel: 1 "
                       "threads)",
                       "", "  Completed (1/2): a_trimmed.wav", "  Completed (2/2): b_trimmed.wav",
                       "", "Checking results:",
                       "  Max True Peak: -0.5 dB (Limit: -0.5 dB) [FFmpeg ebur128 unified "
                       "measurement]",
                       "  -> Converged in iteration 2!"}));
  EXPECT_EQ(ffmpeg.calls(), 3);
  EXPECT_NEAR(converged->target_lufs, -13.5, 1e-12);
  ASSERT_EQ(converged->results.size(), 2u);
  EXPECT_NEAR(converged->results[0].applied_gain, 2.56, 1e-9);
  EXPECT_NEAR(converged->results[1].applied_gain, -0.5, 1e-9);
}

TEST_F(Loop, StopsWithoutResultsWhenTheLimitIsReached) {
  {
    ScriptedFfmpeg ffmpeg({});
    CapturedConsole console;
    EXPECT_FALSE(run(0).has_value());
    EXPECT_EQ(console.lines(), std::vector<std::string>{"Processing was not completed."});
    EXPECT_EQ(ffmpeg.calls(), 0);
  }
  ScriptedFfmpeg ffmpeg({"-13.5 -0.3", "-13.5 -2.0"});
  CapturedConsole console;
  EXPECT_FALSE(run(1).has_value());
  EXPECT_EQ(output_entries(), std::vector<std::string>{});  // the measured files went with the run
  const std::vector<std::string> lines = console.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"  TP excess: 0.20 dB",
                                      "  Adjusting target LUFS: -13.5 -> -13.7 dB",
                                      "Processing was not completed."}));
}

// A file that fails in an iteration leaves the album. The target was the lowest any file allowed;
// without it the others may rise, and must, or a file that is gone holds them down.
TEST_F(Loop, FileFailingInAnIterationLeavesTheAlbum) {
  const std::string a_error =
      "Processing failed: LUFS and True Peak calculation failed: FFmpeg execution failed";
  const struct {
    const char* name;
    std::vector<std::string> answers;
    std::vector<std::string> lines_after_check;  // from the Max True Peak line on
    double target_lufs;
    double b_gain;
  } cases[] = {
      {"the others sit under the ceiling: the target rises",
       {"fail", "-13.5 -2.0", "-12.03 -0.53"},
       {"  Max True Peak: -2.0 dB (Limit: -0.5 dB) [FFmpeg ebur128 unified measurement]",
        "  -> TP under limit, adjusting target LUFS...", "  TP excess: -1.50 dB",
        "  Adjusting target LUFS: -13.5 -> -12.0 dB", "", "<<< Iteration 2 >>>", "",
        "Adjusting gain and re-measuring with FFmpeg ebur128... (Parallel: 1 threads)", "",
        "  Completed (1/1): b_trimmed.wav", "", "Checking results:",
        "  Max True Peak: -0.5 dB (Limit: -0.5 dB) [FFmpeg ebur128 unified measurement]",
        "  -> Converged in iteration 2!"},
       -12.03,
       0.97},
      {"the others already meet the ceiling",
       {"fail", "-13.5 -0.54"},
       {"  Max True Peak: -0.5 dB (Limit: -0.5 dB) [FFmpeg ebur128 unified measurement]",
        "  -> Converged in iteration 1!"},
       -13.5,
       -0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFfmpeg ffmpeg(c.answers);
    CapturedConsole console;
    const std::optional<ConvergedResults> converged = run(10);
    ASSERT_TRUE(converged.has_value()) << console.text();
    std::vector<std::string> expected =
        with_head(kIteration1Head, {"  Error: a_trimmed.wav - " + a_error,
                                    "  Completed (2/2): b_trimmed.wav", "", "Checking results:"});
    expected.insert(expected.end(), c.lines_after_check.begin(), c.lines_after_check.end());
    EXPECT_EQ(console.lines(), expected);
    EXPECT_EQ(ffmpeg.calls(), static_cast<int>(c.answers.size()));  // a is never tried again
    EXPECT_NEAR(converged->target_lufs, c.target_lufs, 1e-9);
    ASSERT_EQ(converged->results.size(), 1u);
    EXPECT_EQ(converged->results[0].file_name, "b_trimmed.wav");
    EXPECT_NEAR(converged->results[0].applied_gain, c.b_gain, 1e-9);
    ASSERT_EQ(converged->dropped.size(), 1u);
    EXPECT_EQ(converged->dropped[0].file_name, "a_trimmed.wav");
    EXPECT_EQ(converged->dropped[0].error, a_error);
    // a's file, written before its measurement failed, left with it: only b's waits for saving.
    EXPECT_EQ(output_entries().size(), 1u);
    EXPECT_TRUE(converged->drafts.find(a_path) == nullptr);
    ASSERT_TRUE(converged->drafts.find(b_path) != nullptr);
    EXPECT_TRUE(converged->drafts.find(b_path)
                    ->written_with(converged->results[0].applied_gain)
                    .has_value());
  }
}

TEST_F(Loop, EveryFileFailingEndsTheRun) {
  ScriptedFfmpeg ffmpeg({"fail", "fail"});
  CapturedConsole console;
  EXPECT_FALSE(run(10).has_value());
  EXPECT_EQ(console.lines(),
            with_head(kIteration1Head,
                      {"  Error: a_trimmed.wav - Processing failed: LUFS and True Peak calculation "
                       "failed: FFmpeg execution failed",
                       "  Error: b_trimmed.wav - Processing failed: LUFS and True Peak calculation "
                       "failed: FFmpeg execution failed",
                       "Processing failed."}));
  EXPECT_EQ(output_entries(), std::vector<std::string>{});
}

TEST_F(Loop, MissingAnalysedFileIsAFailureWithoutPath) {
  FileCharacteristics gone = records[1];
  gone.index = 7;
  gone.file_path = scratch.file("gone_trimmed.wav");
  gone.file_name = "gone_trimmed.wav";
  UnifiedDraft draft(join_path(out_dir, "gone_unified.wav"));
  const IterationOutcome outcome = process_iteration_worker(gone, draft);
  ASSERT_TRUE(std::holds_alternative<WorkerFailure>(outcome));
  const WorkerFailure& failure = std::get<WorkerFailure>(outcome);
  EXPECT_EQ(failure.index, 7);
  EXPECT_EQ(failure.file_name, "gone_trimmed.wav");
  EXPECT_TRUE(failure.file_path.empty());
  EXPECT_TRUE(failure.error.starts_with("Processing failed: ")) << failure.error;
  EXPECT_FALSE(failure.success);
  EXPECT_EQ(output_entries(), std::vector<std::string>{});
}

// The unified file is written while the iterations run, under a temporary name in the output
// folder, and measured there; saving gives it its name and tags, and writes nothing again. The
// user gets the samples that passed the ceiling, down to the dither noise of a 16-bit file.
TEST_F(Loop, SavedFileIsTheOneMeasuredInTheLastIteration) {
  ScriptedFfmpeg ffmpeg({"-13.5 -0.3", "-13.5 -2.0", "-13.73 -0.53", "-13.73 -2.23"});
  CapturedConsole console;
  std::optional<ConvergedResults> converged = run(10);
  ASSERT_TRUE(converged.has_value());
  const std::vector<std::string> waiting = output_entries();
  ASSERT_EQ(waiting.size(), 2u);  // one file per track, not one per iteration
  for (const std::string& name : waiting) EXPECT_FALSE(name.ends_with(".wav")) << name;

  const std::vector<SaveResult> saved =
      save_final_results(converged->results, out_dir, {}, 1, &converged->drafts);
  ASSERT_EQ(saved.size(), 2u);
  const std::string a_unified = join_path(out_dir, "a_trimmed_unified.wav");
  const std::string b_unified = join_path(out_dir, "b_trimmed_unified.wav");
  EXPECT_EQ(output_entries(),
            (std::vector<std::string>{"a_trimmed_unified.wav", "b_trimmed_unified.wav"}));
  EXPECT_EQ(read_samples(a_unified), read_samples(ffmpeg.scanned_file(3)));
  EXPECT_EQ(read_samples(b_unified), read_samples(ffmpeg.scanned_file(4)));
  EXPECT_EQ(ffmpeg.calls(), 4);
}

// A gain that did not change leaves the file and its measurement as they are.
TEST_F(Loop, FileIsWrittenAgainOnlyWhenItsGainChanges) {
  ScriptedFfmpeg ffmpeg({"-13.5 -0.3", "-14.0 -0.8"});
  UnifiedDraft draft(join_path(out_dir, "a_unified.wav"));
  const IterationOutcome first = process_iteration_worker(records[0], draft);
  ASSERT_TRUE(std::holds_alternative<IterationResult>(first));
  const std::optional<std::string> written = draft.written_with(records[0].required_gain);
  ASSERT_TRUE(written.has_value());
  const std::vector<float> samples = read_samples(*written);

  const IterationOutcome again = process_iteration_worker(records[0], draft);
  ASSERT_TRUE(std::holds_alternative<IterationResult>(again));
  EXPECT_EQ(std::get<IterationResult>(again).after_tp, -0.3);
  EXPECT_EQ(ffmpeg.calls(), 1);
  EXPECT_EQ(draft.written_with(records[0].required_gain), written);
  EXPECT_EQ(read_samples(*written), samples);  // the same dither noise: not written again

  records[0].required_gain -= 0.5;
  const IterationOutcome lower = process_iteration_worker(records[0], draft);
  ASSERT_TRUE(std::holds_alternative<IterationResult>(lower));
  EXPECT_EQ(std::get<IterationResult>(lower).after_tp, -0.8);
  EXPECT_EQ(ffmpeg.calls(), 2);
  EXPECT_EQ(output_entries().size(), 1u);  // the file of the earlier gain is gone
  EXPECT_FALSE(fs::exists(path_from_utf8(*written)));
}

// The highest peak must land between 0.05 dB under the ceiling and 0.01 dB over it.
// The highest true peak has to land between 0.05 and 0.01 dB under the ceiling.
TEST(Convergence, WindowFromFiveHundredthsToOneHundredthUnderTheCeiling) {
  const struct {
    double ceiling;
    double max_tp;
    bool converged;
    const char* line;
  } cases[] = {
      {-0.5, -0.5, false,
       "  Max True Peak: -0.5 dB (Limit: -0.5 dB) [FFmpeg ebur128 unified measurement]"},
      {-0.5, -0.505, false,
       "  Max True Peak: -0.5 dB (Limit: -0.5 dB) [FFmpeg ebur128 unified measurement]"},
      {-0.5, -0.515, true,
       "  Max True Peak: -0.5 dB (Limit: -0.5 dB) [FFmpeg ebur128 unified measurement]"},
      {-0.5, -0.545, true,
       "  Max True Peak: -0.5 dB (Limit: -0.5 dB) [FFmpeg ebur128 unified measurement]"},
      {-0.5, -0.4, false,
       "  Max True Peak: -0.4 dB (Limit: -0.5 dB) [FFmpeg ebur128 unified measurement]"},
      {-1.0, -1.04, true,
       "  Max True Peak: -1.0 dB (Limit: -1.0 dB) [FFmpeg ebur128 unified measurement]"},
      {-1.0, -1.06, false,
       "  Max True Peak: -1.1 dB (Limit: -1.0 dB) [FFmpeg ebur128 unified measurement]"},
      {-1.0, -3.0, false,
       "  Max True Peak: -3.0 dB (Limit: -1.0 dB) [FFmpeg ebur128 unified measurement]"},
  };
  for (const auto& c : cases) {
    std::vector<IterationResult> results(2);
    results[0].after_tp = -6.0;
    results[1].after_tp = c.max_tp;
    CapturedConsole console;
    const auto [converged, max_tp] = check_convergence(results, c.ceiling);
    EXPECT_EQ(converged, c.converged) << c.max_tp;
    EXPECT_DOUBLE_EQ(max_tp, c.max_tp);
    std::vector<std::string> expected{"", "Checking results:", c.line};
    if (!c.converged)
      expected.push_back(c.max_tp > c.ceiling - 0.01
                             ? "  -> TP over limit, adjusting target LUFS..."
                             : "  -> TP under limit, adjusting target LUFS...");
    EXPECT_EQ(console.lines(), expected);
  }
}

// An interruption leaves the stage as Interrupted once its pool has closed, never as "Processing
// failed.", and the files in flight get no error lines of their own: the driver reports the
// interruption once. Run in a child process: the request cannot be taken back.
class Interruption : public Loop {
 protected:
  bool stages_stop() {
    ScriptedFfmpeg ffmpeg({"-13.5 -0.3", "-13.5 -2.0"});
    interrupt::request();
    CapturedConsole console;
    bool loop_interrupted = false;
    bool analysis_interrupted = false;
    try {
      run(10);
    } catch (const Interrupted&) {
      loop_interrupted = true;
    }
    try {
      analyze_files({a_path}, 1, -0.5, 1);
    } catch (const Interrupted&) {
      analysis_interrupted = true;
    }
    const std::vector<std::string> lines = console.lines();
    const auto has = [&](const std::string& line) {
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    const bool error_lines = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("Error:") != std::string::npos || line.find("failed") != std::string::npos;
    });
    return loop_interrupted && analysis_interrupted && !error_lines &&
           !has("Processing failed.") && ffmpeg.calls() == 0;
  }
};

TEST_F(Interruption, PropagatesOnceThePoolHasClosed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(stages_stop() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvala::testing
