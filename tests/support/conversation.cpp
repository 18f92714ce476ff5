#include "support/conversation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "support/fixtures.h"
#include "support/system.h"

namespace corvala::testing {

Conversation converse_with_corvala(const std::vector<std::string>& args,
                                   const std::vector<std::pair<std::string, std::string>>& exchanges,
                                   double timeout_seconds) {
  std::vector<std::string> argv{CORVALA_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  PipedChild child(argv);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  auto seconds_left = [&] {
    return std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
  };

  Conversation run;
  std::string raw;              // as the system wrote it; run.out has its line ends as "\n"
  std::size_t asked = 0;        // questions answered so far
  std::size_t search_from = 0;  // where the next question may start
  bool input_open = true;
  for (;;) {
    while (asked < exchanges.size()) {
      const auto& [question, answer] = exchanges[asked];
      const std::size_t at = run.out.find(question, search_from);
      if (at == std::string::npos) break;
      search_from = at + question.size();
      run.out_at_question.push_back(run.out.substr(0, search_from));
      if (!child.write(answer)) ADD_FAILURE() << "corvala did not read the answer to " << question;
      ++asked;
    }
    if (asked == exchanges.size() && input_open) {
      child.close_input();  // the end of input after the last answer
      input_open = false;
    }
    if (seconds_left() <= 0) break;
    const std::optional<std::string> some = child.read(std::min(seconds_left(), 1.0));
    if (!some) break;  // the program and everything it started have closed their output
    raw += *some;
    run.out = with_newlines(raw);
  }
  const std::optional<int> status = child.wait(std::max(seconds_left(), 0.0));
  if (!status) ADD_FAILURE() << "corvala did not finish in time";
  if (asked < exchanges.size())
    ADD_FAILURE() << "corvala never asked \"" << exchanges[asked].first << "\"; it wrote:\n" << run.out;
  run.exit_code = status.value_or(-1);
  return run;
}

}  // namespace corvala::testing
