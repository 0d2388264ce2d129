/*
 * Checks how envelopes become frames, a four-byte big-endian length followed by a JSON body, and
 * how frames become envelopes again, down to exact bytes and error messages. Expected frames are
 * built by hand from body text, so the writer and the reader are each held against something
 * besides one another. Bodies with long texts, and generated ones, are also compared with what the
 * JSON library itself writes or reports. The tests share no state, so they can run in any order.
 */
#include "orv-daemon/protocol/codec.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "orv-daemon/protocol/msg.hpp"
#include "orv-daemon/protocol/transport.hpp"

namespace orv::daemon {
namespace {

using platform::IoErrorKind;
using platform::SpanReader;
using platform::VecWriter;

// Copies the whole view, NUL bytes included, so the result owns its bytes and may outlive the text
// it came from.
std::vector<std::byte> bytes_of(std::string_view s) {
  auto b = platform::as_bytes(s);
  return {b.begin(), b.end()};
}

// Builds a frame without the code under test. The length goes first, highest byte first, each cast
// keeping the low eight bits: a body of 85 bytes starts with 00 00 00 55 in hex. The body has to
// be shorter than 4 GiB for its length to fit.
std::vector<std::byte> frame_of(std::string_view body) {
  auto len = static_cast<std::uint32_t>(body.size());
  std::vector<std::byte> f{std::byte(len >> 24), std::byte(len >> 16), std::byte(len >> 8), std::byte(len)};
  auto b = bytes_of(body);
  f.insert(f.end(), b.begin(), b.end());
  return f;
}

// Puts a correct length before the body, so a failure comes from what the body holds and not from
// the framing. The frame is local, so the envelope returned has to own its texts.
IoResult<Envelope> read_body(std::string_view body) {
  auto f = frame_of(body);
  SpanReader r(f);
  return read_envelope_frame(r);
}

TEST(Frame, HelloFrameBytes) {
  VecWriter w;
  ASSERT_TRUE(send_hello(w, Role::Brain));
  // The body is spelled out rather than encoded, so a change in key order, spacing, version or
  // role name fails here. The 89 bytes checked below are these 85 and the four of the length.
  constexpr std::string_view body = R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})";
  ASSERT_EQ(body.size(), 85u);
  EXPECT_EQ(w.bytes(), frame_of(body));
  EXPECT_EQ(w.bytes().size(), 89u);
}

TEST(Frame, WriterRefusesOversizeBodyAndWritesNothing) {
  // {"protocol_version":1,"kind":"k","payload":"...."} with the string sized
  // so the body is exactly the limit, then one byte more.
  const std::size_t overhead = std::string_view(R"({"protocol_version":1,"kind":"k","payload":""})").size();
  // The fixed part of the body is 46 bytes and the limit is 16777216, so 16777170 letters fill it
  // exactly. The letters need no escaping, which keeps one letter at one byte. A body at the limit
  // has to be both written and read.
  Envelope env = Envelope::make("k", Value(std::string(MAX_FRAME_LEN - overhead, 'x')));
  VecWriter ok;
  ASSERT_TRUE(write_envelope_frame(ok, env));
  EXPECT_EQ(ok.bytes().size(), 4 + std::size_t{MAX_FRAME_LEN});
  SpanReader r(ok.bytes());
  auto back = read_envelope_frame(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload.get_ref<const std::string&>().size(), MAX_FRAME_LEN - overhead);

  // One more letter makes the body 16777217 bytes, the size named in the message.
  env.payload = Value(std::string(MAX_FRAME_LEN - overhead + 1, 'x'));
  VecWriter refused;
  auto err = write_envelope_frame(refused, env);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(err.error().message, "frame too large: 16777217 bytes");
  // The size has to be checked before the length is written. A length sent without its body would
  // leave the other end taking later bytes for that body.
  EXPECT_TRUE(refused.bytes().empty());
}

TEST(Frame, ReaderRefusesOversizeLengthWithoutReadingBody) {
  // The length bytes 01 00 00 01 give 16777217, one over the limit, and a single body byte
  // follows. Reading the body before checking the length would end in UnexpectedEof instead of
  // InvalidData.
  std::vector<std::byte> data{std::byte{1}, std::byte{0}, std::byte{0}, std::byte{1}, std::byte{'{'}};
  SpanReader r(data);
  auto env = read_envelope_frame(r);
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(env.error().message, "frame too large: 16777217 bytes");
  // Just the four length bytes were taken; the brace is still unread.
  EXPECT_EQ(r.consumed(), 4u);
}

