#include "platform/console.h"
#include "platform/files.h"
#include "platform/worker_pool.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <iostream>
#include <chrono>
#include <set>
#include <sstream>
#include <future>
#include <thread>

namespace corvala {
namespace {

using testing::ScratchFolder;

TEST(WorkerPool, ResultsComeInCompletionOrderAndFailuresAreReported) {
  // The first task ends only once the other two have been taken, however the threads are scheduled.
  std::atomic<bool> others_taken{false};
  WorkerPool<int> pool(3);
  pool.submit([&] {
    while (!others_taken) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
  });
  pool.submit([]() -> int { throw std::runtime_error("broken file"); });
  pool.submit([] { return 2; });
  std::vector<std::size_t> order;
  std::string failure;
  for (int i = 0; i < 3; ++i) {
    Finished<int> done = pool.next_completed();
    order.push_back(done.task);
    if (!done.result) failure = done.failure;
    if (i == 1) others_taken = true;
  }
  EXPECT_EQ(order.back(), 0u);
  EXPECT_EQ(failure, "broken file");
}

TEST(WorkerPool, CostliestTasksStartFirstAndEqualCostsKeepTheirOrder) {
  WorkerPool<int> pool(1);
  const std::vector<double> costs{1.0, 5.0, 3.0, 5.0, 0.0};
  for (std::size_t i = 0; i < costs.size(); ++i)
    pool.submit([i] { return static_cast<int>(i); }, costs[i]);
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < costs.size(); ++i) order.push_back(pool.next_completed().task);
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 3, 2, 0, 4}));
}

// How many tasks run at once, at the most: each task stays in for `milliseconds`.
class PeakOverlap {
 public:
  void stay(int milliseconds) {
    const int now = ++running_;
    int seen = most_.load();
    while (now > seen && !most_.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    --running_;
  }
  int most() const { return most_.load(); }

 private:
  std::atomic<int> running_{0}, most_{0};
};

TEST(WorkerPool, NeverRunsMoreTasksThanWorkers) {
  PeakOverlap overlap;
  {
    WorkerPool<int> pool(2);
    for (int i = 0; i < 8; ++i)
      pool.submit([&] {
        overlap.stay(20);
        return 0;
      });
    for (int i = 0; i < 8; ++i) pool.next_completed();
  }
  EXPECT_EQ(overlap.most(), 2);
}

// A task waiting for the disk leaves its core to the next task; a pool of one runs one at a time.
TEST(WorkerPool, ATaskThatGivesUpItsCoreLetsTheNextStart) {
  WorkerPool<int> pool(2);
  std::promise<void> third_started;
  std::shared_future<void> started = third_started.get_future().share();
  const auto waits_for_the_third = [started](bool gives_up) {
    return [started, gives_up] {
      if (gives_up) {
        CoreHold::give_up_current();
        CoreHold::give_up_current();  // once only: a second call gives back nothing more
      }
      return started.wait_for(std::chrono::seconds(30)) == std::future_status::ready ? 1 : 0;
    };
  };
  pool.submit(waits_for_the_third(true), 3.0);
  pool.submit(waits_for_the_third(false), 2.0);
  pool.submit([&] {
    third_started.set_value();
    return 1;
  }, 1.0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*pool.next_completed().result, 1);
  CoreHold::give_up_current();  // outside a pool: nothing to give up

  PeakOverlap overlap;
  {
    WorkerPool<int> one(1);
    for (int i = 0; i < 3; ++i)
      one.submit([&] {
        CoreHold::give_up_current();
        overlap.stay(10);
        return 0;
      });
    for (int i = 0; i < 3; ++i) one.next_completed();
  }
  EXPECT_EQ(overlap.most(), 1);
}

TEST(TeeOutput, LinesFromManyThreadsArriveWholeAndInTheSameOrderInBothSinks) {
  std::ostringstream console_sink, capture;
  TeeOutput tee(console_sink, capture);
  console::install(&tee);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < 500; ++i) console::print("  Completed ({}/{}): 夜の歌 thread {}", i, 500, t);
      });
    for (auto& thread : threads) thread.join();
  }
  console::install(nullptr);
  EXPECT_EQ(console_sink.str(), capture.str());
  const auto lines = testing::split_lines(capture.str());
  ASSERT_EQ(lines.size(), 2000u);
  for (const auto& line : lines) EXPECT_EQ(line.rfind("  Completed (", 0), 0u) << line;
}

