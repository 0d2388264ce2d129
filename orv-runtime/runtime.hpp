#pragma once
// Command templates: one command line in a string, turned into the argument
// vector of a process without any command interpreter.
//
// The template is split into words on whitespace outside double quotes (a
// double quote only switches quoting and is dropped; there is no escape
// character), then every "{key}" in a word is replaced by its value from a
// substitution map. Values are inserted verbatim: never split, never scanned
// again. Splitting comes first, so a value with blanks stays one argument.

#include <chrono>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orv-platform/io.hpp"

namespace orv::runtime {

// Substitution key -> value. Keys match exactly: case-sensitive, untrimmed.
using TemplateVars = std::map<std::string, std::string, std::less<>>;

// The failures of rendering and of running a manifest's session commands.
// Rendering itself only ever produces MissingKey.
struct RuntimeError {
  struct MissingKey {
    std::string key;
    std::string command;
    bool operator==(const MissingKey&) const = default;
  };
  struct EmptyCommand {
    bool operator==(const EmptyCommand&) const = default;
  };
  struct NoSessionRole {
    std::string role;
    bool operator==(const NoSessionRole&) const = default;
  };
  struct SpawnFailed {
    platform::IoError error;
  };
  struct InvocationTimedOut {
    std::chrono::nanoseconds duration;
    std::string command;
    bool operator==(const InvocationTimedOut&) const = default;
  };

  std::variant<MissingKey, EmptyCommand, NoSessionRole, SpawnFailed, InvocationTimedOut> value;

  std::string display() const;
};

// "5s", "1.5s", "250ms", "1µs", "100ns": the largest unit in which the value
// is at least one, with only the fraction digits it needs.
std::string format_duration(std::chrono::nanoseconds d);

// The words of a template, quotes removed. Never fails; an unclosed quote
// runs to the end of the template.
std::vector<std::string> split_command_words(std::string_view command_template);

// MissingKey for a "{" with no "}" after it in `word`: the key is the first 16
// characters of what follows the brace.
RuntimeError unclosed_brace_error(std::string_view after_brace, std::string_view word);
// MissingKey for a key the map has no value for.
RuntimeError missing_key_error(std::string_view key, std::string_view word);

// One word with every "{key}" replaced by its value.
std::expected<std::string, RuntimeError> expand_template_word(std::string_view word, const TemplateVars& vars);

// The argument vector of a template, program first. A template without words
// gives an empty vector; refusing it is the caller's call. A MissingKey names
// the whole template as its command.
std::expected<std::vector<std::string>, RuntimeError> render_command_template(std::string_view command_template,
                                                                              const TemplateVars& vars);

}  // namespace orv::runtime
