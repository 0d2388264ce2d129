/*
 * Checks pairing by a shared code, from the SPAKE2 exchange up to the whole ceremony with both
 * sides in one process. In the ceremony spake_start gives a session and message A, spake_respond
 * answers with message B and a tag, and spake_finish uses up the session to check that tag and
 * give the key. A wrong code or a differing context still produces well-formed messages and shows
 * up just at the tag, as a failure without detail. A malformed message is refused earlier, with a
 * text saying why.
 */
#include "orv-net/net/pairing/spake.hpp"

#include <gtest/gtest.h>

#include "orv-net/net/crypto.hpp"
#include "orv-net/net/labels.hpp"
#include "orv-net/net/tests/test_bytes.hpp"

namespace orv::net::pairing {
namespace {

using testing::from_hex;
using testing::hex;

// The copy does not check sizes, so the text must hold exactly as many bytes as a SpakeScalar;
// both scalars below are 64 digits, or 32 bytes.
SpakeScalar scalar_hex(std::string_view h) {
  SpakeScalar s;
  Bytes b = from_hex(h);
  std::copy(b.begin(), b.end(), s.begin());
  return s;
}

// ---------------------------------------------------------------------------
// SPAKE2 against python-spake2's published compatibility vectors: password
// "password", identities "idA" and "idB", fixed scalars.

constexpr std::string_view kScalarA = "25184061a70b1142f1a9f043a52cf7033dc308b5a0a32e42b003ecd59c2ac605";
constexpr std::string_view kScalarB = "9fb5e845084e0cbe27ac8b4d3af139b33f3f8a047d4234e2d45d33c5cd367b0f";

// The password is the sole input: with no identity or random part in it, two sides that know the
// same password arrive at the same scalar.
TEST(Spake2Test, PasswordScalarMatchesTheReference) {
  EXPECT_EQ(hex(spake_password_scalar(text_bytes("password"))),
            "471b4e67302ba4f03b095c8acdfadf9f32977a1baac193085aa11b161b97c507");
}

TEST(Spake2Test, KnownAnswerExchange) {
  // Both sides give the identities in the order A, B, not own first and peer second. Exchanging
  // them on one side would make the keys differ.
  auto [a, msg_a] = Spake2::start_with_scalar(SpakeSide::A, text_bytes("password"), text_bytes("idA"),
                                              text_bytes("idB"), scalar_hex(kScalarA));
  auto [b, msg_b] = Spake2::start_with_scalar(SpakeSide::B, text_bytes("password"), text_bytes("idA"),
                                              text_bytes("idB"), scalar_hex(kScalarB));
  // The messages start with 41 and 42, the letters A and B, which name the sending side; the group
  // element follows.
  EXPECT_EQ(hex(msg_a), "416fc960df73c9cf8ed7198b0c9534e2e96a5984bfc5edc023fd24dacf371f2af9");
  EXPECT_EQ(hex(msg_b), "42354e97b88406922b1df4bea1d7870f17aed3dba7c720b313edae315b00959309");
  // Each side finishes with the other's message. finish is called on a moved session, so a session
  // serves for one attempt.
  auto key_a = std::move(a).finish(msg_b);
  auto key_b = std::move(b).finish(msg_a);
  ASSERT_TRUE(key_a) << key_a.error();
  ASSERT_TRUE(key_b) << key_b.error();
  EXPECT_EQ(hex(*key_a), "712295de7219c675ddd31942184aa26e0a957cf216bc230d165b215047b520c1");
  EXPECT_EQ(*key_a, *key_b);
}

TEST(Spake2Test, RefusedMessagesSayWhy) {
  auto id_a = text_bytes("idA"), id_b = text_bytes("idB"), pw = text_bytes("pw");
  auto [peer, peer_msg] = Spake2::start(SpakeSide::B, pw, id_a, id_b);
  Bytes wrong_side = peer_msg;
  // Length and element stay valid and only the side letter changes, so the side check alone can
  // refuse this message.
  wrong_side[0] = std::byte{'A'};
  // After the side letter this is the Ed25519 encoding of y = 1, the identity point. It decodes as
  // a point but would make the shared secret independent of the scalars.
  Bytes small_order = from_hex("42" "0100000000000000000000000000000000000000000000000000000000000000");
  // Here y is larger than the field prime 2^255 - 19, so the bytes are no proper encoding of a
  // point.
  Bytes off_curve = from_hex("42" "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
  struct Case {
    Bytes message;
    std::string_view text;
  };
  const Case cases[] = {
      {Bytes(peer_msg.begin(), peer_msg.end() - 1), kSpakeWrongLength},
      {Bytes{}, kSpakeWrongLength},
      {wrong_side, kSpakeWrongSide},
      {small_order, kSpakeNotElement},
      {off_curve, kSpakeNotElement},
  };
  for (const auto& c : cases) {
    // A new session is needed for each case because finish uses it up, while the peer's message
    // can be reused.
    auto [a, msg] = Spake2::start(SpakeSide::A, pw, id_a, id_b);
    auto r = std::move(a).finish(c.message);
    ASSERT_FALSE(r) << hex(c.message);
    EXPECT_EQ(r.error(), c.text);
  }
}

// With equal inputs the messages can differ only through the random scalar. A repeated scalar
// would make two runs linkable and must not happen.
TEST(Spake2Test, FreshScalarEveryStart) {
  auto [a1, m1] = Spake2::start(SpakeSide::A, text_bytes("pw"), text_bytes("a"), text_bytes("b"));
  auto [a2, m2] = Spake2::start(SpakeSide::A, text_bytes("pw"), text_bytes("a"), text_bytes("b"));
  EXPECT_EQ(m1.size(), kSpakeMessageLen);
  EXPECT_NE(m1, m2);
}

// ---------------------------------------------------------------------------
// Identities and confirmation tags

PairingContext context(std::string subnet = "home", std::uint64_t announce = 5, std::uint64_t step = 1000) {
  // The last two fields are the initiator's key and the responder's key, in that order. The
  // defaults let a test change one field and leave the rest equal.
  return PairingContext{std::move(subnet), announce, step, testing::rfc8032_key1(), testing::rfc8032_key2()};
}

TEST(PairingTranscript, IdentityLayout) {
  Bytes id = spake_identity(context(), PairRole::Initiator);
  // The 4 is the length of "home" and 113 counts the bytes that depend on neither label nor
  // subnet; the empty subnet below is therefore shorter by exactly 4.
  EXPECT_EQ(id.size(), 113u + labels::kPairIdentity.size() + 4);
  EXPECT_EQ(hex(sha256(id)), "0ba5180b9557dfe8497420177a52fcfcbb956d6fafe837cee59393e89264f632");

  Bytes responder = spake_identity(context(), PairRole::Responder);
  ASSERT_EQ(responder.size(), id.size());
  // Only the role-name field differs between the two identities.
  std::size_t role_at = labels::kPairIdentity.size() + 4;
  // The nine bytes from role_at hold the role name. What comes before and after them is compared
  // separately, so a difference can lie nowhere else. The size check above keeps std::equal from
  // reading past the responder's end.
  EXPECT_TRUE(std::equal(id.begin(), id.begin() + role_at, responder.begin()));
  EXPECT_TRUE(std::equal(id.begin() + role_at + 9, id.end(), responder.begin() + role_at + 9));

  // An empty subnet is a length field of four zero bytes.
  Bytes empty = spake_identity(context(""), PairRole::Initiator);
  EXPECT_EQ(empty.size(), 113u + labels::kPairIdentity.size());
  // The subnet's length comes right after the role name. It is written even when zero, so an empty
  // subnet cannot be confused with a missing field.
  EXPECT_EQ(hex(ByteView(empty).subspan(role_at + 9, 4)), "00000000");
}

TEST(PairingTranscript, ConfirmTagMatchesHmacOverTheContext) {
  // Key and messages are fixed patterns; the messages have the side letter and the 33-byte length
  // of real ones, which is enough to pin the tag.
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::byte(i);
  Bytes msg_a(33, std::byte{0x01});
  msg_a[0] = std::byte{'A'};
  Bytes msg_b(33, std::byte{0x02});
  msg_b[0] = std::byte{'B'};
  ConfirmTag tag = confirm_tag(context(), key, PairRole::Responder, msg_a, msg_b);
  EXPECT_EQ(hex(tag), "6ca740f6d1a492d585f69958d6a3d085fbef8bce89fa03be138d039e6685d5c7");

  EXPECT_TRUE(verify_confirm_tag(context(), key, PairRole::Responder, msg_a, msg_b, tag));
  // The role name is all that separates the two tags.
  EXPECT_FALSE(verify_confirm_tag(context(), key, PairRole::Initiator, msg_a, msg_b, tag));
  // Message A always comes first.
  EXPECT_FALSE(verify_confirm_tag(context(), key, PairRole::Responder, msg_b, msg_a, tag));
  // A tag with one byte added and a tag cut to 31 bytes must both fail, although their common part
  // is right.
  Bytes longer(tag.begin(), tag.end());
  longer.push_back(std::byte{0});
  EXPECT_FALSE(verify_confirm_tag(context(), key, PairRole::Responder, msg_a, msg_b, longer));
  EXPECT_FALSE(verify_confirm_tag(context(), key, PairRole::Responder, msg_a, msg_b, ByteView(tag).first(31)));
}

// The identity layout test skips nine bytes for either role, and the equal sizes it asks for
// depend on this.
TEST(PairingTranscript, RoleNamesHaveEqualLengths) {
  EXPECT_NE(pair_role_name(PairRole::Initiator), pair_role_name(PairRole::Responder));
  EXPECT_EQ(pair_role_name(PairRole::Initiator).size(), pair_role_name(PairRole::Responder).size());
}

// A ceremony step is 30 seconds: 95 / 30 is 3, less one step back gives 2. At time 0 the
// subtraction stops at 0, where an unsigned result would otherwise wrap to a huge step.
TEST(PairingTranscript, StepIsTheCeremonyStepLessTheStepBack) {
  EXPECT_EQ(pairing_step(59, 1), 0u);
  EXPECT_EQ(pairing_step(0, 1), 0u);
  EXPECT_EQ(pairing_step(60, 0), 2u);
  EXPECT_EQ(pairing_step(95, 1), 2u);
}

TEST(PairingTranscript, RemoteIdMustBeAPublicKey) {
  auto good = remote_public_key(testing::rfc8032_key2().to_bytes());
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, testing::rfc8032_key2());

  // Thirty-two ff bytes have the right length but are no valid key, so the refusal comes from
  // parsing the key and must be reported as a protocol error.
  proto::KeyBytes bad;
  bad.fill(std::byte{0xff});
  auto r = remote_public_key(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), JoinError::protocol("invalid remote id: invalid ed25519 public key"));
}

// ---------------------------------------------------------------------------
// The ceremony, both sides in this process

struct Exchange {
  // Holds what each side ends up with. Message A is kept as well because the confirmation tags
  // cover both messages, and the responder needs it to check the joiner's tag.
  std::expected<SpakeOutcome, SpakeFailure> joiner;
  std::optional<SpakeResponse> responder;
  Bytes message_a;
};

// Runs one ceremony with separate contexts and codes, so a test can let the two sides disagree in
// a single point.
Exchange run(const PairingContext& joiner_ctx, std::string_view joiner_code, const PairingContext& responder_ctx,
             std::string_view responder_code) {
  auto [session, message_a] = spake_start(joiner_ctx, joiner_code);
  EXPECT_EQ(session.message_a(), message_a);
  auto response = spake_respond(responder_ctx, responder_code, message_a);
  // The responder must answer even when the codes differ: at this stage neither side can tell, and
  // the mismatch appears in spake_finish.
  EXPECT_TRUE(response);
  // This has to come before the return below, which moves the response and message A away.
  auto outcome = spake_finish(std::move(session), response->message_b, response->responder_tag);
  return Exchange{std::move(outcome), std::move(*response), std::move(message_a)};
}

TEST(PairingCeremony, SameCodeAgreesAndBothTagsVerify) {
  auto ex = run(context(), "7342-1980", context(), "7342-1980");
  ASSERT_TRUE(ex.joiner) << ex.joiner.error().detail.value_or("(no detail)");
  EXPECT_EQ(ex.joiner->key, ex.responder->key);
  // The joiner's outcome names the responder's key from the context, the second of the two default
  // keys.
  EXPECT_EQ(ex.joiner->responder_key, testing::rfc8032_key2());
  // The responder checks the joiner's Confirm like this.
  EXPECT_TRUE(verify_confirm_tag(context(), ex.responder->key, PairRole::Initiator, ex.message_a,
                                 ex.responder->message_b, ex.joiner->initiator_tag));
}

TEST(PairingCeremony, WrongCodeFailsConfirmationWithoutDetail) {
  // One digit changed, a space before or after, other case and an empty code: codes are compared
  // as exact bytes, without trimming or case folding. "ABC" also serves as the mark that gives the
  // joiner "abc".
  for (std::string_view other : {"7342-1981", " 7342-1980", "7342-1980 ", "ABC", ""}) {
    std::string_view code = other == "ABC" ? "abc" : "7342-1980";
    auto ex = run(context(), code, context(), other);
    ASSERT_FALSE(ex.joiner) << other;
    EXPECT_EQ(ex.joiner.error().detail, std::nullopt);
  }
}

TEST(PairingCeremony, AnyContextDifferenceFailsLikeAWrongCode) {
  // Each variant departs from the default context in one field: subnet, announce value, step,
  // initiator key, responder key. Dropping any of these from the transcript would let its case
  // succeed.
  const PairingContext variants[] = {
      context("Home"),
      context("home", 6),
      context("home", 5, 1001),
      PairingContext{"home", 5, 1000, testing::rfc8032_key2(), testing::rfc8032_key2()},
      PairingContext{"home", 5, 1000, testing::rfc8032_key1(), testing::rfc8032_key1()},
  };
  for (const auto& responder_ctx : variants) {
    auto ex = run(context(), "code", responder_ctx, "code");
    ASSERT_FALSE(ex.joiner) << responder_ctx.subnet << " " << responder_ctx.announce_value;
    EXPECT_EQ(ex.joiner.error().detail, std::nullopt);
  }
}

TEST(PairingCeremony, RefusedMessageBFailsWithTheFacilityText) {
  auto [session, message_a] = spake_start(context(), "code");
  // The joiner's own message comes back as message B and carries the letter A. The side check
  // refuses it before the tag matters, so an empty tag will do.
  auto r = spake_finish(std::move(session), message_a, ConfirmTag{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, std::optional<std::string>(kSpakeWrongSide));
}

TEST(PairingCeremony, ResponderTagMadeUnderTheInitiatorRoleIsRefused) {
  auto [session, message_a] = spake_start(context(), "code");
  auto response = spake_respond(context(), "code", message_a);
  ASSERT_TRUE(response);
  // Key and messages are the right ones and just the role is wrong, so the role alone makes the
  // tag fail. Without it, the joiner's own tag sent back would count as the responder's.
  ConfirmTag mirrored = confirm_tag(context(), response->key, PairRole::Initiator, message_a, response->message_b);
  auto r = spake_finish(std::move(session), response->message_b, mirrored);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, std::nullopt);
}

}  // namespace
}  // namespace orv::net::pairing
