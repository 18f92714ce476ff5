// What a run leaves behind when things go wrong: links planted at output names, names at the
// length limit, failing or hanging encoders, the break key at every stage; and the exit status
// that tells a script whether the run delivered.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <fmt/format.h>
#include <taglib/fileref.h>
#include <taglib/id3v2tag.h>
#include <taglib/tag.h>
#include <taglib/wavfile.h>

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <optional>
#include <set>
#include <system_error>

#include "platform/folder_lock.h"
#include "platform/process.h"
#include "platform/sound_file.h"
#include "support/fixtures.h"

namespace corvala {
namespace {

using testing::RunOptions;
using testing::ScratchFolder;

const std::vector<testing::Section> kTrack{{0.5, 0.0}, {2.0, 0.3, 440}, {0.5, 0.0}};

void write_track(const std::string& path, const std::string& album = "") {
  testing::write_wav(path, 48000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24, kTrack);
  if (album.empty()) return;
  TagLib::RIFF::WAV::File file(path_from_utf8(path).c_str());
  file.ID3v2Tag()->setAlbum(TagLib::String(album, TagLib::String::UTF8));
  ASSERT_TRUE(file.save());
}

// Every file under `folder`, folders walked, links not followed.
std::set<std::string> tree_of(const fs::path& folder) {
  std::set<std::string> names;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it)
    names.insert(utf8_of(fs::relative(it->path(), folder)));
  return names;
}

std::map<std::string, std::string> inputs_of(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_regular_file() && entry.path().extension() == ".wav")
      files[utf8_of(entry.path())] = testing::read_file_bytes(utf8_of(entry.path()));
  return files;
}

// Steps for a fake ffmpeg that hands every call to the real one, except the calls that carry
// `marker` among their arguments, which run `steps` (each "STEP", one per line) instead.
// Fails every scan that also encodes the file it measures, so that STEP3 encodes from the file
// and the faults of that encode show.
constexpr const char* kNoEncodeAlongsideScans = "on-arg pipe:0 on-arg ipod exit 1\n";

std::string ffmpeg_failing_on(const std::string& marker, const std::vector<std::string>& steps) {
  std::string text;
  for (const std::string& step : steps) text += "on-arg " + marker + " " + step + "\n";
  return text + "run-real";
}

bool has_line(const std::vector<std::string>& lines, const std::string& start) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.rfind(start, 0) == 0; });
}

// No file under a final name is broken: every WAV reads to the length its header states, every
// .m4a opens in ffprobe, and no temporary of the program is left anywhere.
void expect_nothing_broken(const fs::path& folder) {
  if (!fs::exists(folder)) return;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string path = utf8_of(entry.path());
    const std::string name = utf8_of(entry.path().filename());
    EXPECT_EQ(name.rfind(".corvala_", 0), std::string::npos) << path;
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    if (entry.path().extension() == ".wav") {
      const std::vector<float> samples = testing::read_samples(path);
      const SoundInfo info = read_sound_info(path);
      EXPECT_GT(info.frames, 0) << path;
      EXPECT_EQ(samples.size(), static_cast<std::size_t>(info.frames * info.channels)) << path;
      // The header's size agrees with the file: a cut-off file shows here.
      const std::string bytes = testing::read_file_bytes(path);
      const auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
      };
      EXPECT_EQ(u32(4) + 8, bytes.size()) << path;
    } else if (entry.path().extension() == ".m4a") {
      const ProcessOutput probe =
          run_process({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", path}, 60);
      EXPECT_EQ(probe.exit_code, 0) << path << probe.err;
      EXPECT_NE(probe.out.find("alac"), std::string::npos) << path;
    }
  }
}

