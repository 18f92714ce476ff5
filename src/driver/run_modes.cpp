#include "driver/run_modes.h"

#include "driver/processing_log.h"
#include "driver/status_ticker.h"
#include "engine/corvala.h"
#include "engine/run_folders.h"
#include "engine/switches.h"
#include "platform/clock.h"
#include "report/report_files.h"
#include "platform/command_line.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "text/banner.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace corvala {
namespace {

// Exit statuses: every input went through every step the run attempted; a file was dropped, a
// step failed or nothing was delivered; the user broke the run off.
constexpr int kCompleteStatus = 0;
constexpr int kFailedStatus = 1;
constexpr int kInterruptedStatus = 130;

void report_interruption() { console::line("Processing interrupted by user."); }

std::size_t successes(const std::vector<SaveResult>& saved) {
  return static_cast<std::size_t>(
      std::count_if(saved.begin(), saved.end(), [](const SaveResult& r) { return r.success; }));
}

// Whether an ALAC step converted every one of `expected` files.
bool converted_all(const std::optional<std::pair<int, int>>& alac, std::size_t expected) {
  return alac && alac->second == 0 && static_cast<std::size_t>(alac->first) == expected;
}

// False when standard input is closed or at its end.
bool wait_for_enter() {
  console::line("Press Enter to exit...");
  return console::read_line().has_value();
}

void run_usage() {
  const std::string rule = stage_rule();
  console::line("");
  console::line(rule);
  console::line("How to use this program:");
  console::line(rule);
  for (const char* text : {"", "Please drag and drop WAV files or folders onto this EXE file.", "",
                           "Supported inputs:", "  - Single WAV file", "  - Multiple WAV files",
                           "  - Folder containing WAV files", "", "The program will:",
                           "  1. Trim silence from the beginning and end",
                           "  2. Unify LUFS levels while respecting True Peak limits",
                           "  3. Convert to ALAC format (Apple Lossless)",
                           "  4. Optionally convert to CD format (44.1kHz/16bit)", "",
                           "Output files will be saved in the 'output_unified' folder",
                           "located in the same directory as your input files.", ""})
    console::line(text);
  console::line(rule);
  console::line("");
  (void)wait_for_enter();
}

void run_help() {
  for (const char* text : {
           "Usage: corvala [switches] <WAV files and folders ...>",
           "",
           "Makes the WAV masters of an album ready for release: trims head and tail silence,",
           "brings every track to one loudness under a true-peak ceiling, writes the unified WAV",
           "files and ALAC .m4a files with their tags, and on request 44.1 kHz / 16-bit CD copies.",
           "Results go to output_unified/ beside the first input, with a log of the run.",
           "",
           "Loudness:",
           "  --target-lufs=X    make the album no louder than X LUFS (-70 to 0)",
           "  --ceiling=X        true-peak ceiling in dBTP (-20 to 0; default -0.5)",
           "  --preset=NAME      target and ceiling of a service: spotify, apple-music, youtube,",
           "                     tidal, amazon-music, deezer, aes-album (album balance)",
           "  --balance          one gain for the whole album, keeping the loudness differences",
           "                     between its tracks",
           "  --no-trim          copy the files whole (gapless and segued albums)",
           "",
           "Runs without questions:",
           "  --cd, --no-cd      answer the CD question in advance",
           "  --no-pause         do not wait for Enter at the end",
           "",
           "Other modes:",
           "  --alac-only [--output-dir DIR]",
           "                     convert the *_unified.wav files of DIR (default output_unified)",
           "  -h, --help         show this text",
           "  --version          show the version",
           "  --                 everything after it is a file or folder",
           "",
           "Settings file: a .yaml file beside the program (corvala.yaml first), else one in",
           "the user's settings folder ($XDG_CONFIG_HOME/corvala or ~/.config/corvala; on",
           "Windows %APPDATA%\\Corvala). The command line wins over the file.",
           "",
           "Exit status: 0 when every input went through every step, 1 when a file was dropped,",
           "a step failed, nothing was delivered or a switch was wrong, 130 when interrupted.",
       })
    console::line(text);
}

int run_alac_only(const std::string& folder) {

  console::print("ALAC-only mode detected, output dir: {}", folder);
  std::error_code error;
  if (!fs::exists(path_from_utf8(folder), error)) {
    console::print("Output directory not found: {}", folder);
    return kFailedStatus;
  }
  const std::vector<std::string> unified = list_folder(folder, "*_unified.wav");
  if (unified.empty()) {
    console::line("No unified WAV files found for ALAC conversion");
    return kFailedStatus;
  }
  console::print("Found {} unified WAV files for ALAC conversion", unified.size());
  std::vector<SaveResult> records;
  for (const std::string& path : unified) {
    SaveResult record;
    record.success = true;
    record.output_path = path;
    record.file_name = base_name(path);
    records.push_back(std::move(record));
  }
  try {
    Corvala engine(false);
    const auto alac = engine.perform_final_alac_conversion(records, folder);
    console::line("ALAC-only processing completed");
    return converted_all(alac, records.size()) ? kCompleteStatus : kFailedStatus;
  } catch (const Interrupted&) {
    report_interruption();
  } catch (const std::exception& e) {
    if (!interrupt::requested()) {
      console::print("ALAC conversion error: {}", e.what());
      return kFailedStatus;
    }
    report_interruption();
  }
  interrupt::remove_tracked_temporaries();
  return kInterruptedStatus;
}

struct ScannedInputs {
  std::vector<std::string> inputs;
  std::size_t dropped = 0;  // named inputs that could not be taken, each with its line
  std::vector<std::pair<std::string, std::string>> skipped;  // path, reason
};

void report_unreadable_input(const std::string& path, const std::string& reason, ScannedInputs& scan) {
  console::print("Warning: Skipping {}: {}", path, reason);
  ++scan.dropped;
  scan.skipped.emplace_back(path, reason);
}

// The WAV files named on the command line, folders listed without their subfolders. A name that
// leads nowhere (nothing there, a dangling link, a link loop) is an input the run drops.
ScannedInputs scan_arguments(const std::vector<std::string>& args) {
  ScannedInputs scan;
  for (const std::string& arg : args) {
    const fs::path path = path_from_utf8(arg);
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error || !fs::exists(status)) {
      if (!error) error = std::make_error_code(std::errc::no_such_file_or_directory);
      report_unreadable_input(arg, error.message(), scan);
    } else if (fs::is_directory(status)) {
      std::vector<UnreadableEntry> unreadable;
      const std::vector<std::string> found = list_folder(arg, "*.wav", &unreadable);
      if (found.empty()) {
        console::print("Folder dropped but no WAV files found: {}", arg);
      } else {
        console::print("Folder dropped: {}", arg);
        console::print("  Found {} WAV file(s) in folder (subfolders excluded)", found.size());
        scan.inputs.insert(scan.inputs.end(), found.begin(), found.end());
      }
      for (const UnreadableEntry& entry : unreadable)
        report_unreadable_input(entry.path, entry.reason, scan);
    } else if (!fs::is_regular_file(status)) {
      report_unreadable_input(arg, "not a file or a folder", scan);
    } else if (wildcard_match("*.wav", base_name(arg))) {
      scan.inputs.push_back(arg);
    } else {
      report_unreadable_input(arg, "not a WAV file (its name does not end in .wav)", scan);
    }
  }
  return scan;
}

