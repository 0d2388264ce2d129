/*
 * Pins the bytes of the pairing frames, how they are decoded, and how they travel on a stream. A
 * body is a tag byte followed by fixed-width big-endian numbers, raw tags or seeds, and fields,
 * where a field is a four-byte length and its bytes; on a stream the whole body gets a four-byte
 * length of its own. The tests move from the encoders to the decoder and its refusals, then to the
 * errors made from aborts, and end with reading and writing through fake streams. Expected bytes
 * are hex strings split where the layout splits.
 */
#include "orv-net/net/pairing/wire.hpp"

#include <gtest/gtest.h>

#include "orv-net/net/tests/test_bytes.hpp"

namespace orv::net::pairing {
namespace {

using testing::from_hex;
using testing::hex;

// One field with its length as hex: "pk" becomes 00000002 706b. The decoder tests use it to build
// the valid part in front of a broken one.
std::string field_hex(std::string_view text) {
  Bytes b;
  put_field(b, text_bytes(text));
  return hex(b);
}

// The form a body has on a stream: an Announce of 9 bytes gets 00000009 in front. It is built
// apart from write_pair_frame, so it can serve as the expected value for the writer.
Bytes framed(ByteView body) {
  Bytes out;
  put_u32_be(out, static_cast<std::uint32_t>(body.size()));
  put_bytes(out, body);
  return out;
}

JoinError protocol(std::string text) { return JoinError::protocol(std::move(text)); }

// The assert leaves only this helper, so a loop over cases goes on after a failure. It also keeps
// r.error() from being read on a frame that decoded.
void expect_error(const JoinResult<PairFrame>& r, const JoinError& want, std::string_view what) {
  ASSERT_FALSE(r) << what << ": decoded as " << frame_kind_name(*r);
  EXPECT_EQ(r.error(), want) << what << ": got " << r.error().debug();
}

ConfirmTag tag_of(std::uint8_t fill) {
  ConfirmTag t;
  t.fill(std::byte{fill});
  return t;
}

TotpSeed seed_of(std::uint8_t fill) {
  TotpSeed s;
  s.fill(std::byte{fill});
  return s;
}

// ---------------------------------------------------------------------------
// Exact bytes

TEST(PairWireEncode, JoiningSideFramesHaveTheirExactBytes) {
  // 57'000'001 is 0x365c041, written as eight big-endian bytes. Without an intro the body simply
  // ends after the step; no flag marks the absence.
  EXPECT_EQ(hex(encode_hello("home", 57'000'001, std::nullopt)),
            "01" "00000004686f6d65" "000000000365c041");
  // An empty subnet still writes its zero length. The intro is two more fields after the step,
  // label first and machine id second.
  EXPECT_EQ(hex(encode_hello("", 1, Intro{"lab", "m1"})),
            "01" "00000000" "0000000000000001" "000000036c6162" "000000026d31");
  EXPECT_EQ(hex(encode_spake1(from_hex("41aabb"))), "03" "00000003" "41aabb");
  // The confirm tag has a fixed size, so it is written without a length, unlike the Spake1 message
  // above.
  EXPECT_EQ(hex(encode_confirm(tag_of(0xcd))), "05" + hex(tag_of(0xcd)));
  // The reason byte is followed by a 64-bit detail, present even when it is 0; 300 is 0x12c.
  EXPECT_EQ(hex(encode_abort(6, 0)), "00" "06" "0000000000000000");
  EXPECT_EQ(hex(encode_abort(2, 300)), "00" "02" "000000000000012c");
}

TEST(PairWireEncode, BodySizesAreThoseOfTheLayout) {
  EXPECT_EQ(encode_abort(1, 1).size(), 10u);
  EXPECT_EQ(encode_announce(1).size(), 9u);
  EXPECT_EQ(encode_confirm(tag_of(0)).size(), 33u);
  EXPECT_EQ(encode_done(true).size(), 2u);
  // 1 tag byte + 20 seed bytes + 8 for the number. An empty roster writes nothing, not even two
  // zero counts.
  EXPECT_EQ(encode_seed(seed_of(0), 1, {}).size(), 29u);
  EXPECT_EQ(encode_hello("abc", 1, std::nullopt).size(), 13u + 3);
  // The extra 8 are the lengths of the two intro fields and the extra 3 their text, "de" and "f":
  // 27 bytes in all.
  EXPECT_EQ(encode_hello("abc", 1, Intro{"de", "f"}).size(), 13u + 3 + 8 + 3);
  EXPECT_EQ(encode_spake1(Bytes(33)).size(), 5u + 33);
  // 1 tag byte + 4 for the length + 33 message bytes + 32 for the confirm tag, 70 in all.
  EXPECT_EQ(encode_spake2(Bytes(33), tag_of(0)).size(), 37u + 33);
}

TEST(PairWireEncode, SeedWithRosterBlockHasItsExactBytes) {
  RosterBlock roster;
  // The second value of a member, and of a tombstone below, has no place in the expected bytes: it
  // is not sent. An empty JSON object is sent as "{}", while a missing address becomes an empty
  // field, so the two stay distinct.
  roster.members.push_back(SeedMember{"pk", "", "lab", "mid", proto::json::Value::object(), "17", 3});
  roster.members.push_back(SeedMember{"pk2", "", "", "", std::nullopt, "", 0});
  roster.tombstones.push_back(SeedTombstone{"gone", "", "99"});
  // Each list has its count in front, and the tombstones follow the last member. The second member
  // shows that empty texts keep their zero lengths, so the fields after them stay in place.
  EXPECT_EQ(hex(encode_seed(seed_of(0x01), 4, roster)),
            "07" + hex(seed_of(0x01)) + "0000000000000004" + "00000002" +  //
                field_hex("pk") + field_hex("lab") + field_hex("mid") + field_hex("{}") + field_hex("17") +
                "0000000000000003" +  //
                field_hex("pk2") + field_hex("") + field_hex("") + field_hex("") + field_hex("") +
                "0000000000000000" +  //
                "00000001" + field_hex("gone") + field_hex("99"));
}

// ---------------------------------------------------------------------------
// Round trips

TEST(PairWireDecode, EveryKindRoundTrips) {
  RosterBlock roster;
  // A nested value, so that the comparison covers the parsed address and not just a flat text.
  proto::json::Value addr = {{"id", "ab"}, {"addrs", proto::json::Value::array({{{"Ip", "1.2.3.4:5"}}})}};
  roster.members.push_back(SeedMember{"pk", "", "lab", "mid", addr, "1700000000", 9});
  roster.tombstones.push_back(SeedTombstone{"old", "", "1600000000"});
  struct Case {
    Bytes body;
    PairFrame want;
  };
  // The wanted rosters keep the unsent second value empty, since decoding cannot bring it back.
  // The Seed encoded without a roster has to come back with two empty lists.
  const Case cases[] = {
      {encode_hello("home", 5, std::nullopt), frame::Hello{"home", 5, std::nullopt}},
      {encode_hello("home", 5, Intro{"laptop", "abc"}), frame::Hello{"home", 5, Intro{"laptop", "abc"}}},
      {encode_announce(0), frame::Announce{0}},
      {encode_spake1(from_hex("41" + std::string(64, 'e'))), frame::Spake1{from_hex("41" + std::string(64, 'e'))}},
      {encode_spake2(from_hex("42ff"), tag_of(3)), frame::Spake2{from_hex("42ff"), tag_of(3)}},
      {encode_confirm(tag_of(4)), frame::Confirm{tag_of(4)}},
      {encode_done(false), frame::Done{false}},
      {encode_done(true), frame::Done{true}},
      {encode_seed(seed_of(7), 12, {}), frame::Seed{seed_of(7), 12, {}, {}}},
      {encode_seed(seed_of(7), 12, roster), frame::Seed{seed_of(7), 12, roster.members, roster.tombstones}},
      {encode_abort(4, 77), frame::Abort{4, 77}},
  };
  for (const auto& c : cases) {
    auto got = decode_pair_frame(c.body);
    ASSERT_TRUE(got) << hex(c.body) << ": " << got.error().debug();
    EXPECT_EQ(*got, c.want) << frame_kind_name(c.want);
    EXPECT_EQ(frame_kind_name(*got), frame_kind_name(c.want));
  }
}

TEST(PairWireDecode, FrameKindNames) {
  // These names also appear in the error texts for unexpected frames, so renaming one changes
  // those texts.
  EXPECT_EQ(frame_kind_name(frame::Hello{}), "Hello");
  EXPECT_EQ(frame_kind_name(frame::Announce{}), "Announce");
  EXPECT_EQ(frame_kind_name(frame::Spake1{}), "Spake1");
  EXPECT_EQ(frame_kind_name(frame::Spake2{}), "Spake2");
  EXPECT_EQ(frame_kind_name(frame::Confirm{}), "Confirm");
  EXPECT_EQ(frame_kind_name(frame::Done{}), "Done");
  EXPECT_EQ(frame_kind_name(frame::Seed{}), "Seed");
  EXPECT_EQ(frame_kind_name(frame::Abort{}), "Abort");
}

TEST(PairWireDecode, OptionalPartsAndLenientBytes) {
  // Extra bytes after the last field of a kind are ignored.
  auto done = decode_pair_frame(from_hex("0602ffff"));
  ASSERT_TRUE(done);
  // The verdict byte is 02 here and reads as true; the two ff bytes behind it are dropped.
  EXPECT_EQ(std::get<frame::Done>(*done), frame::Done{true});
  auto announce = decode_pair_frame(from_hex("02" "0000000000000009" "00"));
  ASSERT_TRUE(announce);
  EXPECT_EQ(std::get<frame::Announce>(*announce).value, 9u);

  // A Seed of exactly 28 bytes after the tag has empty lists.
  auto seed = decode_pair_frame(from_hex("07" + std::string(40, '1') + "0000000000000002"));
  ASSERT_TRUE(seed);
  // Both lists may be left out together. Once a count has begun the rest must follow: a lone
  // member count is refused further down.
  EXPECT_TRUE(std::get<frame::Seed>(*seed).members.empty());
  EXPECT_TRUE(std::get<frame::Seed>(*seed).tombstones.empty());
}

TEST(PairWireDecode, MemberAddressIsAnyOneJsonValue) {
  // Builds a Seed with one member in which only the address field varies; everything around it is
  // valid, so a refusal can come only from the address.
  auto with_address = [](std::string_view address) {
    return "07" + std::string(40, '1') + "0000000000000002" + "00000001" + field_hex("pk") + field_hex("l") +
           field_hex("m") + field_hex(address) + field_hex("0") + "0000000000000001" + "00000000";
  };
  auto none = decode_pair_frame(from_hex(with_address("")));
  ASSERT_TRUE(none);
  // An empty field means no address and is not handed to the JSON parser as a broken value.
  EXPECT_FALSE(std::get<frame::Seed>(*none).members.at(0).address);

  // White space around the value is accepted, including the line break.
  auto object = decode_pair_frame(from_hex(with_address(" {} \n")));
  ASSERT_TRUE(object);
  EXPECT_EQ(std::get<frame::Seed>(*object).members.at(0).address, proto::json::Value::object());

  auto number = decode_pair_frame(from_hex(with_address("42")));
  ASSERT_TRUE(number);
  EXPECT_EQ(std::get<frame::Seed>(*number).members.at(0).address, proto::json::Value(42));

  // Plain text, two values in one field, and a value that is never closed: the field must hold
  // exactly one complete value.
  for (std::string_view bad : {"not json", "{} {}", "{"}) {
    expect_error(decode_pair_frame(from_hex(with_address(bad))), protocol("roster address not json"), bad);
  }
}

// ---------------------------------------------------------------------------
// Refusals

TEST(PairWireDecode, MalformedBodiesGiveTheirProtocolTexts) {
  // A valid Seed up to the point where the member count would start, so each roster case only adds
  // the part it breaks.
  const std::string seed_head = "07" + std::string(40, '1') + "0000000000000002";
  // A whole field: length 2, then c3 28. The byte c3 opens a two-byte sequence, but 28 cannot
  // continue one.
  const std::string bad_utf8 = "00000002c328";
  struct Case {
    const char* what;
    std::string body_hex;
    std::string text;
  };
  // The texts show which check comes first. A length of 65537 in a short body is out of range, not
  // truncated, so the limit is tested before the remaining bytes. In a Hello, bytes after the step
  // are taken as the start of an intro, so one stray byte is an error there, while after an
  // Announce it is ignored.
  const Case cases[] = {
      {"empty body", "", "frame truncated"},
      {"tag 8", "08", "unknown frame tag 8"},
      {"tag 255", "ff00", "unknown frame tag 255"},
      {"abort of 9 bytes", "0001" "00000000000000", "frame truncated"},
      {"field length 65537 in a short body", "03" "00010001" "41", "field length out of range"},
      {"field longer than the body", "03" "00000005" "4142", "frame truncated"},
      {"hello 1 byte after the step", "01" + field_hex("a") + "0000000000000001" + "00", "frame truncated"},
      {"hello 3 bytes after the step", "01" + field_hex("a") + "0000000000000001" + "000000", "frame truncated"},
      {"hello label without machine id", "01" + field_hex("a") + "0000000000000001" + field_hex("lab"),
       "frame truncated"},
      {"hello step cut", "01" + field_hex("a") + "00000000", "frame truncated"},
      {"hello subnet not utf-8", "01" + bad_utf8 + "0000000000000001", "subnet name not utf-8"},
      {"hello intro label not utf-8", "01" + field_hex("a") + "0000000000000001" + bad_utf8 + field_hex("m"),
       "intro label not utf-8"},
      {"hello intro machine id not utf-8",
       "01" + field_hex("a") + "0000000000000001" + field_hex("l") + bad_utf8, "intro machine id not utf-8"},
      {"spake2 tag cut", "04" + field_hex("B") + std::string(62, '0'), "frame truncated"},
      {"confirm tag cut", "05" + std::string(62, '0'), "frame truncated"},
      {"done without verdict", "06", "frame truncated"},
      {"seed cut", "07" + std::string(38, '1'), "frame truncated"},
      {"seed member count only", seed_head + "00000000", "frame truncated"},
      {"seed member count larger than the body", seed_head + "ffffffff" + field_hex("pk"), "frame truncated"},
      {"roster pubkey", seed_head + "00000001" + bad_utf8, "roster pubkey not utf-8"},
      {"roster label", seed_head + "00000001" + field_hex("p") + bad_utf8, "roster label not utf-8"},
      {"roster machine_id", seed_head + "00000001" + field_hex("p") + field_hex("l") + bad_utf8,
       "roster machine_id not utf-8"},
      {"roster last_seen",
       seed_head + "00000001" + field_hex("p") + field_hex("l") + field_hex("m") + field_hex("") + bad_utf8,
       "roster last_seen not utf-8"},
      {"roster lease epoch cut",
       seed_head + "00000001" + field_hex("p") + field_hex("l") + field_hex("m") + field_hex("") + field_hex("1") +
           "0000",
       "frame truncated"},
      {"tombstone pubkey", seed_head + "00000000" + "00000001" + bad_utf8, "tombstone pubkey not utf-8"},
      {"tombstone stamp", seed_head + "00000000" + "00000001" + field_hex("p") + bad_utf8,
       "tombstone stamp not utf-8"},
      {"tombstone count missing", seed_head + "00000000" + "0000", "frame truncated"},
  };
  for (const auto& c : cases) {
    expect_error(decode_pair_frame(from_hex(c.body_hex)), protocol(c.text), c.what);
  }
}

TEST(PairWireDecode, CursorRefusesAFieldLengthBeforeLookingAtItsBytes) {
  // Only a length, 65537, with no bytes behind it: the range error has to win over the missing
  // data.
  Bytes body = from_hex("00010001");
  FrameCursor cur(body);
  auto f = cur.take_field();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), protocol("field length out of range"));