TEST(SafeOutputs, LinksAtOutputNamesLongNamesAndFoldersNamedLikeWavFiles) {
  ScratchFolder work, temp, elsewhere;
  const fs::path album = work.path() / "album";
  fs::create_directories(album / "output_unified");
  std::string long_title;  // 80 three-byte characters: the unified name is 252 bytes
  for (int i = 0; i < 80; ++i) long_title += "夜";
  std::string long_album;  // 900 bytes: no folder can have that name
  for (int i = 0; i < 300; ++i) long_album += "歌";
  write_track(utf8_of(album / "x.wav"), long_album);
  write_track(utf8_of(album / path_from_utf8(long_title + ".wav")), long_album);
  fs::create_directory(album / "folder.wav");
  // A link where the unified file goes, pointing at the master; the user's own `trimmed` link.
  // Windows lets only administrators and developer mode make links: there the rest still runs.
  std::error_code no_links;
  fs::create_symlink(album / "x.wav", album / "output_unified" / "x_unified.wav", no_links);
  const bool links = !no_links;
  if (links) {
    testing::write_file_bytes(elsewhere.file("keep.txt"), "mine");
    fs::create_directory_symlink(elsewhere.path(), album / "trimmed");
  }
  const auto before = inputs_of(album);

  const auto run = testing::run_corvala(
      {utf8_of(album)},
      RunOptions().set(&RunOptions::input, "n\n\n").set(&RunOptions::temp_dir, utf8_of(temp.path())));
  const auto lines = run.lines();
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_TRUE(has_line(lines, "  Found 2 WAV file(s) in folder")) << run.out;
  EXPECT_EQ(inputs_of(album), before);  // the master is untouched
  const fs::path out = album / "output_unified";
  EXPECT_TRUE(fs::is_regular_file(out / "x_unified.wav") && !fs::is_symlink(out / "x_unified.wav"));
  EXPECT_TRUE(fs::is_regular_file(out / path_from_utf8(long_title + "_unified.wav"))) << run.out;

  std::string folder_name;  // cut at a character boundary: 85 characters, 255 bytes
  for (int i = 0; i < 85; ++i) folder_name += "歌";
  EXPECT_TRUE(has_line(lines, "Album folder: " + folder_name)) << run.out;
  EXPECT_EQ(tree_of(out / path_from_utf8(folder_name)),
            (std::set<std::string>{"x.m4a", long_title + ".m4a"}));

  if (links) {
    EXPECT_TRUE(fs::is_symlink(album / "trimmed"));
    EXPECT_EQ(tree_of(elsewhere.path()), std::set<std::string>{"keep.txt"});
  }
  EXPECT_TRUE(fs::is_empty(temp.path()));
  expect_nothing_broken(album / "output_unified");
}

// Named inputs that lead nowhere are dropped with a line each and make the run fail; a name that
// begins with a star is a name like any other.
TEST(Inputs, ThoseThatLeadNowhereAreDroppedWithALineAndCount) {
  ScratchFolder work, temp;
  const fs::path album = work.path() / "album";
  fs::create_directories(album / "more");
  // Windows allows no star in a file name: there the track gets a plain one.
  std::string track = utf8_of(album / "*take.wav");
  testing::write_file_bytes(track, "x");
  if (!fs::exists(path_from_utf8(track))) track = utf8_of(album / "take.wav");
  write_track(track);
  write_track(utf8_of(album / "more" / "b.wav"));
  std::vector<std::string> args{track, utf8_of(album / "missing.wav")};
  std::vector<std::string> expected{
      "Warning: Skipping " + args[1] + ": " +
      std::make_error_code(std::errc::no_such_file_or_directory).message()};
  std::error_code no_links;
  fs::create_symlink("loop.wav", album / "loop.wav", no_links);
  if (!no_links) {
    fs::create_symlink(album / "gone.wav", album / "more" / "dangling.wav");
    args.push_back(utf8_of(album / "loop.wav"));
    args.push_back(utf8_of(album / "more"));
    expected.push_back("Warning: Skipping " + args[2] + ": " +
                       std::make_error_code(std::errc::too_many_symbolic_link_levels).message());
    expected.push_back("Warning: Skipping " + utf8_of(album / "more" / "dangling.wav") + ": " +
                       std::make_error_code(std::errc::no_such_file_or_directory).message());
  }
  const auto run = testing::run_corvala(
      args, RunOptions().set(&RunOptions::input, "n\n\n").set(&RunOptions::temp_dir, utf8_of(temp.path())));
  const auto lines = run.lines();
  EXPECT_EQ(run.exit_code, 1) << run.out;
  for (const std::string& line : expected)
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line << "\n" << run.out;
  const fs::path track_path = path_from_utf8(track);
  const fs::path unified = track_path.parent_path() / "output_unified" /
                           path_from_utf8(utf8_of(track_path.stem()) + "_unified.wav");
  EXPECT_TRUE(fs::is_regular_file(unified)) << run.out;
  EXPECT_TRUE(has_line(lines, "Processing ended with failures: see the lines above")) << run.out;
  expect_nothing_broken(album / "output_unified");
}