// A name's control characters never reach the terminal or the log as they are: an escape sequence
// would recolour the terminal, a bell ring it, a carriage return overwrite the line. Japanese and
// accented names pass as written.
TEST(TeeOutput, ControlCharactersOfANameAreShownEscaped) {
  std::ostringstream console_sink, capture;
  TeeOutput tee(console_sink, capture);
  console::install(&tee);
  const struct {
    std::string name;
    std::string shown;
  } rows[] = {
      {"ctrl\x01\x1b[31mred\x07.wav", "ctrl\\x01\\x1b[31mred\\x07.wav"},
      {"over\rwrite\ttab\x7f.wav", "over\\rwrite\\ttab\\x7f.wav"},
      {"c1 \xc2\x9b" "31m csi.wav", "c1 \\u009b31m csi.wav"},
      {"夜の歌 é ©.wav", "夜の歌 é ©.wav"},
  };
  for (const auto& row : rows) console::print("  [1/1] {}", row.name);
  console::install(nullptr);
  EXPECT_EQ(console_sink.str(), capture.str());
  const auto lines = testing::split_lines(capture.str());
  ASSERT_EQ(lines.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(lines[i], "  [1/1] " + rows[i].shown);
}

// A console window shows the names as they are written, each line whole, also when threads
// write at once. Only where the test's output is a console screen.
TEST(ConsoleWindow, NamesArriveAsWrittenAndEveryLineWhole) {
  if (!testing::last_console_rows(1))
    GTEST_SKIP() << "standard output is no console screen (scripts/windows-test runs this test "
                    "again in a console)";
  std::cout.flush();
  const std::string name = "01 夜明け & Friends - Café naïve";
  console::line(name);
  EXPECT_EQ(testing::last_console_rows(1)->at(0), name);

  std::ostringstream capture;
  TeeOutput tee(std::cout, capture);
  console::install(&tee);
  std::set<std::string> written;
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      for (int i = 0; i < 4; ++i) written.insert(fmt::format("夜の歌 {} thread {}", i, t));
      threads.emplace_back([t] {
        for (int i = 0; i < 4; ++i) console::print("夜の歌 {} thread {}", i, t);
      });
    }
    for (auto& thread : threads) thread.join();
  }
  console::install(nullptr);
  const auto rows = testing::last_console_rows(16);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(std::set<std::string>(rows->begin(), rows->end()), written);
  EXPECT_EQ(testing::split_lines(capture.str()).size(), 16u);
}

TEST(Files, WildcardIgnoresLetterCase) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.wav", "Take1.WAV", true},        {"*.wav", "take.wav.bak", false},
      {"*.wav", ".wav", true},             {"*_unified.wav", "x_unified.wav", true},
      {"*_unified.wav", "x_unified_cd.wav", false}, {"*.yaml", "a.yml", false},
      {"*.wav", "夜の歌.wav", true},
      // A star in the name is matched by the pattern's star like any other character.
      {"*.wav", "*take.wav", true},        {"*.wav", "**.wav", true},
      {"*.wav", "*.wa", false},
  };
  for (const Case& c : cases) EXPECT_EQ(wildcard_match(c.pattern, c.name), c.match) << c.name;
}

TEST(Files, ListingTakesOnlyTheFolderOwnMatchingEntries) {
  ScratchFolder folder;
  fs::create_directories(folder.path() / "sub");
  for (const char* name : {"a.wav", "B.WAV", "c.txt", "sub/d.wav"}) testing::write_file_bytes(folder.file(name), "x");
  auto entries = list_folder(utf8_of(folder.path()), "*.wav");
  std::set<std::string> names;
  for (const auto& entry : entries) names.insert(base_name(entry));
  EXPECT_EQ(names, (std::set<std::string>{"a.wav", "B.WAV"}));
  EXPECT_TRUE(list_folder(folder.file("missing"), "*.wav").empty());
}

