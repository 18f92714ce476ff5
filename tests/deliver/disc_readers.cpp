/*
 * Runs external disc tools on a cue sheet and makes the silent WAV files that the sheet refers to.
 * A test first asks whether the tools are installed, then writes the audio, runs a reader in that
 * folder and picks the disc's end out of the captured text.
 */
#include "disc_readers.h"

#include <fstream>
#include <regex>
#include <stdexcept>

#include "support/system.h"

namespace corvala::testing {
namespace {

// Least significant byte first: 44100, or 0xAC44, becomes 44 AC.
void put_le(std::string& bytes, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

// One missing tool is enough to answer no.
bool disc_readers_available() {
  for (const char* reader : {"cueprint", "cuebreakpoints", "cdrdao", "shntool"})
    if (program_on_path(reader).empty()) return false;
  return true;
}

// A non-zero exit status is returned for the caller to judge; only a missing program or a run
// without a status throws.
ReaderRun run_reader(const std::vector<std::string>& argv, const fs::path& folder) {
  std::vector<std::string> command = argv;
  command.at(0) = program_on_path(argv.at(0));
  if (command[0].empty()) throw std::runtime_error(argv[0] + " is not on the search path");
  const ScratchFolder io;
  const fs::path input = io.path() / "input";
  const fs::path output = io.path() / "output";
  std::ofstream(input).close();
  const std::optional<int> status =
      run_with_files(command, input, output, {}, folder, 120, /*keep_errors=*/true);
  if (!status) throw std::runtime_error(argv[0] + " did not finish");
  return {*status, read_file_bytes(utf8_of(output))};
}

// Later matches overwrite earlier ones, so the last track's END remains; without a match the
// result is empty.
std::optional<std::string> last_track_end(const std::string& show_toc_output) {
  static const std::regex end_line(R"(END\s+(\d+:\d\d:\d\d))");
  std::optional<std::string> last;
  for (auto it = std::sregex_iterator(show_toc_output.begin(), show_toc_output.end(), end_line);
       it != std::sregex_iterator(); ++it)
    last = (*it)[1].str();
  return last;
}

void write_silent_cd_wav(const fs::path& path, std::int64_t frames) {
  const auto data_bytes = static_cast<std::uint64_t>(frames) * 4;
  std::string header = "RIFF";
  // The RIFF size leaves out its own first 8 bytes, hence 36 of the 44 header bytes.
  put_le(header, 36 + data_bytes, 4);
  header += "WAVEfmt ";
  put_le(header, 16, 4);
  put_le(header, 1, 2);       // PCM
  put_le(header, 2, 2);       // channels
  put_le(header, 44100, 4);   // frames per second
  put_le(header, 176400, 4);  // bytes per second
  put_le(header, 4, 2);       // bytes per frame
  put_le(header, 16, 2);      // bits per sample
  header += "data";
  put_le(header, data_bytes, 4);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
  }
  // Growing the file fills it with zeros, which is silence in 16-bit PCM. The stream must be
  // closed first so that the header is on disk.
  fs::resize_file(path, header.size() + data_bytes);
}

}  // namespace corvala::testing