// Covers a stream that ends inside the length, one that ends inside the body, and one with no
// bytes at all. All three give the same error kind, so a caller can't tell an empty stream from a
// cut frame by the kind alone.
TEST(Frame, TruncatedStreamsAreUnexpectedEof) {
  std::vector<std::byte> two{std::byte{0}, std::byte{0}};
  SpanReader r1(two);
  auto e1 = read_envelope_frame(r1);
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().kind, IoErrorKind::UnexpectedEof);

  auto f = frame_of(R"({"protocol_version":1,"kind":"x"})");
  // The length still says 33 while 30 body bytes are left, so the reader runs out before any JSON
  // is parsed.
  f.resize(f.size() - 3);
  SpanReader r2(f);
  auto e2 = read_envelope_frame(r2);
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().kind, IoErrorKind::UnexpectedEof);

  std::vector<std::byte> none;
  SpanReader r3(none);
  EXPECT_EQ(read_envelope_frame(r3).error().kind, IoErrorKind::UnexpectedEof);
}

TEST(Frame, BodiesThatAreNoEnvelope) {
  struct Case {
    std::string_view body;
    // An empty start matches every message, so those cases check the error kind and leave the
    // wording open.
    std::string_view message_start;
  };
  // The body with a NUL needs its size given, since a view made from a plain literal would stop at
  // the NUL. The envelope takes 40 bytes, and the NUL and "garbage" make it 48. The last two
  // bodies start with a byte order mark and hold a broken UTF-8 sequence: 0xc3 has to be followed
  // by a continuation byte, and 0x28 is none.
  const Case cases[] = {
      {"", ""},
      {R"({"protocol_version":1,"kind":"a","kind":"b"})", "duplicate field `kind`"},
      {R"({"protocol_version":1,"kind":"a"} x)", ""},
      {std::string_view("{\"protocol_version\":1,\"kind\":\"sessions\"}\0garbage", 48), "trailing characters"},
      {R"({"kind":"a"})", "missing field `protocol_version`"},
      {R"({"protocol_version":-1,"kind":"a"})", "invalid value: integer `-1`, expected u32"},
      {R"({"protocol_version":1,"kind":7})", "invalid type: integer `7`, expected a string"},
      {R"([1])", "invalid length 1, expected struct Envelope with 3 elements"},
      {R"([1,"a",null,4])", "invalid length 4, expected fewer elements in array"},
      {R"("hello")", R"(invalid type: string "hello", expected struct Envelope)"},
      {"\xEF\xBB\xBF{\"protocol_version\":1,\"kind\":\"a\"}", ""},
      {"{\"protocol_version\":1,\"kind\":\"\xc3\x28\"}", ""},
  };
  for (const auto& c : cases) {
    auto env = read_body(c.body);
    ASSERT_FALSE(env) << c.body;
    EXPECT_EQ(env.error().kind, IoErrorKind::InvalidData) << c.body;
    EXPECT_TRUE(env.error().message.starts_with(c.message_start)) << env.error().message;
  }
}

// Pins what the reader accepts beyond the form the writer gives: unknown fields are skipped, a
// version other than 1 is passed on as it is, a missing payload reads as null, and an array may
// give the fields by position. An array may leave out the payload but not the kind.
TEST(Frame, LenientForms) {
  auto a = read_body(R"({"protocol_version":7,"kind":"sessions","extra":[1,2]})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->protocol_version, 7u);
  EXPECT_TRUE(a->payload.is_null());

  auto b = read_body(R"([1,"sessions"])");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->kind, "sessions");
  EXPECT_TRUE(b->payload.is_null());

  // Inside the payload a repeated key keeps the later value in the earlier place.
  auto c = read_body(R"({"protocol_version":1,"kind":"k","payload":{"a":1,"b":2,"a":3}})");
  ASSERT_TRUE(c);
  EXPECT_EQ(proto::json::to_compact(c->payload), R"({"a":3,"b":2})");
}

