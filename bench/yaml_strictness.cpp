// Which malformed configuration files each reader lets through: yaml-cpp (the configuration
// reader), libyaml (the reference C parser) and a quote pre-check (a scan for a quoted scalar that
// never closes). Runs a table of hand-written files and every truncation, quote deletion and quote
// insertion of a full configuration, and prints one table of counts and the disagreements.
//   build-bench/bench/yaml_strictness [--list]
#include <yaml-cpp/yaml.h>
#include <yaml.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The mutations further down are all cut from this text, so it mixes double and single quotes,
// double quotes nested in a single-quoted value, comments, block and flow maps and a quoted item
// in a flow sequence. Dropping one of these would leave that construct untested.
const char* const kFullConfig =
    "# Corvala settings\n"
    "version: \"1.6\"\n"
    "description: 'Release settings: \"album\" runs'\n"
    "processing:\n"
    "  target_tp_db: -1.0   # dBTP\n"
    "  max_iterations: 10\n"
    "  tp_convergence_margin: 0.01\n"
    "file_handling: { min_valid_file_size: 1000, ambiguous_width: 1 }\n"
    "silence_trimming:\n"
    "  threshold_db: \"-50.0\"\n"
    "  min_silence_duration: '0.1'\n"
    "  head_keep_duration: 0.2\n"
    "ffmpeg:\n"
    "  alac_conversion_timeout: 120\n"
    "parallel_processing: [ignored, \"list\"]\n";

struct Case {
  const char* name;
  std::string text;
  bool valid;  // whether YAML 1.2 allows the text, as its grammar reads
};

// YAML::Load builds the node tree of the first document only, so an error in a later document of
// the same text does not show up here.
bool yaml_cpp_accepts(const std::string& text) {
  try {
    YAML::Load(text);
    return true;
  } catch (const YAML::Exception&) {
    return false;
  }
}

// Pulls events until the stream ends or the parser fails. Events carry syntax only: an alias is
// not looked up and keys are not compared, so `a: *nothing` and `a: 1`, `a: 2` both pass here.
bool libyaml_accepts(const std::string& text) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  // The parser keeps a pointer into `text` instead of copying it, so the string must outlive the
  // parser.
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  bool ok = true;
  for (;;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) {
      ok = false;
      break;
    }
    // The type has to be read before the delete, which clears the event. Stopping at the stream
    // end matters too: later calls would still report success and the loop would not finish.
    const bool end = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
    if (end) break;
  }
  yaml_parser_delete(&parser);
  return ok;
}

// A quote opens a scalar only where a scalar can begin (line start after indentation, after ": ",
// "- ", "[", "{" or ","); inside a double-quoted scalar a backslash escapes the next character,
// inside a single-quoted one '' is a quote; a quoted scalar may run over several lines. Rejects a
// file that ends inside a quoted scalar.
bool precheck_accepts(const std::string& text) {
  // Holds the quote character that opened the current scalar, or 0 outside one.
  char quote = 0;
  bool scalar_may_start = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote == '"') {
      // The escaped character is skipped unseen, so the `\"` pairs in `"say \"hi\""` do not close
      // it. A backslash as the last byte moves `i` past the end with `quote` still set, and the
      // text is rejected.
      if (c == '\\') ++i;
      else if (c == '"') quote = 0, scalar_may_start = false;
      continue;
    }
    if (quote == '\'') {
      // In `'it''s'` the doubled quote is stepped over as a pair and the last one closes. The
      // bounds test lets a quote that is the final byte close as well.
      if (c == '\'' && i + 1 < text.size() && text[i + 1] == '\'') ++i;
      else if (c == '\'') quote = 0, scalar_may_start = false;
      continue;
    }
    if (c == '\n') { scalar_may_start = true; continue; }
    // A # glued to the text before it is ordinary content. The skip stops just before the newline,
    // so the next round sees it and allows a scalar again.
    if (c == '#' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t' || text[i - 1] == '\n')) {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
      continue;
    }
    // Blanks leave the flag as it is: indentation keeps a quote possible, while a space inside a
    // plain value does not make one possible.
    if (c == ' ' || c == '\t') continue;
    if ((c == '"' || c == '\'') && scalar_may_start) { quote = c; continue; }
    if (c == '[' || c == '{' || c == ',') { scalar_may_start = true; continue; }
    // The following character decides: in `-1.0` the dash belongs to the value and falls through,
    // whereas in `a: "x"` the colon lets the quote open a scalar.
    if ((c == ':' || c == '-') && (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\n')) {
      scalar_may_start = true;
      continue;
    }
    // Any other character begins or continues a plain scalar, which is why the apostrophe in `it's
    // mine` opens nothing.
    scalar_may_start = false;
  }
  return quote == 0;
}