  // A field of exactly the limit is accepted, and the cursor then stands at the end, past both the
  // length and the bytes.
  Bytes limit;
  put_u32_be(limit, kPairFieldLimit);
  limit.resize(limit.size() + kPairFieldLimit);
  FrameCursor ok(limit);
  auto field = ok.take_field();
  ASSERT_TRUE(field);
  EXPECT_EQ(field->size(), kPairFieldLimit);
  EXPECT_EQ(ok.remaining(), 0u);
}

// ---------------------------------------------------------------------------
// Aborts and unexpected frames

TEST(PairWireAbort, ReasonsAsTheJoiningSideReadsThem) {
  struct Case {
    std::uint8_t reason;
    std::uint64_t detail;
    JoinError want;
  };
  // Reason 1 drops its detail, while reason 2 passes it on as seconds, with 0 still a value and
  // not none. Reason 4 takes the subnet name from the caller, since the frame carries only a
  // number. Reasons 5 and 6 give the same error, and 0 and 7 are the unknown values next to the
  // known range.
  const Case cases[] = {
      {0, 0, protocol("unknown abort reason 0")},
      {1, 40, JoinError::refused(std::nullopt)},
      {2, 0, JoinError::refused(0)},
      {2, 45, JoinError::refused(45)},
      {3, 1, JoinError::step_rejected()},
      {4, 1, JoinError::no_subnet("asked")},
      {5, 9, JoinError::confirm_failed(std::nullopt)},
      {6, 0, JoinError::confirm_failed(std::nullopt)},
      {7, 0, protocol("unknown abort reason 7")},
      {255, 0, protocol("unknown abort reason 255")},
  };
  for (const auto& c : cases) {
    // Cast to int because an 8-bit reason would be printed as a character.
    EXPECT_EQ(abort_to_error(c.reason, c.detail, "asked"), c.want) << int(c.reason);
  }
}

