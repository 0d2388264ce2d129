#include "orv-daemon/protocol/codec.hpp"

#include <gtest/gtest.h>

#include "orv-daemon/protocol/transport.hpp"

namespace orv::daemon {
namespace {

using platform::IoErrorKind;
using platform::SpanReader;
using platform::VecWriter;

std::vector<std::byte> bytes_of(std::string_view s) {
  auto b = platform::as_bytes(s);
  return {b.begin(), b.end()};
}

std::vector<std::byte> frame_of(std::string_view body) {
  auto len = static_cast<std::uint32_t>(body.size());
  std::vector<std::byte> f{std::byte(len >> 24), std::byte(len >> 16), std::byte(len >> 8), std::byte(len)};
  auto b = bytes_of(body);
  f.insert(f.end(), b.begin(), b.end());
  return f;
}

IoResult<Envelope> read_body(std::string_view body) {
  auto f = frame_of(body);
  SpanReader r(f);
  return read_envelope_frame(r);
}

TEST(Frame, HelloFrameBytes) {
  VecWriter w;
  ASSERT_TRUE(send_hello(w, Role::Brain));
  constexpr std::string_view body = R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})";
  ASSERT_EQ(body.size(), 85u);
  EXPECT_EQ(w.bytes(), frame_of(body));
  EXPECT_EQ(w.bytes().size(), 89u);
}

TEST(Frame, WriterRefusesOversizeBodyAndWritesNothing) {
  // {"protocol_version":1,"kind":"k","payload":"...."} with the string sized
  // so the body is exactly the limit, then one byte more.
  const std::size_t overhead = std::string_view(R"({"protocol_version":1,"kind":"k","payload":""})").size();
  Envelope env = Envelope::make("k", Value(std::string(MAX_FRAME_LEN - overhead, 'x')));
  VecWriter ok;
  ASSERT_TRUE(write_envelope_frame(ok, env));
  EXPECT_EQ(ok.bytes().size(), 4 + std::size_t{MAX_FRAME_LEN});
  SpanReader r(ok.bytes());
  auto back = read_envelope_frame(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload.get_ref<const std::string&>().size(), MAX_FRAME_LEN - overhead);

  env.payload = Value(std::string(MAX_FRAME_LEN - overhead + 1, 'x'));
  VecWriter refused;
  auto err = write_envelope_frame(refused, env);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(err.error().message, "frame too large: 16777217 bytes");
  EXPECT_TRUE(refused.bytes().empty());
}

TEST(Frame, ReaderRefusesOversizeLengthWithoutReadingBody) {
  std::vector<std::byte> data{std::byte{1}, std::byte{0}, std::byte{0}, std::byte{1}, std::byte{'{'}};
  SpanReader r(data);
  auto env = read_envelope_frame(r);
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(env.error().message, "frame too large: 16777217 bytes");
  EXPECT_EQ(r.consumed(), 4u);
}

TEST(Frame, TruncatedStreamsAreUnexpectedEof) {
  std::vector<std::byte> two{std::byte{0}, std::byte{0}};
  SpanReader r1(two);
  auto e1 = read_envelope_frame(r1);
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().kind, IoErrorKind::UnexpectedEof);

  auto f = frame_of(R"({"protocol_version":1,"kind":"x"})");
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
    std::string_view message_start;
  };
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
  Value payload = Value::object();
  payload["z"] = 1;
  payload["a"] = "x y";
  auto f = encode_frame(Envelope::make("kind", payload));
  ASSERT_TRUE(f);
  std::string_view body(reinterpret_cast<const char*>(f->data()) + 4, f->size() - 4);
  EXPECT_EQ(body, R"({"protocol_version":1,"kind":"kind","payload":{"z":1,"a":"x y"}})");
}

}  // namespace
}  // namespace orv::daemon