TEST(Frame, WrittenKeysAreInOrderWithoutSpaces) {
  // "z" is put in before "a", so an object type that sorts its keys would fail this test.
  Value payload = Value::object();
  payload["z"] = 1;
  payload["a"] = "x y";
  auto f = encode_frame(Envelope::make("kind", payload));
  ASSERT_TRUE(f);
  // Skips the four length bytes. The view points into the frame, so it is good only while `f`
  // lives.
  std::string_view body(reinterpret_cast<const char*>(f->data()) + 4, f->size() - 4);
  EXPECT_EQ(body, R"({"protocol_version":1,"kind":"kind","payload":{"z":1,"a":"x y"}})");
}

// Long plain texts are read apart from the rest of a body; what a body
// reads as, and every message about a bad one, stays the JSON reader's own.
TEST(Frame, BodiesWithLongTextsReadAsTheyAre) {
  const std::string a(5000, 'A'), b(6000, 'b');
  const std::string utf8 = "\xc3\xa9" + std::string(5000, 'x');
  // The bodies go to parse_envelope without a length in front. Each expected payload is compact
  // text, so spaces around a colon in a body are gone from it; the text "null" is a payload that
  // reads well, unlike an empty one.
  const struct {
    std::string body;
    std::string payload;  // compact; empty: the reading fails
  } cases[] = {
      {R"({"protocol_version":1,"kind":"k","payload":{"d":")" + a + R"(","n":2}})", R"({"d":")" + a + R"(","n":2})"},
      {R"([1,"k",{"x":[")" + a + R"(",")" + b + R"("]}])", R"({"x":[")" + a + R"(",")" + b + R"("]})"},
      // A repeated key keeps the later text.
      {R"({"protocol_version":1,"kind":"k","payload":{"d":")" + a + R"(","d":")" + b + R"("}})", R"({"d":")" + b + R"("})"},
      // Keys, escapes, other characters and texts holding a NUL are read
      // as ever.
      {R"({"protocol_version":1,"kind":"k","payload":{")" + a + R"(":1}})", R"({")" + a + R"(":1})"},
      {R"({"protocol_version":1,"kind":"k","payload":{")" + a + R"(" : ")" + b + R"("}})", R"({")" + a + R"(":")" + b + R"("})"},
      {R"({"protocol_version":1,"kind":"k","payload":{"d":")" + a + R"(\n"}})", R"({"d":")" + a + R"(\n"})"},
      {R"({"protocol_version":1,"kind":"k","payload":{"d":")" + a + R"(\"\\\"","e":")" + b + R"("}})",
       R"({"d":")" + a + R"(\"\\\"","e":")" + b + R"("})"},
      {R"({"protocol_version":1,"kind":"k","payload":{"d":")" + utf8 + R"("}})", R"({"d":")" + utf8 + R"("})"},
      {R"({"protocol_version":1,"kind":"k","payload":{"z":"\u0000","d":")" + a + R"("}})",
       R"({"z":"\u0000","d":")" + a + R"("})"},
      {R"({"protocol_version":1,"kind":")" + a + R"(","payload":null})", "null"},
      // Bad bodies are named as the reader names them, at their place in
      // the body as it came.
      {R"({"protocol_version":1,"kind":"k","payload":{"d":")" + a + R"(",}})", ""},
      {R"({"protocol_version":1,"kind":"k","payload":{"d":")" + a + R"("} x})", ""},
      {R"({"protocol_version":1,"kind":"k","payload":{"d":")" + a + "\t" + b + R"("}})", ""},
      {R"({"protocol_version":1,"kind":"k","payload":{"d":")" + a + R"("})", ""},
      {R"({"protocol_version":1,"kind":"k","payload":{"d":")" + a, ""},
      {R"({"protocol_version":1,"kind":"k","payload":{"d":")" + a + "\"}}" + std::string(1, '\0'), ""},
      {R"({"protocol_version":1,"payload":{"d":")" + a + R"("}})", ""},
  };
  for (const auto& c : cases) {
    // Cuts the label to 60 bytes at most, so a failure doesn't print thousands of letters.
    const std::string_view label(c.body.data(), std::min<std::size_t>(c.body.size(), 60));
    // The bytes are a temporary, gone when this statement ends, so the envelope can't keep views
    // into them.
    auto env = parse_envelope(bytes_of(c.body));
    if (c.payload.empty()) {
      ASSERT_FALSE(env) << label;
      EXPECT_EQ(env.error().kind, IoErrorKind::InvalidData) << label;
      // When the plain JSON reader refuses the body too, both messages have to be equal, positions
      // included. A body that is good JSON but no envelope has no such reference and skips the
      // comparison.
      auto reference = proto::json::parse_document(c.body);
      if (!reference) {
        EXPECT_EQ(env.error().message, reference.error().message) << label;
      }
      continue;
    }
    ASSERT_TRUE(env) << label << ": " << env.error().message;
    EXPECT_EQ(proto::json::to_compact(env->payload), c.payload) << label;
  }
  // Takes the last case, the one without a kind, so that case has to stay at the end of the table.
  // It is good JSON, which is why the loop had no message to compare it with.
  auto missing = parse_envelope(bytes_of(cases[std::size(cases) - 1].body));
  EXPECT_EQ(missing.error().message, "missing field `kind`");
}

