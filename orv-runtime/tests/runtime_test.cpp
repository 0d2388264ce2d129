/*
 * Checks how a command template becomes an argument list: the text is split into words on
 * whitespace outside double quotes, and only then are the {key} markers in each word replaced from
 * a map. That order explains most of the expected results, since a substituted value can hold
 * blanks without being split, and an unquoted blank inside braces tears the marker apart. The
 * first key without a value ends rendering with an error that carries the key and the template.
 * The remaining tests fix the wording of the runtime errors and of the durations shown in them.
 */
#include "orv-runtime/runtime.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orv::runtime {
namespace {

using Words = std::vector<std::string>;
using namespace std::chrono_literals;

struct SplitCase {
  std::string command_template;
  // An empty list means no words at all, which differs from a list holding one empty word, the
  // result of a bare pair of quotes.
  Words words;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << testing::PrintToString(c.command_template); }

class SplitCommandWords : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandWords, SplitsOnWhitespaceOutsideQuotes) {
  EXPECT_EQ(split_command_words(GetParam().command_template), GetParam().words);
}

// Quotes switch splitting off and on without ending a word, so pre"a b"post stays one word. In say
// "\"hi the second quote closes the first despite the backslash, leaving \hi. The literal "c\x01"
// "d" is written in two pieces because \x01d would be read as a single hex escape. Cases are
// numbered by position, so inserting one renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Templates, SplitCommandWords,
    testing::Values(
        SplitCase{R"(a "")", {"a", ""}},  // quotes alone still make a word
        SplitCase{R"("")", {""}},
        SplitCase{"", {}},
        SplitCase{" \t\r\n ", {}},
        SplitCase{"  a   b  ", {"a", "b"}},
        SplitCase{"a\tb\rc\nd\u00a0e", {"a", "b", "c", "d", "e"}},
        SplitCase{"\"a\tb\rc\nd\u00a0e\"", {"a\tb\rc\nd\u00a0e"}},
        // Every other Unicode White_Space character separates too...
        SplitCase{"a\u0085b\u1680c\u2000d\u200ae\u2028f\u2029g\u202fh\u205fi\u3000j\u000bk\u000cl",
                  {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}},
        // ...but a zero-width space and other control characters do not.
        SplitCase{"a\u200bb c\x01" "d", {"a\u200bb", "c\x01" "d"}},
        SplitCase{R"("a b)", {"a b"}},  // an unclosed quote runs to the end
        SplitCase{R"(C:\Tools\run.exe "C:\My Files\in put.txt")", {R"(C:\Tools\run.exe)", R"(C:\My Files\in put.txt)"}},
        SplitCase{"it's here", {"it's", "here"}},
        SplitCase{R"(pre"a b"post)", {"prea bpost"}},
        SplitCase{R"(say "\"hi)", {"say", "\\hi"}}));  // no escape character: the backslash is kept

