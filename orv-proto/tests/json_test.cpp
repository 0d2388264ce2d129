/*
 * Checks how JSON text becomes typed records and how records become text again, with error
 * messages compared word for word. The sample types are described by Enum and Record
 * specialisations, which decode and encode consult. Text passes through parse_document, which
 * refuses malformed input, and then through decode, which applies the rule attached to each field.
 * Merging repeated keys is a separate step on the parsed document, so a record decoder still sees
 * the repeats and can reject them. The last test calls the message formatting helpers directly.
 */
#include "orv-proto/json.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace orv::proto::json {
namespace {

enum class Color { Red, Green, Blue };
enum class Side { Left, Right };

struct Inner {
  std::uint16_t n = 0;
};

struct Sample {
  std::uint64_t id = 0;
  std::uint32_t width = 0;
  std::int32_t delta = 0;
  std::string name;
  std::optional<std::uint64_t> op;
  bool flag = false;
  Color color = Color::Red;
  std::vector<Inner> inner;
};

// Each initialiser differs from the empty value of its type, so the two can be told apart after
// decoding: an absent count becomes 0, not the 9 given here.
struct Defaults {
  std::uint64_t count = 9;
  bool on = true;
  std::string label = "x";
  Value extra = 1;
};

bool yes() { return true; }
// Stands in for an absent "inner". It also matches what Write::SkipEmpty leaves out, so an empty
// list survives writing and reading back.
std::vector<Inner> no_inner() { return {}; }

}  // namespace

// The unnamed namespace has to be closed first, because a specialisation must be declared in a
// namespace that encloses the primary template.
template <>
struct Enum<Color> {
  static constexpr std::array<std::pair<Color, std::string_view>, 3> values{
      {{Color::Red, "red"}, {Color::Green, "green"}, {Color::Blue, "blue"}}};
};
template <>
struct Enum<Side> {
  static constexpr std::array<std::pair<Side, std::string_view>, 2> values{{{Side::Left, "left"}, {Side::Right, "right"}}};
};
template <>
struct Record<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::tuple{field("n", &Inner::n)};
};
template <>
struct Record<Sample> {
  static constexpr std::string_view name = "Sample";
  // The order is part of the format: it gives the positions of the array form and the order of
  // written keys. Counting from 0, "color" is element 6 and "inner" element 7. An absent "flag"
  // reads as true through yes, although the member itself starts as false.
  static constexpr auto fields = std::tuple{
      field("id", &Sample::id),         field("width", &Sample::width),
      field("delta", &Sample::delta),   field("name", &Sample::name),
      field("op", &Sample::op),         field_or("flag", &Sample::flag, &yes),
      field("color", &Sample::color),   field_or("inner", &Sample::inner, &no_inner, Write::SkipEmpty),
  };
};

template <>
struct Record<Defaults> {
  static constexpr std::string_view name = "Defaults";
  static constexpr auto fields = std::tuple{
      field_default("count", &Defaults::count),
      field_default("on", &Defaults::on),
      field_default("label", &Defaults::label),
      field_default("extra", &Defaults::extra),
  };
};

namespace {

// Folds both stages into one string, with "parse: " marking a failure before decoding. It does not
// call merge_duplicates, which is why a repeated "id" can still be reported as a duplicate field.
std::string decode_error(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return "parse: " + doc.error().message;
  auto r = decode<Sample>(*doc);
  return r ? std::string("ok") : r.error().message;
}

// "flag" is false here because its default is true; a decoder that ignored the key would be
// caught.
constexpr std::string_view kValid =
    R"({"id":1,"width":2,"delta":-3,"name":"n","op":null,"flag":false,"color":"green","inner":[{"n":7}]})";

TEST(JsonRecord, ReadsObjectFormWithEveryRule) {
  auto doc = parse_document(kValid);
  ASSERT_TRUE(doc);
  auto r = decode<Sample>(*doc);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->id, 1u);
  EXPECT_EQ(r->delta, -3);
  EXPECT_FALSE(r->op.has_value());
  EXPECT_FALSE(r->flag);
  EXPECT_EQ(r->color, Color::Green);
  ASSERT_EQ(r->inner.size(), 1u);
  EXPECT_EQ(r->inner[0].n, 7);
}

