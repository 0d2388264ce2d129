/*
 * Turns a command template into an argument vector and words the errors of that work.
 * render_command_template splits the text into words first, then hands each word to
 * expand_template_word, which looks its keys up in the caller's map; the first word that fails
 * ends the rendering. The word-level error carries only that word, so the renderer puts the whole
 * template in its place before passing it on. The functions keep no state between calls.
 */
#include "orv-runtime/runtime.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "orv-platform/utf8.hpp"
#include "orv-runtime/text.hpp"

namespace orv::runtime {

namespace {

// How much of an unclosed key a MissingKey shows.
constexpr std::size_t kUnclosedKeyChars = 16;

// Joins the lambdas into one visitor. std::visit needs a call for each alternative, so a new error
// kind without a lambda in display() does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  // A negative duration counts as zero, which no larger unit accepts, so it comes out as "0ns".
  const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  struct Unit {
    std::uint64_t ns;
    int digits;
    std::string_view suffix;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}, {1, 0, "ns"}};
  for (const auto& unit : kUnits) {
    if (ns < unit.ns && unit.ns != 1) continue;
    std::string out = std::to_string(ns / unit.ns);
    if (const std::uint64_t frac = ns % unit.ns; frac != 0) {
      // The zero padding keeps the fraction's place: 1'050'000'000 ns leaves 50'000'000, padded to
      // "050000000" and trimmed to "05", giving "1.05s". Trimming always finds a digit to keep
      // because the fraction is not zero here.
      std::string digits = fmt::format("{:0{}}", frac, unit.digits);
      digits.erase(digits.find_last_not_of('0') + 1);
      out += "." + digits;
    }
    return out + std::string(unit.suffix);
  }
  return "0ns";
}

std::string RuntimeError::display() const {
  return std::visit(
      Overloaded{
          [](const MissingKey& e) {
            return fmt::format("no value for substitution key {{{}}} in command: {}", e.key, e.command);
          },
          [](const EmptyCommand&) { return std::string("command template produced an empty command"); },
          [](const NoSessionRole& e) { return fmt::format("manifest declares no [session.{}] role", e.role); },
          [](const SpawnFailed& e) { return "failed to spawn session: " + e.error.display(); },
          [](const InvocationTimedOut& e) {
            return fmt::format("bounded invocation timed out after {} (killed): {}", format_duration(e.duration),
                               e.command);
          },
      },
      value);
}

// Quotes join with the text beside them: a "b c"d gives the two words a and b cd. Reading whole
// characters lets white space of several bytes separate words too.
std::vector<std::string> split_command_words(std::string_view command_template) {
  std::vector<std::string> words;
  std::string current;
  bool in_quotes = false;
  bool started = false;  // a quote alone starts a word, so "" is an empty argument
  for (std::size_t pos = 0; pos < command_template.size();) {
    const auto ch = platform::utf8_char_at(command_template, pos);
    const auto bytes = command_template.substr(pos, ch.size);
    pos += ch.size;
    if (ch.value == U'"') {
      in_quotes = !in_quotes;
      started = true;
    } else if (!in_quotes && platform::is_white_space(ch.value)) {
      if (started) words.push_back(std::move(current));
      // The string was moved from or is still empty; clearing gives it a known state. Runs of
      // blanks add no words, since started stays false.
      current.clear();
      started = false;
    } else {
      current += bytes;
      started = true;
    }
  }
  if (started) words.push_back(std::move(current));
  return words;
}

RuntimeError unclosed_brace_error(std::string_view after_brace, std::string_view word) {
  return {RuntimeError::MissingKey{std::string(first_chars(after_brace, kUnclosedKeyChars)), std::string(word)}};
}

RuntimeError missing_key_error(std::string_view key, std::string_view word) {
  return {RuntimeError::MissingKey{std::string(key), std::string(word)}};
}

std::expected<std::string, RuntimeError> expand_template_word(std::string_view word, const TemplateVars& vars) {
  std::string out;
  std::string_view rest = word;
  for (;;) {
    const auto open = rest.find('{');
    if (open == std::string_view::npos) return out.append(rest);
    out.append(rest.substr(0, open));
    const auto after = rest.substr(open + 1);
    // The first "}" ends the key, so "{a{b}" looks up "a{b". A "}" with no "{" before it is plain
    // text.
    const auto close = after.find('}');
    if (close == std::string_view::npos) return std::unexpected(unclosed_brace_error(after, word));
    const auto key = after.substr(0, close);
    const auto found = vars.find(key);
    if (found == vars.end()) return std::unexpected(missing_key_error(key, word));
    out += found->second;
    rest = after.substr(close + 1);
  }
}

std::expected<std::vector<std::string>, RuntimeError> render_command_template(std::string_view command_template,
                                                                              const TemplateVars& vars) {
  std::vector<std::string> argv;
  for (const auto& word : split_command_words(command_template)) {
    auto expanded = expand_template_word(word, vars);
    if (!expanded) {
      // Show the template as the manifest wrote it, not the one word.
      if (auto* missing = std::get_if<RuntimeError::MissingKey>(&expanded.error().value)) {
        missing->command = std::string(command_template);
      }
      return std::unexpected(std::move(expanded.error()));
    }
    argv.push_back(std::move(*expanded));
  }
  return argv;
}

}  // namespace orv::runtime
