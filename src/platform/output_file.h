// A file that appears under its final name only once it is complete. Writers write to a short
// hidden sibling, created exclusively, which is renamed onto the final name at the end: a crash,
// a full disk, a failing writer or the user's interruption can then never leave a truncated file
// where a later stage or a player would take it for a finished one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvala {

// How much of a crash a committed file must outlast. A delivered file is on the disk before it
// takes its name. An intermediate file is read back by this run, from memory, and deleted: making
// the disk take it would only put its writes in the way of the delivered files', and a crash ends
// the run that needs it.
enum class Durability { delivered, intermediate };

class OutputFile {
 public:
  // Creates the temporary beside `final_path` (".corvala_{16 hex}.part", whatever the length of
  // the final name, so a name that fits the file system's limit still fits with it). Throws
  // std::system_error, whose text names the final path, when it cannot be made.
  explicit OutputFile(const std::string& final_path, Durability durability = Durability::delivered);
  // Removes the temporary unless it was committed.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Where the writer writes, as UTF-8 text.
  const std::string& path() const { return path_text_; }

  // Flushes the temporary to the disk (a delivered file) and renames it onto the final name.
  // Whatever stands there is replaced as a directory entry: a link is replaced, never written
  // through. Throws std::system_error, also when the flush finds that a write did not reach the
  // disk.
  void commit();

  // Puts what was written here in place of what `target` holds, under `target`'s temporary name
  // (which must be in the same file system); this one is then spent. Throws std::system_error.
  void move_into(OutputFile& target);

 private:
  std::filesystem::path final_;
  Durability durability_;
  std::filesystem::path path_;
  std::string path_text_;
  bool committed_ = false;
};

// Removes the temporaries of OutputFile (exactly ".corvala_{16 hex}.part") that stand directly in
// `folder`: what a run killed outright left behind. Only the caller knows that no writer of them
// is alive (it holds the album's run lock). Nothing else is touched, and no link is followed.
// Returns how many went; a folder that is not there has none.
std::size_t remove_abandoned_temporaries(const std::filesystem::path& folder);

// Whether two paths name one directory entry: the same name (letter case not counting) in one
// folder, however the folder is reached. Renaming onto one of them replaces the other. False when
// either folder does not exist.
bool same_directory_entry(const std::filesystem::path& a, const std::filesystem::path& b);

// Writes `bytes` as the whole file at `final_path` through an OutputFile, so that the name only
// ever holds the complete text. In text mode the platform's own line ends reach the disk (CR LF on
// Windows). Throws std::system_error naming the path.
void write_whole_file(const std::filesystem::path& final_path, std::string_view bytes,
                      bool text_mode);

}  // namespace corvala