// The library's own frame of an envelope: what encode_frame must give.
std::vector<std::byte> library_frame(const Envelope& env) { return frame_of(proto::json::to_compact(proto::json::encode(env))); }

// Writes `env` with encode_frame, which must give the library's own frame,
// and reads that frame back; nothing when either step fails.
std::optional<Envelope> through_frame(const Envelope& env, std::string_view label) {
  auto f = encode_frame(env);
  if (!f) {
    ADD_FAILURE() << label << ": not written: " << f.error().display();
    return std::nullopt;
  }
  // A differing frame is recorded as a failure but doesn't stop the helper: the frame is still
  // read back and its envelope returned.
  EXPECT_TRUE(*f == library_frame(env)) << label;
  // parse_envelope takes the body alone, so the four length bytes are cut off.
  auto back = parse_envelope(std::span(*f).subspan(4));
  if (!back) {
    ADD_FAILURE() << label << ": not read back: " << back.error().display();
    return std::nullopt;
  }
  return std::move(*back);
}

// Long plain texts are written apart from the rest of an envelope; the
// frame is the JSON writer's text all the same.
TEST(Frame, EnvelopesWithLongTextsAreWrittenAsTheyAre) {
  const std::string a(5000, 'A'), b(6000, 'b');
  const std::string payloads[] = {
      R"({"d":")" + a + R"(","n":2})",
      R"({"x":[")" + a + R"(",{"y":")" + b + R"("}],"z":"short"})",
      R"({")" + a + R"(":")" + b + R"("})",
      R"({"d":")" + a + R"(\n","e":")" + b + R"("})",
      R"({"d":")" + a + R"(\"\\\"","e":")" + b + R"("})",
      R"({"d":"\u00e9)" + a + R"(","e":")" + b + R"("})",
      R"({"d":")" + a + R"(","d":")" + b + R"("})",
      // A NUL anywhere, in a text or a key, is written by the JSON writer
      // alone.
      R"({"z":"\u0000","d":")" + a + R"("})",
      R"({"\u0000":1,"d":")" + a + R"("})",
      R"({"d":"\u00001","e":")" + a + R"("})",
  };
  for (const auto& text : payloads) {
    // Parsing keeps both entries of a repeated key, so the writer gets an object with two "d"
    // members. The frame holds both texts, while reading it back leaves the 6000 letters of the
    // later one.
    const Envelope env = Envelope::make("k", proto::json::parse_document(text).value());
    auto back = through_frame(env, text.substr(0, 60));
    ASSERT_TRUE(back);
    Value merged = env.payload;  // a repeated key is written as it is, read back as one
    proto::json::merge_duplicates(merged);
    EXPECT_EQ(back->payload, merged) << text.substr(0, 60);
  }
}