// Two runs on one album: the second says in one line that another run holds the folder and stops.
// A lock file that no live process holds (one that crashed) is no obstacle.
TEST(RunLock, ASecondRunOnOneAlbumStopsAndAStaleLockIsTakenOver) {
  ScratchFolder work, temp;
  const fs::path output = work.path() / "output_unified";
  fs::create_directories(output);
  write_track(work.file("a.wav"));
  // Every scan fails, so a run that passes the lock stops right after the analysis.
  const testing::FakeFfmpeg fake(std::string(testing::kPassesTheChecks) + "exit 1");
  const RunOptions options = RunOptions()
                                 .set(&RunOptions::input, "\n")
                                 .set(&RunOptions::temp_dir, utf8_of(temp.path()))
                                 .set(&RunOptions::path_prefix, utf8_of(fake.folder()));
  {
    const std::optional<FolderLock> held = FolderLock::take(output);
    ASSERT_TRUE(held);
    EXPECT_FALSE(FolderLock::take(output));
    const auto run = testing::run_corvala({work.file("a.wav")}, options);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(has_line(run.lines(), "Error: Another run of Corvala is working in " +
                                          utf8_of(fs::path(output).make_preferred()) +
                                          "; this run stops"))
        << run.out;
    EXPECT_FALSE(has_line(run.lines(), "Silence trimming")) << run.out;
    EXPECT_FALSE(fs::exists(work.path() / "trimmed"));
  }
  testing::write_file_bytes(utf8_of(output / FolderLock::kFileName), "99999\n");
  const auto run = testing::run_corvala({work.file("a.wav")}, options);
  EXPECT_TRUE(has_line(run.lines(), "No processable files available.")) << run.out;
  EXPECT_FALSE(fs::exists(output / FolderLock::kFileName));
  EXPECT_TRUE(FolderLock::take(output));
}

