// The settings of a run: defaults, overlaid once by the configuration file, then by the command
// line; read-only afterwards (also from worker threads). Stages read this record and never look
// at switches themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvala {

// How the album's gains are chosen: every track to one loudness, or one gain for the whole album
// so that the differences between its tracks stay as mastered.
enum class LoudnessMode { unify, balance };

struct EngineSettings {
  double target_tp_db = -0.5;  // true-peak ceiling, dBTP
  int max_iterations = 10;
  int ambiguous_width = 1;     // columns of East Asian "ambiguous" characters
  int max_workers = 4;         // min(4, logical processors), or the configuration file's count:
                               // the base of every stage's pool

  std::int64_t MIN_VALID_FILE_SIZE = 1000;  // an .m4a of this many bytes or fewer failed
  double DEFAULT_SILENCE_THRESHOLD = -50.0;  // stored only; the trimmer always gets -50 dB
  double DEFAULT_HEAD_KEEP = 0.2;            // stored only
  double DEFAULT_TAIL_KEEP = 1.0;            // stored only

  // Present only when a configuration file was read up to their section.
  std::optional<double> tp_convergence_margin;  // stored only: the convergence margin is fixed
  std::optional<double> silence_min_duration;   // s; the trimmer falls back to 0.1
  std::optional<double> silence_frame_length;   // stored only
  std::optional<double> silence_hop_overlap;    // stored only
  std::optional<double> ffmpeg_check_timeout;   // stored only
  std::optional<double> true_peak_timeout;      // stored only
  std::optional<double> alac_timeout;           // s; the ALAC encode falls back to 120
  std::optional<double> mp3tag_startup_wait;    // stored only
  std::optional<double> mp3tag_vbs_sleep;       // stored only
  std::optional<double> mp3tag_save_wait;       // stored only

  // The choices beyond the defaults (configuration keys and command-line switches).
  std::optional<double> target_lufs;  // the album is made no louder than this
  std::optional<std::string> preset;  // the preset that set target and ceiling, for the report
  LoudnessMode mode = LoudnessMode::unify;
  bool trim_silence = true;           // false: STEP1 copies the files whole
  std::optional<bool> convert_to_cd;  // the CD question answered in advance
  bool pause_at_exit = true;          // wait for Enter before the program ends
  bool analyze_only = false;          // measure and report, deliver nothing

  bool operator==(const EngineSettings&) const = default;
};

// Characters replaced by "_" in album folder names.
inline constexpr const char* INVALID_FILENAME_CHARS = R"([<>:"/\\|?*])";

}  // namespace corvala