TEST(RenderCommandTemplate, SubstitutesKeysInEachWord) {
  // The value of `braced` names a key that exists, so a second scan would turn it into 7 and be
  // noticed. The entry with the empty key is what makes {} succeed here.
  const TemplateVars vars{{"id", "7"}, {"spaced", "x y"}, {"braced", "{id}"}, {"", "E"}};
  struct Case {
    std::string command_template;
    Words argv;
  };
  // Blank templates give an empty list and no error, so a caller that needs a program name has to
  // check for that itself.
  const Case cases[] = {
      {"{id}{id}", {"77"}},
      {"pre{id}post", {"pre7post"}},
      {"run {spaced}", {"run", "x y"}},          // a value is never split...
      {"show {braced}", {"show", "{id}"}},       // ...nor scanned again
      {"a}b }", {"a}b", "}"}},                   // a lone closing brace is text
      {R"("{id} now")", {"7 now"}},              // quoting happens before substitution
      {"{}", {"E"}},                             // the empty key is a key like any other
      {"", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    auto argv = render_command_template(c.command_template, vars);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(argv.has_value()) << c.command_template << ": " << argv.error().display();
    EXPECT_EQ(*argv, c.argv) << c.command_template;
  }
}

TEST(RenderCommandTemplate, MissingKeysNameTheKeyAndTheWholeTemplate) {
  const TemplateVars vars{{"id", "7"}};
  // Each letter takes two bytes in UTF-8, so the 20 letters fill 40 bytes and the expected
  // 16-character key is the first 32. Cutting at 16 bytes would leave only eight letters.
  const std::string twenty_two_byte_letters = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                                              "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
  struct Case {
    std::string command_template;
    std::string key;
  };
  // A key runs from the first opening brace to the next closing one, so {a{b} asks for a{b and
  // {{id}} asks for {id. Splitting comes first: {a b} becomes the words {a and b}, and the
  // unclosed first word reports a. Here {} fails because the map has no empty key.
  const Case cases[] = {
      {"run {idd}", "idd"},
      {"run {ID}", "ID"},                                 // keys are case-sensitive
      {"run {id", "id"},                                  // unclosed
      {"run {id}{x", "x"},
      {"go {abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnop"},
      {"go {" + twenty_two_byte_letters, twenty_two_byte_letters.substr(0, 32)},  // 16 characters, not bytes
      {"a{", ""},
      {"a {x} b {y}", "x"},                               // the first failing word stops rendering
      {R"(x "{ id }")", " id "},                          // a quoted key keeps its blanks
      {"x { id }", ""},                                   // unquoted, "{" is a word of its own
      {"{a{b}", "a{b"},
      {"{{id}}", "{id"},                                  // doubled braces are no escape
      {"{}", ""},
      {"{a b}", "a"},
  };
  for (const auto& c : cases) {
    auto argv = render_command_template(c.command_template, vars);
    ASSERT_FALSE(argv.has_value()) << c.command_template;
    const auto* missing = std::get_if<RuntimeError::MissingKey>(&argv.error().value);
    // Stops before the pointer is used if the error holds another alternative.
    ASSERT_NE(missing, nullptr) << c.command_template;
    EXPECT_EQ(missing->key, c.key) << c.command_template;
    EXPECT_EQ(missing->command, c.command_template);
  }
}

// The display adds its own braces around the key, so an unclosed {id is still shown as {id}, and
// an empty key as {}.
TEST(RenderCommandTemplate, MissingKeyDisplayShowsKeyInBracesThenTemplate) {
  auto argv = render_command_template("run {id", {});
  ASSERT_FALSE(argv.has_value());
  EXPECT_EQ(argv.error().display(), "no value for substitution key {id} in command: run {id");

  argv = render_command_template("a{", {});
  ASSERT_FALSE(argv.has_value());
  EXPECT_EQ(argv.error().display(), "no value for substitution key {} in command: a{");

  argv = render_command_template(R"(x "{ id }")", {});
  ASSERT_FALSE(argv.has_value());
  EXPECT_EQ(argv.error().display(), R"(no value for substitution key { id } in command: x "{ id }")");
}

// Called directly, the function knows only its own word, so that word takes the place of the
// template in the error. It is shown as given, not as the half-expanded 7-{x}.
TEST(ExpandTemplateWord, NamesTheWordItself) {
  auto word = expand_template_word("{id}-{x}", TemplateVars{{"id", "7"}});
  ASSERT_FALSE(word.has_value());
  EXPECT_EQ(word.error().display(), "no value for substitution key {x} in command: {id}-{x}");
}

TEST(RuntimeError, DisplayTexts) {
  EXPECT_EQ(RuntimeError{RuntimeError::EmptyCommand{}}.display(), "command template produced an empty command");
  EXPECT_EQ(RuntimeError{RuntimeError::NoSessionRole{"psyche_init"}}.display(),
            "manifest declares no [session.psyche_init] role");
  EXPECT_EQ(RuntimeError{RuntimeError::SpawnFailed{platform::IoError::other("no such program")}}.display(),
            "failed to spawn session: no such program");
  // Kept in a variable because the comma inside the braces would split the macro's arguments.
  const RuntimeError timed_out{RuntimeError::InvocationTimedOut{5s, "sleep 9"}};
  EXPECT_EQ(timed_out.display(),
            "bounded invocation timed out after 5s (killed): sleep 9");
}

// Seconds are the largest unit, so 90s does not become minutes. Otherwise the largest unit that
// fits at least once is used, with the rest as a decimal fraction without trailing zeros: 1500ms
// gives 1.5s, while 250ms stays in milliseconds. Zero falls through to nanoseconds.
TEST(FormatDuration, UsesTheLargestWholeUnit) {
  EXPECT_EQ(format_duration(5s), "5s");
  EXPECT_EQ(format_duration(1500ms), "1.5s");
  EXPECT_EQ(format_duration(250ms), "250ms");
  EXPECT_EQ(format_duration(1001ms), "1.001s");
  EXPECT_EQ(format_duration(1us), "1\u00b5s");
  EXPECT_EQ(format_duration(2500ns), "2.5\u00b5s");
  EXPECT_EQ(format_duration(100ns), "100ns");
  EXPECT_EQ(format_duration(0ns), "0ns");
  EXPECT_EQ(format_duration(90s), "90s");
}

}  // namespace
}  // namespace orv::runtime
