// A fake `ffmpeg` that answers each loudness scan from a list, one entry per call in call order:
// "{lufs} {true peak}" prints an ebur128 summary with those values, "fail" exits with status 1, as
// does every call past the end of the list. It also keeps a copy of every file it was asked to scan
// (input_{call}.wav), so a test can see exactly what the meter was handed. With one worker the calls
// follow the submission order.
#pragma once

#include "support/fixtures.h"

#include <fmt/format.h>

#include <sstream>
#include <string>
#include <vector>

namespace corvala::testing {

class ScriptedFfmpeg {
 public:
  explicit ScriptedFfmpeg(const std::vector<std::string>& answers) : fake_(steps(answers)) {}

  // The file handed to the scan of call `call` (from 1).
  std::string scanned_file(int call) const { return fake_.file(fmt::format("input_{}.wav", call)); }
  int calls() const { return fake_.calls(); }

 private:
  static std::string steps(const std::vector<std::string>& answers) {
    std::string text = "copy-input input_{call}.wav\n";
    for (std::size_t i = 0; i < answers.size(); ++i) {
      std::istringstream words(answers[i]);
      std::string lufs, peak;
      words >> lufs >> peak;
      if (answers[i] == "fail" || peak.empty()) continue;
      text += fmt::format(
          "on-call {0} stderr [Parsed_ebur128_0 @ 0x1] Summary:\\n\\n  Integrated loudness:\\n"
          "    I:         {1} LUFS\\n    Threshold: -70.0 LUFS\\n\\n  True peak:\\n"
          "    Peak:      {2} dBFS\\n\n"
          "on-call {0} exit 0\n",
          i + 1, lufs, peak);
    }
    return text + "exit 1";
  }

  FakeFfmpeg fake_;
};

}  // namespace corvala::testing
