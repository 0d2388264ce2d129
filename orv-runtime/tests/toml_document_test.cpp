// TOML text as an untrusted input: keys defined twice, size and depth limits,
// and texts that are not TOML at all.

#include "orv-runtime/toml_document.hpp"

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orv-runtime/manifest.hpp"
#include "orv-runtime/toml_outline.hpp"

namespace orv::runtime {
namespace {

// Reduces a parse to one string, so a single EXPECT_EQ covers both outcomes: "<parsed>" stands for
// success, anything else is the error's message without its position.
std::string parse_error(std::string_view text) {
  auto doc = parse_toml(text);
  return doc ? "<parsed>" : doc.error().message;
}

// `name` becomes part of the test's name, so it must be unique and hold only letters, digits or
// underscores; `message` is compared in full.
struct DuplicateCase {
  std::string name;
  std::string document;
  std::string message;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const DuplicateCase& c, std::ostream* os) { *os << c.name; }

class DuplicateKeys : public testing::TestWithParam<DuplicateCase> {};

TEST_P(DuplicateKeys, NameTheKeyAndItsTable) { EXPECT_EQ(parse_error(GetParam().document), GetParam().message); }

// For HeaderThroughValue the header gives the names a, b, c. `a` is a table but `b` holds 1, so
// the collision is at index 1: the key told is `b`, and the names before it, here `a`, form the
// table path.
const DuplicateCase kDuplicateCases[] = {
    {"InRoot", "x = 1\nx = 2\n", "duplicate key `x` in document root"},
    {"InTable", "[adapter]\nname = \"a\"\nname = \"b\"\n", "duplicate key `name` in table `adapter`"},
    {"InNestedTable", "[shell.tunnel]\nenable = true\nenable = false\n",
     "duplicate key `enable` in table `shell.tunnel`"},
    {"TableHeaderTwice", "[adapter]\nname = \"a\"\n[adapter]\n", "duplicate key `adapter` in document root"},
    {"MapEntryTwice", "[hooks.a]\nfires = \"x\"\n[hooks.a]\nfires = \"y\"\n", "duplicate key `a` in table `hooks`"},
    {"InInlineTable", "shell = { spawn = \"a\", spawn = \"b\" }\n", "duplicate key `spawn` in table `shell`"},
    {"InInlineTableInArray", "[x]\nlist = [{ a = 1, a = 2 }]\n", "duplicate key `a` in table `x.list`"},
    {"DottedKeyThroughValue", "a = 1\na.b = 2\n", "duplicate key `a` in document root"},
    {"DottedKeyAfterHeader", "[t]\na.b = 1\na.b = 2\n", "duplicate key `b` in table `t.a`"},
    {"HeaderThroughValue", "[a]\nb = 1\n[a.b.c]\nd = 1\n", "duplicate key `b` in table `a`"},
    {"HeaderThroughInlineTable", "a = { x = 1 }\n[a.b]\n", "duplicate key `a` in document root"},
    {"TableOverArrayOfTables", "[[a]]\n[a]\n", "duplicate key `a` in document root"},
    // The parser points at the line after such a header: another header there
    // is not the one at fault.
    {"HeaderThroughInlineTableThenHeader", "[env]\nHOME = \"x\"\ncapabilities = { a = 1 }\n[env.capabilities.b]\n[c]\n",
     "duplicate key `capabilities` in table `env`"},
    {"HeaderThroughInlineTableThenBlankAndHeader", "a = { x = 1 }\n[a.b]\n\n[c]\n", "duplicate key `a` in document root"},
    {"HeaderThroughStaticArrayThenHeader", "capabilities = [1]\n[env]\nHOME = \"x\"\n[[capabilities]]\n[c]\n",
     "duplicate key `capabilities` in document root"},
    {"TableHeaderThroughStaticArrayThenHeader", "capabilities = [1]\n[capabilities.x]\n[env]\n",
     "duplicate key `capabilities` in document root"},
    {"QuotedKeys", "[\"my table\"]\n\"k 1\" = 1\n'k 1' = 2\n", "duplicate key `k 1` in table `my table`"},
    {"EscapedKey", "\"a\\u0062\" = 1\nab = 2\n", "duplicate key `ab` in document root"},
    {"AfterMultilineString", "s = \"\"\"\n[not.a.header]\nx = 1\n\"\"\"\nx = 1\nx = 2\n",
     "duplicate key `x` in document root"},
};

INSTANTIATE_TEST_SUITE_P(Documents, DuplicateKeys, testing::ValuesIn(kDuplicateCases),
                         [](const auto& info) { return info.param.name; });

TEST(DuplicateKeys, AreReportedWhereTheSecondDefinitionStands) {
  auto doc = parse_toml("[adapter]\nname = \"a\"\nname = \"b\"\n");
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().line, 3u);
  // The manifest reader must pass the retold message on unchanged inside its Parse alternative;
  // std::get throws if the error holds another one.
  auto m = parse_manifest("[adapter]\nname = \"a\"\nname = \"b\"\n");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(std::get<ManifestError::Parse>(m.error().value).error.message, "duplicate key `name` in table `adapter`");
}

TEST(Limits, TextOverTheSizeLimitIsRefusedUnparsed) {
  std::string text = "x = \"";
  // The text is well-formed TOML, so only its size can refuse it: 5 bytes before the filler,
  // 131072 of filler and 2 after make 131079.
  text.append(kMaxTomlTextBytes, 'a');
  text += "\"\n";
  EXPECT_EQ(parse_error(text), "document of " + std::to_string(text.size()) + " bytes is larger than the limit of " +
                                   std::to_string(kMaxTomlTextBytes) + " bytes");
  // A text of exactly the limit is accepted, since only a larger one is refused; newlines alone
  // make an empty document.
  EXPECT_EQ(parse_error(std::string(kMaxTomlTextBytes, '\n')), "<parsed>");
}

// The parser checks each new table against every table made so far; these are
// the texts that make it work hardest, at the largest size accepted.
TEST(Limits, HardestTextsUnderTheSizeLimitStillParse) {
  // Builds a text in two passes: `first` makes new tables until half the limit is reached, then
  // `again` returns to them in the same order, so that each lookup meets a document already full
  // of tables.
  const auto fill = [](const std::function<std::string(int)>& first, const std::function<std::string(int)>& again) {
    std::string text;
    int made = 0;
    while (text.size() < kMaxTomlTextBytes / 2) text += first(made++);
    for (int i = 0; i < made; ++i) {
      const std::string line = again(i);
      // Checked before appending, so the second pass stops short of the limit instead of crossing
      // it.
      if (text.size() + line.size() > kMaxTomlTextBytes) break;
      text += line;
    }
    return text;
  };
  const auto n = [](int i) { return std::to_string(i); };
  // Used for both passes: the second `[[k0]]` adds another element to the array the first one
  // made.
  const auto table_array = [&](int i) { return "[[k" + n(i) + "]]\n"; };
  const std::string arrays = fill(table_array, table_array);
  // `k0.a=1` makes the table `k0` through a dotted key, and `k0.b=1` later extends it, which is no
  // redefinition because the last segments differ.
  const std::string dotted = fill([&](int i) { return "k" + n(i) + ".a=1\n"; },  //
                                  [&](int i) { return "k" + n(i) + ".b=1\n"; });
  // `[k0.a]` makes `k0` only implicitly, so a later `[k0]` may still define it once.
  const std::string implicit = fill([&](int i) { return "[k" + n(i) + ".a]\n"; },  //
                                    [&](int i) { return "[k" + n(i) + "]\n"; });
  for (const auto* text : {&arrays, &dotted, &implicit}) {
    // An oversized text would be turned away before parsing and never reach the costly path.
    ASSERT_LE(text->size(), kMaxTomlTextBytes);
    EXPECT_EQ(parse_error(*text), "<parsed>");
  }
}

TEST(Limits, DeepNestingIsRefusedBeforeParsing) {
  const std::string deep_error = "document nests deeper than " + std::to_string(kMaxTomlDepth) + " levels";
  // 20001 segments take 40001 bytes. Every text here has to stay under the size limit, because
  // that check runs first and would answer with its own message.
  std::string dotted = "a";
  for (int i = 0; i < 20000; ++i) dotted += ".a";
  std::string arrays = "x = " + std::string(5000, '[') + std::string(5000, ']') + "\n";
  std::string inline_tables = "x = ";
  for (int i = 0; i < 3000; ++i) inline_tables += "{a=";
  inline_tables += "1" + std::string(3000, '}') + "\n";

  EXPECT_EQ(parse_error(dotted + " = 1\n"), deep_error);
  EXPECT_EQ(parse_error("[" + dotted + "]\n"), deep_error);
  EXPECT_EQ(parse_error("[[" + dotted + "]]\n"), deep_error);
  EXPECT_EQ(parse_error(arrays), deep_error);
  EXPECT_EQ(parse_error(inline_tables), deep_error);
  // Inside an array and an inline table the dotted key's segments add to the levels already open,
  // so this path needs its own check.
  EXPECT_EQ(parse_error("x = [{ " + dotted + " = 1 }]\n"), deep_error);

  auto m = parse_manifest(dotted + " = 1\n");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(std::get<ManifestError::Parse>(m.error().value).error.message, deep_error);
}

// Every level counts once, however it is written: a document exactly at the
// limit parses, one level more is refused. An array of tables is a level
// of its own, between the header's key and its tables.
TEST(Limits, EachLevelCountsOnceUpToTheLimit) {
  const std::string deep_error = "document nests deeper than " + std::to_string(kMaxTomlDepth) + " levels";
  // Joins `levels` copies of `part` with dots: keys(3, "t") gives "t.t.t". `levels` must be at
  // least 1, as one part is written in any case.
  const auto keys = [](std::size_t levels, std::string_view part) {
    std::string key(part);
    for (std::size_t i = 1; i < levels; ++i) key += "." + std::string(part);
    return key;
  };
  // The key `x` is the first level, so only levels - 1 brackets are opened: nested(3, "[", "]")
  // gives "x = [[1]]".
  const auto nested = [](std::size_t levels, std::string_view open, std::string_view close) {
    std::string text = "x = ";
    for (std::size_t i = 1; i < levels; ++i) text += open;
    text += "1";
    for (std::size_t i = 1; i < levels; ++i) text += close;
    return text + "\n";
  };
  struct Case {
    const char* what;
    std::function<std::string(std::size_t levels)> text;
  };
  // Each text must come to exactly n levels. In the array of tables case `[[t]]` counts 2, the n -
  // 3 further keys one each, and the array made by the second header one more: 2 + (n - 3) + 1 =
  // n.
  const std::vector<Case> cases = {
      {"a table header", [&](std::size_t n) { return "[" + keys(n, "t") + "]\n"; }},
      {"a header of quoted keys", [&](std::size_t n) { return "[" + keys(n, "'t'") + "]\n"; }},
      {"a key under a header", [&](std::size_t n) { return "[" + keys(n - 1, "t") + "]\nk = 1\n"; }},
      {"a header through an array of tables",
       [&](std::size_t n) { return "[[t]]\n[[\"t\"." + keys(n - 3, "t") + "]]\n"; }},
      {"a dotted key", [&](std::size_t n) { return keys(n, "k") + " = 1\n"; }},
      {"arrays", [&](std::size_t n) { return nested(n, "[", "]"); }},
      {"inline tables", [&](std::size_t n) { return nested(n, "{a = ", "}"); }},
  };
  for (const auto& c : cases) {
    // Adds the case's description to a failure, which would otherwise show only the shared loop
    // lines.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_error(c.text(kMaxTomlDepth)), "<parsed>");
    // The wording matters as well as the refusal: a syntax error in a generated text would also
    // fail to parse, but with another message.
    EXPECT_EQ(parse_error(c.text(kMaxTomlDepth + 1)), deep_error);
  }
}

TEST(Limits, BracketsInStringsAndCommentsAreNotNesting) {
  // 2000 is far past the depth limit, so counting the brackets of even one string or comment would
  // refuse the document.
  const std::string brackets(2000, '[');
  // Covers all four string forms, a comment and a quoted key; the dots inside "x.y.z" do not split
  // it, so it is one segment.
  const std::string text = "a = \"" + brackets + "\"\nb = '" + brackets + "'\nc = \"\"\"\n" + brackets +
                           "\n\"\"\"\nd = '''" + brackets + "'''\n# " + brackets + "\n\"x.y.z\" = \"" + brackets +
                           ".a.b\"\n";
  EXPECT_EQ(parse_error(text), "<parsed>");
}

TEST(Limits, ManifestDepthsAreWellWithin) {
  std::string key = "k";
  for (int i = 0; i < 30; ++i) key += ".k";
  // The header has 32 keys, `x` makes 33, two arrays 35, the inline table with its key `y` 36 and
  // the last array 37, against a limit of 128.
  EXPECT_EQ(parse_error("[profiles." + key + "]\nx = [[{ y = [1] }]]\n"), "<parsed>");
}

TEST(Outline, CountsEachLevelOnce) {
  EXPECT_FALSE(toml_text::scan_outline("a.b.c = 1\n", 3).too_deep);
  EXPECT_TRUE(toml_text::scan_outline("a.b.c.d = 1\n", 3).too_deep);
  // The key adds to its header's depth: two levels for `a.b` and one for `c` make 3, which fits a
  // limit of 3 but not of 2.
  EXPECT_FALSE(toml_text::scan_outline("[a.b]\nc = 1\n", 3).too_deep);
  EXPECT_TRUE(toml_text::scan_outline("[a.b]\nc = 1\n", 2).too_deep);
  // An array of tables is a level of its own, under whatever name a later
  // header gives it.
  EXPECT_FALSE(toml_text::scan_outline("[[a]]\n['a'.\"b\"]\nc = 1\n", 4).too_deep);
  // `a` counts 2 as an array of tables, `b` and `c` one each, so 4 levels. The quotes must not
  // hide that 'a' is the array named before.
  EXPECT_TRUE(toml_text::scan_outline("[[a]]\n['a'.\"b\"]\nc = 1\n", 3).too_deep);
  // The escape spells `a`, so `[a.b]` passes through the array and reaches 3; comparing the keys
  // as written would count only 2.
  EXPECT_TRUE(toml_text::scan_outline("[[\"\\u0061\"]]\n[a.b]\n", 2).too_deep);
  const auto deep = toml_text::scan_outline("x = 1\ny = [[[1]]]\n", 3).too_deep;
  ASSERT_TRUE(deep.has_value());
  // With `y` as level 1, the brackets in columns 5, 6 and 7 reach 2, 3 and 4, so the third is the
  // first past the limit.
  EXPECT_EQ(*deep, (toml_text::TextPosition{2, 7}));
}

TEST(Outline, FindsEveryKeyWithItsTable) {
  std::vector<std::string> seen;
  toml_text::scan_outline("top = 1\n[t.u]\nk.\"q r\" = { in = [{ deep = 1 }] }\n[[arr]]\n", 64,
                          [&](const toml_text::KeySite& site) {
                            // Each entry reads kind, table path, "|", the key's own segments, then
                            // "@line:column"; quoted segments keep their quotes because `raw` is
                            // the text as written.
                            std::string line = site.header ? "header " : "key ";
                            for (const auto& s : site.table) line += std::string(s.raw) + "/";
                            line += "|";
                            for (const auto& s : site.segments) line += std::string(s.raw) + "/";
                            line += "@" + std::to_string(site.at.line) + ":" + std::to_string(site.at.column);
                            seen.push_back(line);
                            return true;
                          });
  // Headers report an empty table path. `deep` stands under `in` just once, as the inline table
  // inside the array has no key of its own to add.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "key |top/@1:1",
                      "header |t/u/@2:1",
                      "key t/u/|k/\"q r\"/@3:1",
                      "key t/u/k/\"q r\"/|in/@3:13",
                      "key t/u/k/\"q r\"/in/|deep/@3:21",
                      "header |arr/@4:1",
                  }));
}