TEST(PairWireAbort, UnexpectedFrameNamesBothKinds) {
  // The wanted kind is given as text and the other is taken from the frame. The abort's reason
  // plays no part in the message.
  EXPECT_EQ(unexpected_frame("Seed", frame::Abort{3, 0}), protocol("expected Seed, got Abort"));
  EXPECT_EQ(unexpected_frame("Spake2", frame::Announce{1}), protocol("expected Spake2, got Announce"));
}

TEST(PairWireAbort, ErrorsKeepWhatTheyCarry) {
  EXPECT_EQ(JoinError::confirm_failed("bad point").detail(), std::optional<std::string>("bad point"));
  EXPECT_EQ(JoinError::confirm_failed(std::nullopt).detail(), std::nullopt);
  // An empty detail is still a detail, so it must not compare equal to none.
  EXPECT_NE(JoinError::confirm_failed(""), JoinError::confirm_failed(std::nullopt));
  EXPECT_EQ(JoinError::refused(5).retry_after_secs(), 5u);
  EXPECT_EQ(JoinError::no_subnet("home").text(), "home");
  EXPECT_EQ(JoinError::refused(std::nullopt).debug(), "Refused(None)");
  EXPECT_EQ(protocol("x").debug(), "Protocol(\"x\")");
}

// ---------------------------------------------------------------------------
// Frames on a stream

