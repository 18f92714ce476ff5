// A fake `ffmpeg` that answers each loudness scan from a list, one line per call in call order:
// "{lufs} {true peak}" prints an ebur128 summary with those values, "fail" exits with status 1.
// It also keeps a copy of every file it was asked to scan (input_{call}.wav), so a test can see
// exactly what the meter was handed. With one worker the calls follow the submission order.
#pragma once

#include "support/fixtures.h"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace corvala::testing {

class ScriptedFfmpeg {
 public:
  explicit ScriptedFfmpeg(const std::vector<std::string>& answers)
      : fake_(script(utf8_of(folder_.path()))) {
    std::string text;
    for (const std::string& answer : answers) text += answer + "\n";
    write_file_bytes(folder_.file("answers"), text);
  }

  // The file handed to the scan of call `call` (from 1).
  std::string scanned_file(int call) const {
    return folder_.file(fmt::format("input_{}.wav", call));
  }
  int calls() const {
    const std::string count = read_file_bytes(folder_.file("calls"));
    return count.empty() ? 0 : std::stoi(count);
  }

 private:
  static std::string script(const std::string& dir) {
    return fmt::format(R"(dir='{}'
n=$(cat "$dir/calls" 2>/dev/null || echo 0)
n=$((n + 1))
echo "$n" > "$dir/calls"
previous=''
for argument in "$@"; do
  [ "$previous" = "-i" ] && cp "$argument" "$dir/input_$n.wav"
  previous=$argument
done
answer=$(sed -n "${{n}}p" "$dir/answers")
case "$answer" in ''|fail) exit 1 ;; esac
set -- $answer
printf '[Parsed_ebur128_0 @ 0x1] Summary:\n\n  Integrated loudness:\n    I:         %s LUFS\n' "$1" >&2
printf '    Threshold: -70.0 LUFS\n\n  True peak:\n    Peak:      %s dBFS\n' "$2" >&2
exit 0)",
                       dir);
  }

  ScratchFolder folder_;
  FakeFfmpeg fake_;
};

}  // namespace corvala::testing