TEST(Files, NameParts) {
  EXPECT_EQ(stem_of("take 3.wav"), "take 3");
  EXPECT_EQ(stem_of("a.b.wav"), "a.b");
  EXPECT_EQ(stem_of(".hidden"), ".hidden");
  EXPECT_EQ(extension_of("Song.WAV"), ".WAV");
  EXPECT_EQ(extension_of(".hidden"), "");
  EXPECT_EQ(parent_of("take.wav"), "");
  EXPECT_EQ(join_path("", "output_unified"), "output_unified");
}

TEST(Files, CopyReplacesTheTargetAndKeepsItsTime) {
  ScratchFolder folder;
  const fs::path from = path_from_utf8(folder.file("夜.wav"));
  const fs::path to = path_from_utf8(folder.file("copy.wav"));
  testing::write_file_bytes(utf8_of(from), "new contents");
  testing::write_file_bytes(utf8_of(to), "old");
  const auto earlier = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(from, earlier);
  copy_file_with_times(from, to);
  EXPECT_EQ(testing::read_file_bytes(utf8_of(to)), "new contents");
  EXPECT_LT(std::chrono::abs(fs::last_write_time(to) - earlier), std::chrono::seconds(2));
  EXPECT_THROW(copy_file_with_times(path_from_utf8(folder.file("missing.wav")), to), std::runtime_error);
  EXPECT_EQ(testing::read_file_bytes(utf8_of(to)), "new contents");
}

TEST(Files, TemporariesAreUniqueAndGoWithTheirOwner) {
  fs::path file_path, folder_path;
  {
    TempFile a(".wav"), b(".wav");
    TempFolder folder("corvala_run_");
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(a.path().extension(), ".wav");
    EXPECT_TRUE(fs::exists(a.path()));
    testing::write_file_bytes(utf8_of(folder.path() / "temp_audio_1.wav"), "x");
    file_path = a.path();
    folder_path = folder.path();
  }
  EXPECT_FALSE(fs::exists(file_path));
  EXPECT_FALSE(fs::exists(folder_path));
}

// Files removed side by side: one that cannot go (a folder with something in it) does not keep the
// others, and its failure comes out once all were tried; one that is gone already is no failure.
TEST(Files, RemovingManyFilesTriesEveryOneAndReportsTheFailure) {
  ScratchFolder folder;
  std::vector<fs::path> paths;
  for (int i = 0; i < 7; ++i) {
    paths.push_back(path_from_utf8(folder.file(fmt::format("f{}.wav", i))));
    testing::write_file_bytes(utf8_of(paths.back()), "x");
  }
  paths.push_back(path_from_utf8(folder.file("never there.wav")));
  remove_files(paths, 2);
  for (const fs::path& path : paths) EXPECT_FALSE(fs::exists(path));

  const fs::path stuck = path_from_utf8(folder.file("stuck"));
  fs::create_directories(stuck / "inside");
  const fs::path other = path_from_utf8(folder.file("other.wav"));
  testing::write_file_bytes(utf8_of(other), "x");
  EXPECT_THROW(remove_files({stuck, other}, 2), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(other));
  EXPECT_TRUE(fs::exists(stuck));
}

}  // namespace
}  // namespace corvala

#include "platform/sound_file.h"

#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <thread>