// STEP1 to OPTION. True when every input went through every step the run attempted. Failures that
// escape a stage are reported here; an interruption only as what it is.
bool run_stages(const std::vector<std::string>& inputs, const SettingSwitches& switches,
                const std::shared_ptr<RunReport>& report) {
  try {
    Corvala engine(true, switches);
    engine.report = report;
    report->analyze_only = engine.settings.analyze_only;
    report->ceiling_db = engine.settings.target_tp_db;
    const auto saved = engine.unify_lufs(inputs);
    if (engine.settings.analyze_only) {
      const auto analysed = std::count_if(report->files.begin(), report->files.end(),
                                          [](const FileReport& f) { return f.status == "analysed"; });
      return static_cast<std::size_t>(analysed) + engine._duplicate_inputs == inputs.size();
    }
    // The stages return records, not verdicts: an input that a stage dropped (skipped, failed to
    // trim, to measure or to save) has no successful record at the end.
    const std::size_t saved_count = saved ? successes(*saved) : 0;
    if (saved_count == 0) return false;
    const std::string output_dir = output_folder_for(inputs.front());
    const auto alac = engine.perform_final_alac_conversion(*saved, output_dir);
    const CdStepTally cd = engine.convert_to_cd_format(*saved, output_dir);
    console::flush();
    return saved_count + engine._duplicate_inputs == inputs.size() &&
           engine._files_off_target == 0 &&
           converted_all(alac, saved_count) && cd.failed == 0;
  } catch (const Interrupted&) {
    report_interruption();
  } catch (const std::exception& e) {
    if (interrupt::requested())
      report_interruption();
    else
      console::print("Direct execution error: {}", e.what());
  }
  return false;
}

