/*
 * Pulls libyaml's events from a text one at a time, discarding each, until the stream ends or the
 * parser stops at a fault, whose place and wording become the message.
 */
#include "engine/yaml_syntax.h"

#include <fmt/format.h>
#include <yaml.h>

namespace corvala {
namespace {

// Owns one libyaml parser over a text that outlives it.
class Parser {
 public:
  // libyaml keeps a pointer to these bytes, not a copy, so `text` must not be a temporary.
  explicit Parser(const std::string& text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Parser() { yaml_parser_delete(&parser_); }
  // A copy would free the same libyaml buffers twice.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_{};
};

}  // namespace

std::optional<std::string> yaml_syntax_fault(const std::string& text) {
  Parser parser(text);
  for (;;) {
    yaml_event_t event;
    if (!yaml_parser_parse(parser.get(), &event)) break;
    // Read before the delete, which wipes the event.
    const bool end = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
    if (end) return std::nullopt;
  }
  // A failed parse leaves its fault in the parser's own fields, readable until `parser` is
  // destroyed.
  const yaml_parser_t& state = *parser.get();
  const std::string problem = state.problem != nullptr ? state.problem : "syntax error";
  const std::string context = state.context != nullptr ? std::string(" ") + state.context : "";
  // libyaml counts lines and columns from 0.
  return fmt::format("error at line {}, column {}: {}{}", state.problem_mark.line + 1,
                     state.problem_mark.column + 1, problem, context);
}

}  // namespace corvala