// Texts that look like what the writer once stood in for long texts with:
// an escaped NUL, a backslash before "u0000", a NUL itself, next to long
// texts in keys, kinds and values.
TEST(Frame, TextsThatLookLikeStandInsAreWrittenAsTheyAre) {
  const std::string a(5000, 'A'), b(6000, 'b');
  const std::string nul(1, '\0');
  const struct {
    std::string kind;
    std::vector<std::pair<std::string, Value>> entries;
  } cases[] = {
      {"k", {{"by", a}, {"z", "\\u0000"}}},
      {"k", {{"by", a}, {"z", "\\u00000"}}},
      {"k", {{"by", a}, {"z", "\\u00005"}}},
      {"k", {{"by", a}, {"z", "\\\\u0000"}}},
      {"k", {{"by", a}, {"\\u00000", 1}}},
      {"k", {{"\\u0000", a}, {"y", b}}},
      {"k", {{"by", "n" + a}, {"z", "\\u00000"}}},
      {"k", {{"by", a}, {"z", nul + "0"}}},
      {"k", {{nul + "0", a}}},
      {"k" + nul + "0", {{"by", a}}},
      {"k\\u0000", {{"by", a}}},
      {"\\u00000", {{"by", "n" + a}, {"a", b}}},
      {"k", {{a, b}, {"c", a + "\\u0000"}}},
      {"k", {{"x", Value::array({a, "\\u00001", Value::object({{"\\u00000", b}})})}}},
      {"k", {{"e", "\xc3\xa9" + a}, {"f", a + "\xff"}, {"g", b}}},
  };
  for (const auto& c : cases) {
    Value payload = Value::object();
    // Assigning by key would overwrite an earlier entry, so the keys within a case have to differ.
    for (const auto& [key, value] : c.entries) payload[key] = value;
    const Envelope env = Envelope::make(c.kind, payload);
    const std::string label = proto::json::to_compact(payload).substr(0, 60);
    auto back = through_frame(env, label);
    ASSERT_TRUE(back);
    // The payload was already held to the library's text inside through_frame. It isn't compared
    // again after reading, as one case holds the byte 0xff, which is not valid UTF-8 and can't be
    // relied on to come back unchanged.
    EXPECT_EQ(back->kind, c.kind) << label;
  }
}

// Two sessions' listing: one controlled by a long name, the other by a
// name that reads like an escaped NUL and a number. Each keeps its own.
TEST(Frame, AListingWithALongNameKeepsEveryName) {
  const std::string long_by = "n" + std::string(5000, 'A');
  for (const std::string& other : {std::string("\\u00000"), std::string("\\u00005"), std::string("\\u00001")}) {
    Value sessions = Value::array();
    sessions.push_back(Value::object({{"id", 1}, {"controller_by", long_by}}));
    sessions.push_back(Value::object({{"id", 2}, {"controller_by", other}}));
    const Envelope env = Envelope::make("sessions", Value::object({{"sessions", sessions}}));
    auto back = through_frame(env, other);
    ASSERT_TRUE(back);
    // Comparing the whole payload also catches names that changed places between the two sessions,
    // which a check on one of them could miss.
    EXPECT_EQ(back->payload, env.payload) << other;
  }
}