// The album folder is the program's own: an album named like the CD folder does not share it,
// and a link standing at the album folder's name is not followed.
TEST(AlbumFolder, NeitherTheCdFolderNorALinkServesAsTheAlbumFolder) {
  ScratchFolder work, temp, elsewhere;
  write_track(work.file("a.wav"), "OUTPUT_cd44");
  auto run = testing::run_corvala(
      {work.file("a.wav")},
      RunOptions().set(&RunOptions::input, "y\n\n").set(&RunOptions::temp_dir, utf8_of(temp.path())));
  EXPECT_EQ(run.exit_code, 0) << run.out;
  const fs::path output = work.path() / "output_unified";
  EXPECT_EQ(tree_of(output / "alac"), std::set<std::string>{"a.m4a"});
  // The cue sheet too takes no name from an album that may not name a folder.
  EXPECT_EQ(tree_of(output / "output_cd44"),
            (std::set<std::string>{"a_unified_cd.wav", "album.cue"}));

  ScratchFolder linked;
  write_track(linked.file("a.wav"), "Night Songs");
  fs::create_directories(linked.path() / "output_unified");
  std::error_code no_links;
  fs::create_directory_symlink(elsewhere.path(), linked.path() / "output_unified" / "Night Songs",
                               no_links);
  if (no_links) return;  // Windows without the right to make links
  run = testing::run_corvala(
      {linked.file("a.wav")},
      RunOptions().set(&RunOptions::input, "n\n\n").set(&RunOptions::temp_dir, utf8_of(temp.path())));
  EXPECT_EQ(run.exit_code, 1) << run.out;
  EXPECT_TRUE(has_line(run.lines(), "  Error creating folder Night Songs: a link stands at this "
                                    "name, and it is not followed"))
      << run.out;
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST(ExitStatus, SaysWhetherEveryInputWentThroughEveryStep) {
  // Only the run whose encodes hang gets a short time limit: a real encode on a busy machine may
  // take longer than any short limit.
  ScratchFolder program, short_limit_program;
  const fs::path exe = program.path() / path_from_utf8(testing::executable_file_name("corvala"));
  const fs::path short_limit_exe =
      short_limit_program.path() / path_from_utf8(testing::executable_file_name("corvala"));
  fs::copy_file(CORVALA_EXE, exe);
  fs::copy_file(CORVALA_EXE, short_limit_exe);
  testing::write_file_bytes(utf8_of(short_limit_program.path() / "settings.yaml"),
                            "ffmpeg:\n  alac_conversion_timeout: 2\n");
  struct Case {
    const char* name;
    std::string fake;            // empty: the real ffmpeg
    bool no_ffmpeg;              // nothing on the search path
    bool bad_second_input;       // a second input that cannot be read
    bool short_alac_limit;       // the ALAC encode's time limit is 2 s
    int status;
    const char* line;            // a line the run must print
  } cases[] = {
      {"everything delivered", "", false, false, false, 0, "Successfully converted 2 files"},
      {"one input dropped", "", false, true, false, 1, "    Error: Silence trimming failed - "},
      {"no ffmpeg", "", true, false, false, 1, "Direct execution error: FFmpeg requirement not met"},
      {"every ALAC encode fails half way",
       kNoEncodeAlongsideScans +
           ffmpeg_failing_on("ipod", {"stderr [ipod] broken\\n\\n", "write-output 5000", "exit 1"}),
       false, false, false, 1, "  Converting: a_unified.wav -> a.m4a [FAILED] - [ipod] broken"},
      {"every ALAC encode hangs",
       kNoEncodeAlongsideScans + ffmpeg_failing_on("ipod", {"write-output 5000", "sleep 3600"}),
       false, false, true, 1, "[ALAC] Failed conversions: 2 files"},
      {"the ALAC test fails", ffmpeg_failing_on("alac", {"exit 1"}), false, false, false, 1,
       "[ALAC] Warning: ALAC conversion test failed. Skipping ALAC conversion."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder work, temp, fake_folder;
    write_track(work.file("a.wav"), "Night Songs");
    write_track(work.file("b.wav"), "Night Songs");
    if (c.bad_second_input) testing::write_file_bytes(work.file("b.wav"), "RIFF....WAVE");
    RunOptions options = RunOptions()
                             .set(&RunOptions::input, "n\n\n")
                             .set(&RunOptions::temp_dir, utf8_of(temp.path()))
                             .set(&RunOptions::executable,
                                  utf8_of(c.short_alac_limit ? short_limit_exe : exe));
    std::optional<testing::FakeFfmpeg> fake;
    if (!c.fake.empty()) {
      fake.emplace(c.fake);
      options.set(&RunOptions::path_prefix, utf8_of(fake->folder()));
    }
    if (c.no_ffmpeg)
      options.set(&RunOptions::path_prefix, utf8_of(fake_folder.path()))
          .set(&RunOptions::only_prefix_on_path, true);
    const auto run = testing::run_corvala({work.file("a.wav"), work.file("b.wav")}, options);
    EXPECT_EQ(run.exit_code, c.status) << run.out;
    EXPECT_TRUE(has_line(run.lines(), c.line)) << run.out;
    EXPECT_TRUE(fs::is_empty(temp.path()));
    expect_nothing_broken(work.path() / "output_unified");
  }
}

// The audio of a file as FFmpeg decodes it: 24-bit WAV bytes, which the minimal FFmpeg of the
// Windows build can write too. Empty when FFmpeg cannot decode it.
std::string decoded_audio(const fs::path& file) {
  const ProcessOutput decoded =
      run_process({"ffmpeg", "-v", "error", "-i", utf8_of(file), "-map", "0:a", "-map_metadata",
                   "-1", "-fflags", "+bitexact", "-c:a", "pcm_s24le", "-f", "wav", "-"},
                  60);
  return decoded.exit_code == 0 ? decoded.out : std::string();
}

TEST(AlacStep, DeliversTheEncodeOfTheFfmpegThatMeasuredTheFileOrEncodesItAgain) {
  struct Case {
    const char* name;
    std::string steps;   // before the real FFmpeg runs
    int encodes_of_files;  // ALAC encodes that read a unified file
    int test_encodes;      // the encoder test, needed only where no file came with its encode
  } cases[] = {
      {"the scan encodes alongside", "", 0, 0},
      {"the scan's encode fails", kNoEncodeAlongsideScans, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder work, temp;
    write_track(work.file("a.wav"), "Night Songs");
    write_track(work.file("b.wav"), "Night Songs");
    const testing::FakeFfmpeg fake("log-args args_{call}.txt\n" + c.steps + "run-real");
    const auto run = testing::run_corvala(
        {work.file("a.wav"), work.file("b.wav")},
        RunOptions()
            .set(&RunOptions::input, "n\n\n")
            .set(&RunOptions::temp_dir, utf8_of(temp.path()))
            .set(&RunOptions::path_prefix, utf8_of(fake.folder())));
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_TRUE(has_line(run.lines(), "Testing conversion capability... OK")) << run.out;
    const fs::path out = work.path() / "output_unified";
    for (const char* name : {"a", "b"}) {
      const fs::path m4a = out / "Night Songs" / (std::string(name) + ".m4a");
      const std::string audio = decoded_audio(out / (std::string(name) + "_unified.wav"));
      EXPECT_FALSE(audio.empty()) << name;
      EXPECT_TRUE(decoded_audio(m4a) == audio) << name;  // not printed: megabytes
      TagLib::FileRef tagged(m4a.c_str());
      ASSERT_FALSE(tagged.isNull()) << name;
      EXPECT_EQ(tagged.tag()->album().to8Bit(true), "Night Songs") << name;
    }
    int encodes_of_files = 0, test_encodes = 0;
    for (int call = 1; call <= fake.calls(); ++call) {
      const std::string args = testing::read_file_bytes(fake.file(fmt::format("args_{}.txt", call)));
      const bool to_ipod = args.find("ipod") != std::string::npos;
      if (to_ipod && args.find("pipe:0") == std::string::npos) ++encodes_of_files;
      if (!to_ipod && args.find("alac") != std::string::npos) ++test_encodes;
    }
    EXPECT_EQ(encodes_of_files, c.encodes_of_files);
    EXPECT_EQ(test_encodes, c.test_encodes);
    EXPECT_TRUE(fs::is_empty(temp.path()));
    expect_nothing_broken(out);
  }
}

TEST(Interruption, TheBreakKeyAtAnyStageLeavesNothingHalfDoneAndOneLine) {
  using Trigger = std::function<bool(const fs::path& work, const std::string& output)>;
  const auto shows = [](const char* text) {
    return Trigger([text](const fs::path&, const std::string& output) {
      return output.find(text) != std::string::npos;
    });
  };
  struct Case {
    const char* stage;
    std::string fake;       // empty: the real ffmpeg; else a fake that presses the break key
    Trigger press_when;     // or: when the runner presses it
    const char* input;      // standard input before the break
    bool large;             // inputs large enough for STEP1 to take a while
    bool unified_kept;      // the run got as far as saving
  } cases[] = {
      // Before the output folder exists: the log has no place, which is no fault to report.
      {"FFmpeg check", ffmpeg_failing_on("-filters", {"interrupt-parent", "sleep 30"}), nullptr,
       "", false, false},
      // The first trimmed file is being written.
      {"STEP1", "",
       [](const fs::path& work, const std::string&) {
         std::error_code none;
         return !fs::is_empty(work / "trimmed", none) && !none;
       },
       "", true, false},
      {"analysis", ffmpeg_failing_on("null", {"interrupt-parent", "sleep 30"}), nullptr, "",
       false, false},
      {"ALAC",
       kNoEncodeAlongsideScans + ffmpeg_failing_on("ipod", {"interrupt-parent", "sleep 30"}),
       nullptr, "", false, true},
      {"CD question", "", shows("Convert to CD format? (y/n): "), "", false, true},
      {"exit pause", "", shows("Press Enter to exit..."), "n\n", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    if (c.press_when && !testing::break_key_available()) continue;  // see break_key_available
    ScratchFolder work, temp;
    for (const char* name : {"a.wav", "b.wav"}) {
      if (c.large)
        testing::write_wav(work.file(name), 96000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                           {{1.0, 0.0}, {60.0, 0.3, 440}, {1.0, 0.0}});
      else
        write_track(work.file(name), "Night Songs");
    }
    const auto before = inputs_of(work.path());
    RunOptions options = RunOptions()
                             .set(&RunOptions::input, c.input)
                             .set(&RunOptions::temp_dir, utf8_of(temp.path()))
                             .set(&RunOptions::timeout_seconds, 60);
    if (c.press_when)
      options.press_break_when = [&c, &work](const std::string& output) {
        return c.press_when(work.path(), output);
      };
    std::optional<testing::FakeFfmpeg> fake;
    if (!c.fake.empty()) {
      fake.emplace(c.fake);
      options.set(&RunOptions::path_prefix, utf8_of(fake->folder()));
    }
    const auto run = testing::run_corvala({work.file("a.wav"), work.file("b.wav")}, options);
    const auto lines = run.lines();
    EXPECT_EQ(run.exit_code, 130) << run.out;
    int mentions = 0;
    for (const std::string& line : lines) {
      if (line.find("nterrupted") != std::string::npos) ++mentions;
      EXPECT_EQ(line.find("Error"), std::string::npos) << line;
      EXPECT_EQ(line.find("failed"), std::string::npos) << line;
      EXPECT_EQ(line.find("[FAILED]"), std::string::npos) << line;
      EXPECT_EQ(line.find("Log save error"), std::string::npos) << line;
    }
    EXPECT_EQ(mentions, 1) << run.out;
    // Only a run that finished before the break says it completed.
    EXPECT_EQ(has_line(lines, "All processing completed"), c.stage == std::string("exit pause"))
        << run.out;
    EXPECT_EQ(inputs_of(work.path()), before);
    EXPECT_FALSE(fs::exists(work.path() / "trimmed")) << run.out;
    EXPECT_FALSE(fs::exists(work.path() / "output_unified" / "exit_error.txt"));
    EXPECT_EQ(fs::exists(work.path() / "output_unified" / "a_unified.wav"), c.unified_kept);
    EXPECT_TRUE(fs::is_empty(temp.path()));
    expect_nothing_broken(work.path() / "output_unified");
    EXPECT_EQ(tree_of(work.path()).count("trimmed"), 0u);
  }
}

}  // namespace
}  // namespace corvala