// No text, however mangled, may crash or hang the reader. Mutations of a full
// manifest stand in for what a careless or hostile author could write.
TEST(Robustness, MangledManifestsNeverCrash) {
  const std::string base = R"toml([adapter]
name = "m"
kind = { shell = {} }
version = "1"
min_orv_core_version = "0"
hostable_types = ["a", 'b']
[session.self]
command = """run
{id}"""
[[hints]]
text = 'x'
[shell]
spawn = "run {id}"
over_cap = "approve"
capabilities.c = [["x"], "always", "k"]
tunnel = { enable = true, protocol = "p" }
when = 1979-05-27T07:32:00.5+01:00
ratio = -1.5e3
)toml";
  // Mostly characters that carry meaning in TOML, plus bytes above ASCII: inserted one at a time,
  // they often leave broken UTF-8.
  const std::string alphabet = "[]{}\"'=.,#\n \\ax1-_:\xc3\xa9\xff";
  // The fixed seed gives the same sequence of numbers on every run, so a failing round can be
  // repeated.
  std::mt19937 rng(1234);
  for (int round = 0; round < 3000; ++round) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      // The + 1 lets an edit land at the very end of the text, where inserting is valid but there
      // is nothing to erase.
      const std::size_t at = rng() % (text.size() + 1);
      switch (rng() % 3) {
        case 0: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        case 1: if (at < text.size()) text.erase(at, 1 + rng() % 8); break;
        // Copies up to 39 bytes from elsewhere in the text, which can repeat keys and headers. The
        // text cannot be empty here, where % would divide by zero: at most six edits erase 8 bytes
        // each.
        default: text.insert(at, text.substr(rng() % text.size(), rng() % 40)); break;
      }
    }
    auto m = parse_manifest(text);
    // Either outcome is accepted, since some edits leave a valid manifest; a refusal must still be
    // able to describe itself.
    if (!m) {
      EXPECT_FALSE(m.error().debug().empty());
    }
  }
}

}  // namespace
}  // namespace orv::runtime