// Generated envelopes, the frame writer against the library's writer. The
// count is ORV_FRAME_DIFF_COUNT when set (for long runs by hand).
TEST(Frame, GeneratedEnvelopesAreTheLibrarysText) {
  std::size_t count = 3000;
  // Text that doesn't start with a number reads as 0, which generates no envelopes.
  if (const char* n = std::getenv("ORV_FRAME_DIFF_COUNT")) count = std::strtoull(n, nullptr, 10);
  // A fixed seed makes runs repeatable. All draws come from one generator, so an envelope can be
  // made again only by starting from the same seed and going through those before it. The seed
  // from the environment is read as decimal.
  std::uint64_t seed = 0x9e3779b97f4a7c15u;
  if (const char* s = std::getenv("ORV_FRAME_DIFF_SEED")) seed = std::strtoull(s, nullptr, 10);
  std::mt19937_64 rng(seed);
  // Gives a number from 0 to n - 1; n must not be 0.
  auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // Pieces are joined at random, so a lone backslash can land before "u0000" and form the
  // lookalike of an escaped NUL. The NUL piece needs its size given, or its view would be empty.
  const std::string_view pieces[] = {"\\", "u0000", "\\u0000", std::string_view("\0", 1), "\"", "n", "A", "0", "5",
                                     "\xc3\xa9", "\x01", "\xff", " ", "}", ":", ","};
  bool made_long = false;
  auto text = [&](bool may_be_long) {
    std::string s;
    if (may_be_long && below(3) == 0) {
      made_long = true;
      // Lengths run from 3996 to 4195, so they fall on both sides of 4096.
      s.assign(4096 + below(200) - 100, static_cast<char>('a' + below(26)));
      // Often plain, sometimes with a piece anywhere in it.
      if (below(3) == 0) s.insert(below(s.size() + 1), pieces[below(std::size(pieces))]);
      return s;
    }
    for (std::size_t n = below(5); n > 0; --n) s += pieces[below(std::size(pieces))];
    return s;
  };
  // A std::function, because the lambda calls itself by name.
  std::function<Value(int)> value = [&](int depth) -> Value {
    // Below depth 2 just the four plain kinds are drawn, which ends the recursion: containers nest
    // at most three deep.
    switch (depth > 2 ? below(4) : below(7)) {
      case 0: return Value(text(true));
      case 1: return Value(static_cast<std::int64_t>(rng()));
      case 2: return below(2) == 0 ? Value(nullptr) : Value(below(2) == 0);
      // Eighths are exact in binary, such as 5 / 8 = 0.625, so these numbers carry no rounding.
      case 3: return Value(static_cast<double>(below(1000)) / 8);
      case 4:
      case 5: {
        Value o = Value::object();
        // Adds to the vector beneath the object, which doesn't look for an equal key. Repeated
        // keys therefore stay in, and the writer has to put out each of them as the library does.
        auto& entries = static_cast<std::vector<std::pair<const std::string, Value>>&>(o.get_ref<Value::object_t&>());
        for (std::size_t n = below(4); n > 0; --n) entries.emplace_back(text(below(8) == 0), value(depth + 1));
        return o;
      }
      default: {
        Value arr = Value::array();
        for (std::size_t n = below(4); n > 0; --n) arr.push_back(value(depth + 1));
        return arr;
      }
    }
  };
  std::size_t differ = 0, lifted = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Cleared for each envelope and set by `text`, so an envelope with several long texts counts
    // once.
    made_long = false;
    const Envelope env = Envelope::make(text(below(16) == 0), value(0));
    const auto expected = library_frame(env);
    bool same = false;
    // An exception leaves `same` false, so it counts as a difference and the run goes on to the
    // next envelope.
    try {
      auto f = encode_frame(env);
      same = f && *f == expected;
    } catch (const std::exception&) {
    }
    if (!same) {
      // Prints the first three at most, each cut to 200 bytes; the rest are just counted.
      if (++differ <= 3) ADD_FAILURE() << "envelope " << i << ": " << proto::json::to_compact(proto::json::encode(env)).substr(0, 200);
    }
    lifted += made_long;
  }
  EXPECT_EQ(differ, 0u) << "of " << count;
  std::printf("frame writer against the library: %zu of %zu envelopes differ (%zu with a long text)\n", differ, count,
              lifted);
}

TEST(Frame, ABase64FieldWrittenIntoTheFrameIsTheSameFrame) {
  std::vector<std::byte> data;
  // The sizes cover every remainder by three, and so every base64 padding: 48 bytes give 64
  // characters without padding, 47 give 64 with one "=", and 49 give 68 with two.
  for (std::size_t n : {0, 1, 2, 3, 4, 5, 47, 48, 49, 65'536}) {
    data.resize(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::byte>(i * 7 + n);
    // The envelope is built with no data, which leaves an empty text at the end of its payload,
    // and the base64 of `data` is written there. The result has to equal the frame of an envelope
    // that carried the data from the start.
    auto spliced = encode_frame_with_b64(net_stream_data_envelope(9, 4, {}), data);
    auto whole = encode_frame(net_stream_data_envelope(9, 4, data));
    ASSERT_TRUE(spliced && whole) << n;
    EXPECT_EQ(*spliced, *whole) << n;
  }
  // The payload must end in an empty text for the bytes to go there.
  for (std::string_view payload : {"null", R"({"a":"x"})", R"({"a":"","b":1})", R"(["x",""])"}) {
    auto r = encode_frame_with_b64(Envelope::make("k", proto::json::parse_document(payload).value()), data);
    ASSERT_FALSE(r) << payload;
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData) << payload;
  }
}

}  // namespace
}  // namespace orv::daemon