std::vector<Case> hand_cases() {
  return {
      {"full configuration", kFullConfig, true},
      {"README example", "processing:        { target_tp_db: -1.0, max_iterations: 10 }\n", true},
      {"quoted value spanning two lines", "a: \"one\n  two\"\n", true},
      {"apostrophe in a plain value", "description: it's mine\n", true},
      {"escaped quote inside", "a: \"say \\\"hi\\\"\"\n", true},
      {"'' inside single quotes", "a: 'it''s'\n", true},
      {"quote inside a comment", "a: 1 # \"open\n", true},
      {"quote inside a block scalar", "a: |\n  \"open\nb: 2\n", true},
      {"unterminated \" at the end", "processing:\n  target_tp_db: \"0.5", false},
      {"unterminated \" then newline", "processing:\n  target_tp_db: \"0.5\n", false},
      {"unterminated ' at the end", "processing:\n  target_tp_db: '0.5", false},
      {"unterminated \" before more keys", "a: \"0.5\nb: 2\n", false},
      {"unclosed flow map", "a: {b: 1\n", false},
      {"unclosed flow sequence", "a: [1, 2\n", false},
      {"closing bracket in a plain value", "a: 1]\n", true},
      {"tab indentation", "a:\n\tb: 1\n", false},
      {"mapping value in a plain value", "a: b: c\n", false},
      {"bad indentation", "a:\n    b: 1\n  c: 2\n", false},
      {"unknown escape", "a: \"\\q\"\n", false},
      {"duplicate key", "a: 1\na: 2\n", false},
      {"two documents", "a: 1\n---\nb: 2\n", true},
      {"undefined alias", "a: *nothing\n", false},
  };
}

}  // namespace

int main(int argc, char** argv) {
  const bool list = argc > 1 && std::strcmp(argv[1], "--list") == 0;
  // `cpp`, `lib` and `pre` count rejections, not acceptances.
  struct Tally {
    int total = 0, cpp = 0, lib = 0, pre = 0;
  };
  auto show = [&](const char* name, const std::string& text, bool valid, Tally& t) {
    const bool a = yaml_cpp_accepts(text), b = libyaml_accepts(text), c = precheck_accepts(text);
    ++t.total;
    t.cpp += !a;
    t.lib += !b;
    t.pre += !c;
    if (list) std::printf("%-34s %-7s %-8s %-8s %-8s\n", name, valid ? "valid" : "invalid",
                          a ? "accept" : "REJECT", b ? "accept" : "REJECT", c ? "accept" : "REJECT");
    // The order yaml-cpp, libyaml, pre-check is the index order of `hand_wrong`.
    return std::vector<bool>{a, b, c};
  };
  if (list) std::printf("%-34s %-7s %-8s %-8s %-8s\n", "case", "YAML", "yaml-cpp", "libyaml", "precheck");
  Tally hand;
  int hand_wrong[3] = {0, 0, 0};
  for (const Case& c : hand_cases()) {
    const auto got = show(c.name, c.text, c.valid, hand);
    // Counts a wrong verdict in either direction. For the valid block scalar case the pre-check
    // takes the indented quote as an opening one, finds no end and gets a count.
    for (int k = 0; k < 3; ++k) hand_wrong[k] += got[k] != c.valid;
  }

  // Mutations of the full configuration: every truncation, every quote deleted, a quote inserted
  // at every position. Counted against libyaml, the reference.
  const std::string full = kFullConfig;
  // With 12 quotes in a configuration of n bytes this makes n truncations, 12 deletions and 2(n +
  // 1) insertions, 3n + 14 texts in all. Equal texts, such as a quote inserted before or after the
  // same quote, are counted separately.
  std::vector<std::string> mutations;
  // Starts at the empty text and stops one byte short of the full one.
  for (std::size_t n = 0; n < full.size(); ++n) mutations.push_back(full.substr(0, n));
  for (std::size_t i = 0; i < full.size(); ++i)
    if (full[i] == '"' || full[i] == '\'') mutations.push_back(full.substr(0, i) + full.substr(i + 1));
  for (std::size_t i = 0; i <= full.size(); ++i)
    for (const char q : {'"', '\''}) mutations.push_back(full.substr(0, i) + q + full.substr(i));
  Tally mutated;
  int cpp_lets_through = 0, pre_catches_those = 0, pre_false_reject = 0, lib_only = 0;
  int lib_lets_through = 0;
  // These texts bypass `show`, so `--list` prints the hand cases only.
  for (const std::string& text : mutations) {
    const bool a = yaml_cpp_accepts(text), b = libyaml_accepts(text), c = precheck_accepts(text);
    ++mutated.total;
    mutated.cpp += !a;
    mutated.lib += !b;
    mutated.pre += !c;
    // Each such text lands in exactly one of the two counters below, so they add up to
    // `cpp_lets_through`.
    if (a && !b) {
      ++cpp_lets_through;
      if (!c) ++pre_catches_those;
      else ++lib_only;
    }
    if (b && !c) ++pre_false_reject;
    if (b && !a) ++lib_lets_through;
  }
  std::printf("\n%-44s %8s %8s %8s %8s\n", "corpus", "files", "yaml-cpp", "libyaml", "precheck");
  std::printf("%-44s %8d %8d %8d %8d\n", "hand cases: rejected", hand.total, hand.cpp, hand.lib,
              hand.pre);
  std::printf("%-44s %8s %8d %8d %8d\n", "hand cases: verdict unlike the YAML spec", "",
              hand_wrong[0], hand_wrong[1], hand_wrong[2]);
  std::printf("%-44s %8d %8d %8d %8d\n", "mutations: rejected", mutated.total, mutated.cpp,
              mutated.lib, mutated.pre);
  std::printf("\nmutations yaml-cpp accepts and libyaml rejects: %d\n", cpp_lets_through);
  std::printf("  of these rejected by the pre-check:         %d\n", pre_catches_those);
  std::printf("  of these only libyaml rejects:              %d\n", lib_only);
  std::printf("mutations libyaml accepts, pre-check rejects: %d\n", pre_false_reject);
  std::printf("mutations libyaml accepts, yaml-cpp rejects:  %d\n", lib_lets_through);
  // Disagreements do not affect the exit status; the printed counts are the whole result.
  return 0;
}