TEST(JsonRecord, DecoderMessages) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // The numbers sit just past a limit: 4294967296 is 2^32, 2147483648 is 2^31 and 65536 is 2^16,
  // so each is an integer of the wrong size and gives "invalid value". 18446744073709551616 is
  // 2^64, too large for u64, so it arrives as a floating point number and gives "invalid type"
  // instead. Even 1.0 is refused for an integer field.
  const Case cases[] = {
      {R"({"id":-1,"width":2,"delta":0,"name":"","color":"red"})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":1,"width":4294967296,"delta":0,"name":"","color":"red"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":1,"width":1.5,"delta":0,"name":"","color":"red"})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"id":1,"width":1.0,"delta":0,"name":"","color":"red"})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"id":18446744073709551616,"width":1,"delta":0,"name":"","color":"red"})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"id":1,"width":1,"delta":2147483648,"name":"","color":"red"})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"id":1,"width":1,"delta":0,"name":5,"color":"red"})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"7","width":1,"delta":0,"name":"","color":"red"})", R"(invalid type: string "7", expected u64)"},
      {R"({"id":1,"width":1,"delta":0,"name":"","color":"red","flag":null})",
       "invalid type: null, expected a boolean"},
      {R"({"id":1,"width":1,"delta":0,"name":"","color":"teal"})",
       "unknown variant `teal`, expected one of `red`, `green`, `blue`"},
      {R"({"id":1,"width":1,"delta":0,"name":"","color":{"blue":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"id":1,"width":1,"delta":0,"name":"","color":{}})", "invalid value: map, expected map with a single key"},
      {R"({"id":1,"width":1,"delta":0,"name":"","color":[1]})", "invalid type: sequence, expected string or map"},
      {R"({"id":1,"width":1,"delta":0,"name":"","color":"red","inner":[{"n":65536}]})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"id":1,"width":1,"delta":0,"name":"","color":"red","inner":[5]})",
       "invalid type: integer `5`, expected struct Inner"},
      {R"({"id":1,"width":1,"delta":0,"name":"","color":"red","inner":{}})", "invalid type: map, expected a sequence"},
      {R"({"id":1,"width":1,"delta":0,"color":"red"})", "missing field `name`"},
      {R"({"id":1,"id":2,"width":1,"delta":0,"name":"","color":"red"})", "duplicate field `id`"},
      {"null", "invalid type: null, expected struct Sample"},
      {"true", "invalid type: boolean `true`, expected struct Sample"},
      {R"([1,2,3,"n",null,true,"red",[],9])", "invalid length 9, expected fewer elements in array"},
      // "op" and "flag" may be left off; the first required one left off is "color".
      {R"([1,2,3,"n"])", "invalid length 6, expected struct Sample with 8 elements"},
      {R"([1,2,3])", "invalid length 3, expected struct Sample with 8 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.text), c.message) << c.text;
}

TEST(JsonRecord, ArrayFormTakesDefaultsForFieldsLeftOff) {
  // "op" is optional and "flag" has a default: both may be left off, but the
  // required "color" after them may not.
  EXPECT_EQ(decode_error(R"([1,2,3,"n",null,true,"blue"])"), "ok");
  // Five elements fill positions 0 to 4. Position 5, "flag", takes its default, and position 6,
  // "color", has none, so the reported length is 6 and not the 5 that were given.
  auto doc = parse_document(R"([1,2,3,"n",null])");
  auto r = decode<Sample>(*doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid length 6, expected struct Sample with 8 elements");
}

TEST(JsonRecord, UnknownKeysAndTheirRepeatsAreIgnored) {
  // The repeated "x" has values of different types, which shows that unknown values are not
  // checked against each other. The color uses the map form, where a variant without data carries
  // null.
  EXPECT_EQ(decode_error(R"({"x":1,"x":{},"id":1,"width":1,"delta":0,"name":"","color":{"red":null}})"), "ok");
}

TEST(JsonRecord, WritesTableOrderAndOmissionRules) {
  Sample s;
  s.id = 5;
  s.name = "a\"b";
  // An empty optional is still written as null, whereas the empty "inner" disappears. "flag" is
  // written from the member, so the decoding default of true plays no part.
  EXPECT_EQ(to_compact(encode(s)),
            R"({"id":5,"width":0,"delta":0,"name":"a\"b","op":null,"flag":false,"color":"red"})");
  s.inner.push_back(Inner{3});
  s.op = 9;
  EXPECT_EQ(to_compact(encode(s)),
            R"({"id":5,"width":0,"delta":0,"name":"a\"b","op":9,"flag":false,"color":"red","inner":[{"n":3}]})");
}

TEST(JsonRecord, EmptyDefaultsApplyToAbsenceOnly) {
  // The empty object names no key at all, so all four fields take the empty value of their type
  // and "extra" becomes null.
  auto absent = decode<Defaults>(Value::object());
  ASSERT_TRUE(absent);
  EXPECT_EQ(to_compact(encode(*absent)), R"({"count":0,"on":false,"label":"","extra":null})");
  // A short array counts as absence too: 5 fills "count" and the other three fields are defaulted.
  auto short_array = decode<Defaults>(*parse_document("[5]"));
  ASSERT_TRUE(short_array);
  EXPECT_EQ(to_compact(encode(*short_array)), R"({"count":5,"on":false,"label":"","extra":null})");
  // A null is a present value of the wrong type, so it does not trigger the default.
  auto null_count = decode<Defaults>(*parse_document(R"({"count":null})"));
  ASSERT_FALSE(null_count);
  EXPECT_EQ(null_count.error().message, "invalid type: null, expected u64");
}