namespace corvala {
namespace {

TEST(SoundFiles, SystemErrorsComeAsOneLine) {
  // The system's own texts end in a line break on some systems; a console line must not.
  ScratchFolder folder;
  const std::vector<std::function<void()>> opens = {
      [&] { SoundReader reader(folder.file("missing.wav")); },
      [&] { SoundWriter writer(folder.file("no folder/x.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1); },
  };
  for (const auto& open : opens) {
    try {
      open();
      ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
      const std::string text = e.what();
      EXPECT_FALSE(text.empty());
      EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
      EXPECT_NE(text.back(), ' ') << text;
    }
  }
}

// A writer starts from nothing whether its path holds a longer file or an empty one (as a fresh
// output file does, which is written without being truncated).
TEST(SoundFiles, AWriterReplacesWhatItsPathHeld) {
  ScratchFolder folder;
  const std::string path = folder.file("out.wav");
  const std::vector<float> samples = {0.5f, -0.25f, 0.125f};
  for (const std::size_t held : {std::size_t{1} << 20, std::size_t{0}}) {
    SCOPED_TRACE(held);
    { std::ofstream(path, std::ios::binary) << std::string(held, 'x'); }
    SoundWriter writer(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1);
    writer.write(samples.data(), 3);
    writer.close();
    EXPECT_EQ(fs::file_size(path), 44u + 3u * 2u);
    std::vector<float> read;
    SoundReader reader(path);
    EXPECT_EQ(reader.read(read, 10), 3);
    EXPECT_EQ(read, samples);
  }
}

TEST(SoundFiles, EachFailedOpenKeepsItsOwnReasonWhenWorkersOpenAtOnce) {
  // libsndfile keeps the reason of a failed open in one process-wide slot.
  ScratchFolder folder;
  const std::string garbage = folder.file("garbage.wav");
  testing::write_file_bytes(garbage, std::string(5000, 'x'));
  const std::string good = folder.file("good.wav");
  testing::write_wav(good, 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {{0.01, 0.5}});
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Successful opens in other threads clear the slot; a failed one must still say why it failed.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        try {
          SoundReader reader(t % 2 == 0 ? garbage : good);
          if (t % 2 == 0) ++wrong;
        } catch (const std::runtime_error& e) {
          if (t % 2 != 0 || std::string(e.what()).find("No Error") != std::string::npos) ++wrong;
        }
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// 24-bit files are converted by the program itself, both ways; what it reads and writes must be
// what libsndfile itself reads and writes, sample for sample and byte for byte. The table holds
// full scale and beyond, rounding ties, the smallest steps, infinities, and a count that is no
// multiple of four.
TEST(SoundFiles, TwentyFourBitSamplesConvertAsLibsndfileConvertsThem) {
  ScratchFolder folder;
  std::vector<float> table = {0.0f, -0.0f, 1.0f, -1.0f, std::nextafter(1.0f, 0.0f),
                              std::nextafter(1.0f, 2.0f), std::nextafter(-1.0f, -2.0f), 1.5f, -7.0f,
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::denorm_min(), 1e-30f, -1e-30f};
  for (int step = -4; step <= 4; ++step)  // ties halfway between 24-bit steps, and either side
    for (const float nudge : {-0.25f, 0.0f, 0.25f})
      table.push_back((static_cast<float>(step) + 0.5f + nudge) / 8388608.0f);
  // Quiet samples are rounded at 32 bits before their top 24 are kept: around each 24-bit step
  // that rounding decides which step a sample lands on.
  for (int step = -3; step <= 3; ++step)
    for (const float offset : {-0.75f, -0.5f, -0.25f, 0.25f, 0.5f, 1.5f})
      table.push_back((256.0f * static_cast<float>(step) + offset) / 2147483648.0f);
  std::mt19937 random(3);
  std::uniform_real_distribution<float> wide(-1.1f, 1.1f);
  std::uniform_real_distribution<float> quiet(-1.0f / 256, 1.0f / 256);
  for (int i = 0; i < 50001; ++i) {
    table.push_back(wide(random));
    table.push_back(quiet(random));
  }

  const auto plain_write = [](const std::string& path, const std::vector<float>& samples) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
  };
  const auto plain_read = [](const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    std::vector<float> samples(static_cast<std::size_t>(info.frames));
    if (file != nullptr) {
      sf_readf_float(file, samples.data(), info.frames);
      sf_close(file);
    }
    return samples;
  };
  const auto data_bytes = [](const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    std::vector<char> bytes(static_cast<std::size_t>(info.frames * 3));
    if (file != nullptr) {
      sf_read_raw(file, bytes.data(), static_cast<sf_count_t>(bytes.size()));
      sf_close(file);
    }
    return bytes;
  };

  const std::string theirs = folder.file("theirs.wav");
  const std::string ours = folder.file("ours.wav");
  plain_write(theirs, table);
  {
    SoundWriter writer(ours, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 1);
    writer.write(table.data(), 7);  // blocks of odd sizes
    writer.write(table.data() + 7, static_cast<std::int64_t>(table.size()) - 7);
    writer.close();
  }
  EXPECT_EQ(data_bytes(ours), data_bytes(theirs));

  std::vector<float> read;
  std::vector<float> block;
  SoundReader reader(theirs);
  while (reader.read(block, 999) > 0) read.insert(read.end(), block.begin(), block.end());
  EXPECT_EQ(read, plain_read(theirs));
}

// Readers of a file that its writer is still writing get, stretch by stretch, what a reader of
// the finished file gets, whichever of them runs ahead; a writer that gives up stops them.
TEST(SoundFiles, AGrowingFileReadsAsTheFinishedFileReads) {
  ScratchFolder folder;
  std::mt19937 random(5);
  std::uniform_real_distribution<float> sample(-1.2f, 1.2f);
  std::vector<float> samples(2 * 300000);
  for (float& value : samples) value = sample(random);
  for (const int format : {SF_FORMAT_WAV | SF_FORMAT_PCM_16, SF_FORMAT_WAV | SF_FORMAT_PCM_24,
                           SF_FORMAT_WAV | SF_FORMAT_FLOAT, SF_FORMAT_WAVEX | SF_FORMAT_PCM_24}) {
    SCOPED_TRACE(fmt::format("format {:#x}", format));
    const std::string path = folder.file(fmt::format("growing_{:x}.wav", format));
    const SoundInfo info{0, 48000, 2, format};
    GrowingSoundFile growing(path, info);
    std::thread writing([&] {
      SoundWriter writer(path, format, 48000, 2, growing.sink());
      for (std::size_t at = 0; at < samples.size(); at += 2 * 7000) {
        const std::size_t frames = std::min<std::size_t>(7000, (samples.size() - at) / 2);
        writer.write(samples.data() + at, static_cast<std::int64_t>(frames));
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
      writer.close();
      growing.finish(true);
    });
    // Stretches as the scan's parts ask for them: one from the start, one from the middle.
    std::vector<std::vector<float>> stretches(2);
    const std::int64_t begins[] = {0, 140001};
    const std::int64_t ends[] = {170000, 300000};
    std::vector<std::thread> readers;
    for (std::size_t r = 0; r < 2; ++r)
      readers.emplace_back([&, r] {
        GrowingSoundFile::Reader reader(growing);
        std::vector<float> block;
        for (std::int64_t at = begins[r]; at < ends[r]; at += 65536) {
          reader.read(block, at, std::min<std::int64_t>(65536, ends[r] - at));
          stretches[r].insert(stretches[r].end(), block.begin(), block.end());
        }
      });
    for (std::thread& reader : readers) reader.join();
    writing.join();

    const std::vector<float> finished = testing::read_samples(path);
    for (std::size_t r = 0; r < 2; ++r)
      EXPECT_TRUE(std::equal(stretches[r].begin(), stretches[r].end(), finished.begin() + 2 * begins[r],
                             finished.begin() + 2 * ends[r]))
          << "stretch " << r;
  }

  GrowingSoundFile abandoned(folder.file("abandoned.wav"), SoundInfo{0, 48000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24});
  {
    SoundWriter writer(folder.file("abandoned.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2,
                       abandoned.sink());
    writer.write(samples.data(), 1000);
  }
  abandoned.finish(false);
  GrowingSoundFile::Reader reader(abandoned);
  std::vector<float> block;
  EXPECT_THROW(reader.read(block, 0, 500), std::runtime_error);
}

}  // namespace
}  // namespace corvala
