/*
 * Sets up a private folder holding a copy of the fake program, its steps and the path of the real
 * ffmpeg, and puts that folder first on PATH. The lookup of the real program has to come before
 * the PATH change, or it would find the fake itself.
 */
#include "support/fake_ffmpeg.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace corvala::testing {
namespace {

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The ffmpeg that `run-real` runs: the first on PATH, or, when that is another fake, the one it runs.
std::string real_ffmpeg() {
  const std::string found = program_on_path("ffmpeg");
  if (found.empty()) return found;
  const fs::path behind = path_from_utf8(found).parent_path() / "real-ffmpeg";
  return fs::exists(behind) ? read_text(behind) : found;
}

// An unset or empty PATH gets no separator, since an empty entry can mean the current directory.
std::string path_with_first(const fs::path& folder) {
  const std::string rest = environment_variable("PATH").value_or("");
  return rest.empty() ? utf8_of(folder) : utf8_of(folder) + kPathListSeparator + rest;
}

}  // namespace

FakeFfmpeg::FakeFfmpeg(const std::string& steps)
    : real_ffmpeg_(real_ffmpeg()), path_("PATH", path_with_first(folder_.path())) {
  fs::copy_file(CORVALA_FAKE_FFMPEG, program());
  write_text(folder_.path() / "steps", steps + "\n");
  write_text(folder_.path() / "real-ffmpeg", real_ffmpeg_);
}

fs::path FakeFfmpeg::program() const { return folder_.path() / executable_file_name("ffmpeg"); }

// Counts the entries of "calls"; a folder that cannot be opened sets `error` and gives 0 instead
// of throwing.
int FakeFfmpeg::calls() const {
  int count = 0;
  std::error_code error;
  for (fs::directory_iterator it(folder_.path() / "calls", error), end; !error && it != end;
       it.increment(error))
    ++count;
  return count;
}

}  // namespace corvala::testing