TEST(JsonRecord, TwoValuedEnumerationListsWithOr) {
  auto r = decode<Side>(Value("up"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unknown variant `up`, expected `left` or `right`");
}

TEST(JsonDocument, RepeatedKeysAreKeptUntilMerged) {
  auto doc = parse_document(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(doc);
  // The size counts members and not distinct keys, so both "a" entries are included until the
  // merge.
  EXPECT_EQ(doc->size(), 3u);
  merge_duplicates(*doc);
  EXPECT_EQ(to_compact(*doc), R"({"a":3,"b":2})");
  // Decoding to a free-form Value merges without a separate call, and does so inside nested
  // objects as well.
  auto free_form = decode<Value>(*parse_document(R"({"x":{"k":1,"k":2}})"));
  EXPECT_EQ(to_compact(*free_form), R"({"x":{"k":2}})");
}

TEST(JsonDocument, MergingKeepsTheLaterValueAtTheEarlierPlace) {
  struct Case {
    std::string_view in;
    std::string_view merged;
  };
  // In the fourth case "b" keeps first place with its later value 3, and "a" keeps second place
  // with 5, ahead of "c". In the last case the first "a" object is replaced whole: its "y" does
  // not survive beside "z".
  const Case cases[] = {
      {R"({})", R"({})"},
      {R"({"a":1})", R"({"a":1})"},
      {R"({"a":1,"a":2,"a":3})", R"({"a":3})"},
      {R"({"b":1,"a":2,"b":3,"c":4,"a":5})", R"({"b":3,"a":5,"c":4})"},
      {R"([{"k":1,"k":{"x":1,"x":2}},{"k":0}])", R"([{"k":{"x":2}},{"k":0}])"},
      {R"({"a":{"y":1,"y":2},"a":{"z":1,"z":2}})", R"({"a":{"z":2}})"},
  };
  for (const auto& c : cases) {
    auto doc = parse_document(c.in);
    ASSERT_TRUE(doc) << c.in;
    merge_duplicates(*doc);
    EXPECT_EQ(to_compact(*doc), c.merged) << c.in;
  }
}

TEST(JsonDocument, MergesAFrameFullOfKeys) {
  // Every key twice, the second time with the larger value; the first
  // appearance decides the order.
  constexpr int kKeys = 20000;
  // Both strings start with the opening brace, so a size above 1 means that a member has already
  // been added and a comma is due.
  std::string text = "{", merged = "{";
  for (int pass = 0; pass < 2; ++pass)
    for (int i = 0; i < kKeys; ++i) text += fmt::format("{}\"k{}\":{}", text.size() > 1 ? "," : "", i, pass * kKeys + i);
  // Only second-pass values are expected: k5 is written as 5 and then as 20005, and the merged
  // text holds 20005.
  for (int i = 0; i < kKeys; ++i) merged += fmt::format("{}\"k{}\":{}", i > 0 ? "," : "", i, kKeys + i);
  text += "}";
  merged += "}";
  auto doc = parse_document(text);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->size(), 2u * kKeys);
  merge_duplicates(*doc);
  EXPECT_EQ(to_compact(*doc), merged);
}

TEST(JsonDocument, RefusesWhatIsNotOneCleanValue) {
  // The entries with NUL bytes give their length explicitly, since a string_view built from a bare
  // literal would end at the first NUL and test a different, shorter text.
  const std::string_view bad[] = {
      "\xEF\xBB\xBF{}",          // byte order mark
      "{\"a\":\"\xff\"}",        // invalid UTF-8
      "{} x",                    // text after the value
      "",                        // nothing
      "{\"a\":1,}",              // trailing comma
      "1e400",                   // out of range
      {"{}\0x", 4},                // text after a NUL byte
      {"\0{}", 3},                 // a NUL byte before the value
      {"{\"a\":\"\0\"}", 9},        // a NUL byte inside a string
  };
  for (auto text : bad) EXPECT_FALSE(parse_document(text)) << text;
  EXPECT_TRUE(parse_document("  {}\n"));
  // The brackets balance, so nesting depth is the only reason left for refusal.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto r = parse_document(deep);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("recursion limit exceeded")) << r.error().message;
}

TEST(JsonMessages, FloatsAndStrings) {
  EXPECT_EQ(format_float(1.0), "1.0");
  EXPECT_EQ(format_float(0.5), "0.5");
  // Large and tiny magnitudes switch to exponent form without a plus sign or padding, while
  // 123456.0 and 0.0001 stay in plain decimals. A whole number keeps ".0", so it cannot be
  // mistaken for an integer in a message.
  EXPECT_EQ(format_float(1e20), "1e20");
  EXPECT_EQ(format_float(123456.0), "123456.0");
  EXPECT_EQ(format_float(1e-7), "1e-7");
  EXPECT_EQ(format_float(0.0001), "0.0001");
  EXPECT_EQ(format_float(-2.5), "-2.5");
  // Newline has a short escape; the control character with value 1 has none and is shown as a
  // braced hexadecimal code.
  EXPECT_EQ(quote_debug("a\"b\\c\nd\x01"), R"("a\"b\\c\nd\u{1}")");
}

}  // namespace
}  // namespace orv::proto::json
