// A run of the built program that answers its questions as a user at a terminal would: standard
// input and output are pipes, and each answer is written only once its question has come out.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace corvala::testing {

struct Conversation {
  int exit_code = -1;
  std::string out;  // standard output, whole
  // For each question, standard output as it stood when the question came out, up to its end.
  std::vector<std::string> out_at_question;
};

// Runs corvala with `args`; `exchanges` are (question, answer) pairs in the order they are asked.
// A question that never comes, or a run that outlasts `timeout_seconds`, fails the test.
Conversation converse_with_corvala(const std::vector<std::string>& args,
                                   const std::vector<std::pair<std::string, std::string>>& exchanges,
                                   double timeout_seconds = 300);

}  // namespace corvala::testing