int run_normal(const std::vector<std::string>& args, const SettingSwitches& switches) {
  std::ostringstream captured;
  TeeOutput tee(std::cout, captured);
  console::install(&tee);

  const ScannedInputs scan = scan_arguments(args);
  const std::vector<std::string>& inputs = scan.inputs;
  console::print("Total WAV files to process: {}", inputs.size());
  std::string output_dir;
  bool complete = false;
  if (inputs.empty()) {
    console::line("No WAV files to process");
  } else {
    output_dir = output_folder_for(inputs.front());
    auto report = std::make_shared<RunReport>();
    report->version = CORVALA_VERSION;
    report->started_at = local_time_iso8601();
    for (const auto& [path, reason] : scan.skipped) {
      FileReport& file = report->input(path);
      file.status = "skipped";
      file.error = reason;
    }
    {
      const StatusTicker ticker;
      complete = run_stages(inputs, switches, report) && scan.dropped == 0;
    }
    report->ended_at = local_time_iso8601();
    // Stopped before the output folder was made (broken off, no usable FFmpeg, a folder it may
    // not write in), the run has no place for a log, and its own line already said why.
    std::error_code error;
    if (fs::is_directory(path_from_utf8(output_dir), error)) {
      // The log and the report carry one stamp, so that they are found together.
      const std::tm stamp = local_time_now();
      complete = save_report_files(*report, output_dir, stamp) && complete;
      complete = save_processing_log(captured.str(), output_dir, stamp) && complete;
    }
  }
  const bool interrupted_before_pause = interrupt::requested();

  console::install(nullptr);
  captured.str({});
  console::line("");
  // A run broken off has not completed; its one line already said so. A run that dropped a file
  // or failed a step says so instead of claiming completion.
  if (!interrupted_before_pause) {
    console::line(complete ? "All processing completed"
                           : "Processing ended with failures: see the lines above");
    console::line("");
  }
  if (!switches.no_pause && !wait_for_enter()) {
    if (interrupt::requested()) {
      // The break key at the pause: nothing is wrong with standard input.
      if (!interrupted_before_pause) report_interruption();
    } else if (!output_dir.empty()) {
      save_exit_error(output_dir, "EOF when reading a line",
                      "  at the exit pause: standard input is closed or at its end");
    }
  }
  if (interrupt::requested()) {
    interrupt::remove_tracked_temporaries();
    return kInterruptedStatus;
  }
  return complete ? kCompleteStatus : kFailedStatus;
}

}  // namespace

int run_program(int argc, char** argv) {
  interrupt::install();
  const std::vector<std::string> args = command_line_arguments(argc, argv);
  CommandLine command_line;
  try {
    command_line = parse_command_line(args);
  } catch (const CommandLineError& e) {
    console::line(e.what());
    return kFailedStatus;
  }
  if (command_line.help) {
    run_help();
    return kCompleteStatus;
  }
  if (command_line.version) {
    console::line("corvala " CORVALA_VERSION);
    return kCompleteStatus;
  }
  console::line("Corvala v1.6 (32bit/96kHz Support) - Starting...");
  if (command_line.alac_only) return run_alac_only(command_line.output_dir.value_or("output_unified"));
  if (args.empty()) {
    run_usage();
    return kCompleteStatus;
  }
  return run_normal(command_line.inputs, command_line.switches);
}

}  // namespace corvala