TEST(PairWireStream, LengthPrefixOutsideTheRangeIsRefusedWithItsNumber) {
  // Zero, one past the limit of 65'536, and the largest 32-bit value.
  for (std::uint32_t n : {0u, 65'537u, 0xffffffffu}) {
    Bytes stream;
    put_u32_be(stream, n);
    // Some bytes follow the length, so a reader that went on into the body would have consumed
    // more than the four checked below.
    stream.resize(stream.size() + 16);
    platform::SpanReader in(stream);
    auto r = read_pair_frame(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), protocol("frame length " + std::to_string(n) + " out of range"));
    EXPECT_EQ(in.consumed(), 4u);
  }
}

TEST(PairWireStream, LengthPrefixAtTheLimitIsRead) {
  // The tag byte and the message length take 5 bytes, so a message of 65'531 gives a body of
  // exactly 65'536.
  Bytes body = encode_spake1(Bytes(65'536 - 5));
  Bytes stream = framed(body);
  platform::SpanReader in(stream);
  auto r = read_pair_frame(in);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(std::get<frame::Spake1>(*r).message_a.size(), 65'536u - 5);
}

TEST(PairWireStream, ShortStreamsAreTransportErrorsWithTheStreamText) {
  Bytes cut_header = from_hex("0000");
  platform::SpanReader a(cut_header);
  // Two of the four length bytes are there. The second read on the same reader fails in the same
  // way, as nothing more has come.
  EXPECT_EQ(read_pair_frame(a).error(), JoinError::transport(kReadLen, "failed to fill whole buffer"));
  EXPECT_EQ(read_pair_frame(a).error().text(), "read len: failed to fill whole buffer");

  // Announces ten bytes and holds two. The length was read in full, so the error names the body
  // step.
  Bytes cut_body = from_hex("0000000a" "0601");
  platform::SpanReader b(cut_body);
  EXPECT_EQ(read_pair_frame(b).error().text(), "read body: failed to fill whole buffer");
}

TEST(PairWireStream, FramesReadBackInOrder) {
  // Two frames back to back: if the first read took a byte too many or too few, the second would
  // start at the wrong place.
  Bytes stream = framed(encode_announce(5));
  put_bytes(stream, framed(encode_done(true)));
  platform::SpanReader in(stream);
  EXPECT_EQ(*read_pair_frame(in), PairFrame(frame::Announce{5}));
  EXPECT_EQ(*read_pair_frame(in), PairFrame(frame::Done{true}));
}

TEST(PairWireStream, WriterPutsTheLengthThenTheBodyWithoutBounds) {
  // The number is how many writes succeed before the writer fails. A frame takes two, one for the
  // length and one for the body.
  testing::FailingWriter out(2);
  // 13 bytes of layout plus the name make a body of 70'013 bytes, over what the reader accepts.
  Bytes hello = encode_hello(std::string(70'000, 'x'), 1, std::nullopt);
  ASSERT_TRUE(write_pair_frame(out, hello));
  EXPECT_EQ(out.bytes, framed(hello));
  // Writing a frame leaves the stream open, so further frames can follow; send_abort below is what
  // finishes it.
  EXPECT_FALSE(out.finished);
  // The reading side refuses what the writer let through.
  platform::SpanReader in(out.bytes);
  EXPECT_EQ(read_pair_frame(in).error(), protocol("frame length " + std::to_string(hello.size()) + " out of range"));
}

TEST(PairWireStream, WriteFailuresNameTheirStep) {
  testing::FailingWriter no_len(0);
  EXPECT_EQ(write_pair_frame(no_len, encode_done(true)).error().text(), "write len: stream reset by peer");
  // The length goes out and the body fails, so the other end may already have seen four bytes of
  // this frame.
  testing::FailingWriter no_body(1);
  EXPECT_EQ(write_pair_frame(no_body, encode_done(true)).error(),
            JoinError::transport(kWriteBody, "stream reset by peer"));
}

TEST(PairWireStream, SendAbortWritesTheFrameThenFinishes) {
  testing::FailingWriter out(2);
  ASSERT_TRUE(send_abort(out, 6, 0));
  EXPECT_EQ(hex(out.bytes), "0000000a" "00" "06" "0000000000000000");
  EXPECT_TRUE(out.finished);

  testing::FailingWriter finish_fails(2);
  // The abort has been written by the time finish is called, so a failing finish does not turn the
  // result into an error. It is tried once and not repeated.
  finish_fails.fail_finish = true;
  EXPECT_TRUE(send_abort(finish_fails, 6, 0));
  EXPECT_EQ(finish_fails.finish_calls, 1);

  // The body write fails, and the error is returned before finish is reached: a half-written frame
  // is not followed by a regular end of stream.
  testing::FailingWriter write_fails(1);
  auto r = send_abort(write_fails, 6, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "write body: stream reset by peer");
  EXPECT_EQ(write_fails.finish_calls, 0);
}

}  // namespace
}  // namespace orv::net::pairing
