/*
 * Exercises the seed-proof exchange layer by layer: length-prefixed frames, the messages inside
 * them, the keys and tags made from a seed, and then the verdict on a peer's proofs. The later
 * tests follow one path: build_seed_map and common_subnets choose the subnets,
 * build_epoch_contexts derives the keys, make_seed_proofs makes the tags, and classify_peer_proofs
 * with proof_outcome judges them. Both sides must build their contexts from the same keys and
 * nonces in the same dialer, acceptor order, or no tag matches. Expected hex strings pin the wire
 * format and the derivations, so a change there breaks agreement with peers that still use the old
 * bytes.
 */
#include "orv-net/net/mesh/seedproof.hpp"

#include <gtest/gtest.h>

#include "orv-net/net/labels.hpp"
#include "orv-net/net/tests/test_bytes.hpp"

namespace orv::net::mesh {
namespace {

using testing::from_hex;
using testing::hex;

// The announced length and the real body length are separate arguments, so a test can make them
// disagree: frame_of(10, 9) promises ten bytes and delivers nine.
Bytes frame_of(std::uint32_t announced, std::size_t body_len) {
  Bytes out;
  put_u32_be(out, announced);
  // The four header bytes are already in the buffer, so the new size is theirs plus the body: a
  // body of 8 gives a stream of 12.
  out.resize(out.size() + body_len, std::byte{0x5a});
  return out;
}

// Nonces with different fills differ in each byte, and fixed ones keep the known-answer tags
// reproducible.
SeedNonce nonce_of(std::uint8_t fill) {
  SeedNonce n;
  n.fill(std::byte{fill});
  return n;
}

// The begin and end iterators come from two calls, which form one range because text_bytes views
// the caller's characters. If it returned a copy, they would point into different containers.
Bytes seed_of(std::string_view text) { return Bytes(text_bytes(text).begin(), text_bytes(text).end()); }

// ---------------------------------------------------------------------------
// Frames

TEST(SeedProofFrame, LengthsOutsideOneToLimitAreRefusedBeforeTheBody) {
  // These are the nearest values on either side of the allowed range of 1 to 65536.
  for (std::uint32_t n : {0u, 65'537u}) {
    Bytes stream = frame_of(n, 8);
    platform::SpanReader in(stream);
    EXPECT_FALSE(read_proof_frame(in, kProofFrameLimit)) << n;
    // Four bytes consumed means the header was read and the body left alone, so a bad length is
    // refused before it can cause a large read.
    EXPECT_EQ(in.consumed(), 4u) << n;
  }
}

TEST(SeedProofFrame, LimitItselfIsRead) {
  Bytes stream = frame_of(65'536, 65'536);
  platform::SpanReader in(stream);
  auto body = read_proof_frame(in, kProofFrameLimit);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), 65'536u);
}

TEST(SeedProofFrame, StreamEndingInsideHeaderOrBodyGivesNothing) {
  // The first stream has two of the four header bytes; the second has a full header announcing 10
  // bytes, with 9 behind it.
  for (Bytes stream : {Bytes{std::byte{0}, std::byte{0}}, frame_of(10, 9)}) {
    platform::SpanReader in(stream);
    EXPECT_FALSE(read_proof_frame(in, kProofFrameLimit));
  }
}

TEST(SeedProofFrame, WriterPutsLengthThenBodyAndReportsFailures) {
  Bytes body = seed_of("abc");
  // A budget of two is just enough: one write for the length and one for the body. Joining or
  // splitting these writes would shift the failure points tested below.
  testing::FailingWriter ok(2);
  EXPECT_TRUE(write_proof_frame(ok, body));
  EXPECT_EQ(hex(ok.bytes), "00000003616263");
  // Budget 0 fails on the header and budget 1 on the body, and the caller must hear of both.
  for (int budget : {0, 1}) {
    testing::FailingWriter failing(budget);
    EXPECT_FALSE(write_proof_frame(failing, body)) << budget;
  }
}

// ---------------------------------------------------------------------------
// Messages

TEST(SeedProofMessage, HelloAndProofsHaveTheirExactBytes) {
  // After the kind byte 02 come the 32-byte nonce, a four-byte count, and each id as a four-byte
  // length with its text: "bc" becomes 00000002 6263.
  SeedProofHello hello{nonce_of(0xab), {"a", "bc"}};
  EXPECT_EQ(hex(encode_seedproof_msg(hello)),
            "02" + hex(nonce_of(0xab)) + "00000002" + "0000000161" +
                "000000026263");

  SeedProofTag tag;
  tag.fill(std::byte{0x07});
  // A proof is an eight-byte big-endian epoch followed by its 32-byte tag, with no length of its
  // own, so the count in front fixes the size of the whole body.
  SeedProofProofs proofs{{Proof{5, tag}}};
  EXPECT_EQ(hex(encode_seedproof_msg(proofs)), "03" "00000001" "0000000000000005" + hex(tag));

  SeedProofReserved1 r1;
  // The payload follows the kind byte directly, without a count or a length, which is why the
  // malformed cases below refuse 31 bytes.
  r1.bytes.fill(std::byte{0xee});
  EXPECT_EQ(hex(encode_seedproof_msg(r1)), "01" + hex(r1.bytes));
}

TEST(SeedProofMessage, EveryKindRoundTrips) {
  SeedProofTag t1, t2;
  t1.fill(std::byte{1});
  t2.fill(std::byte{2});
  SeedProofReserved0 r0;
  r0.bytes.fill(std::byte{0x30});
  // The repeated "home", the two-byte UTF-8 character and the epochs in the order 6, 5 must come
  // back as given: the codec neither sorts nor removes duplicates.
  std::vector<SeedProofMessage> cases = {
      r0,
      SeedProofReserved1{},
      SeedProofHello{nonce_of(9), {}},
      SeedProofHello{nonce_of(3), {"home", "work", "home", "caf\xc3\xa9"}},
      SeedProofProofs{},
      SeedProofProofs{{Proof{6, t1}, Proof{5, t2}}},
  };
  for (const auto& msg : cases) {
    auto back = decode_seedproof_msg(encode_seedproof_msg(msg));
    ASSERT_TRUE(back) << hex(encode_seedproof_msg(msg));
    EXPECT_EQ(*back, msg);
  }
}

TEST(SeedProofMessage, HelloCountBeyondTheReserveStillDecodes) {
  SeedProofHello hello{nonce_of(1), {}};
  // A hundred ids must all come back even where the decoder reserves room for fewer, so the
  // reserve may limit early allocation but not the number of ids.
  for (int i = 0; i < 100; ++i) hello.subnet_ids.push_back("s" + std::to_string(i));
  auto back = decode_seedproof_msg(encode_seedproof_msg(hello));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<SeedProofHello>(*back).subnet_ids.size(), 100u);
}

// Apart from the empty input, the bodies are close to valid ones, so that a refusal points at the
// rule named in the case.
TEST(SeedProofMessage, MalformedBodiesAreRefused) {
  const std::string nonce = std::string(64, '1');
  // One entry is 8 bytes of epoch and 32 of tag, 40 bytes in all or 80 hex digits. Strings here
  // need an even number of digits, because from_hex drops a last single one.
  const std::string entry = "0000000000000005" + std::string(64, '7');
  struct Case {
    const char* what;
    std::string body_hex;
  };
  // Sizes in the names leave out the kind byte: the hello of 35 bytes is a 32-byte nonce and three
  // of the four count bytes. In c328, c3 opens a two-byte UTF-8 sequence that 28 cannot continue.
  // The three whole entries do fill the 120 bytes their count of 3 asks for, so that case is
  // refused for the count and not for a length. The trailing-byte cases make the decoder use up
  // its whole input.
  const Case cases[] = {
      {"empty input", ""},
      {"tag 4", "04" + std::string(64, '0')},
      {"tag 0 with 31 bytes", "00" + std::string(62, '0')},
      {"tag 0 with 33 bytes", "00" + std::string(66, '0')},
      {"tag 1 with 31 bytes", "01" + std::string(62, '0')},
      {"hello of 35 bytes", "02" + nonce + "000000"},
      {"hello id one byte short", "02" + nonce + "00000001" + "00000003" + "6162"},
      {"hello id length cut", "02" + nonce + "00000001" + "0000"},
      {"hello trailing byte", "02" + nonce + "00000001" + "0000000161" + "00"},
      {"hello id not utf-8", "02" + nonce + "00000001" + "00000002" + "c328"},
      {"hello count past the ids", "02" + nonce + "00000002" + "0000000161"},
      {"proofs shorter than 4", "03000000"},
      {"proofs count 3 with 120 bytes", "0300000003" + entry + entry + entry},
      {"proofs entry cut", "0300000001" + entry.substr(0, entry.size() - 2)},
      {"proofs trailing byte", "0300000001" + entry + "00"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decode_seedproof_msg(from_hex(c.body_hex))) << c.what;
  }
}

TEST(SeedProofMessage, EdgeBodiesThatDecode) {
  // Nonce and zero count make 36 bytes, one more than the refused hello of 35, so this is the
  // shortest hello there is.
  auto hello = decode_seedproof_msg(from_hex("02" + std::string(64, '1') + "00000000"));
  ASSERT_TRUE(hello);
  EXPECT_TRUE(std::get<SeedProofHello>(*hello).subnet_ids.empty());

  // A zero count is a complete message. A peer can therefore send an empty list for a subnet,
  // which the judgement tests treat as proving nothing.
  auto proofs = decode_seedproof_msg(from_hex("0300000000"));
  ASSERT_TRUE(proofs);
  EXPECT_TRUE(std::get<SeedProofProofs>(*proofs).proofs.empty());
}

// ---------------------------------------------------------------------------
// Keys and tags

TEST(SeedProofKeys, MeshKeyMatchesHkdfOverTheLabelledInfo) {
  // The seed is the bytes 0 to 19 and the expected key is a fixed answer, so a change to the
  // label, the field order or the epoch encoding shows up here.
  Bytes seed(20);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = std::byte(i);
  EXPECT_EQ(hex(derive_mesh_key(seed, "home", 7)),
            "5c731b2aed22916680f65c3b06eb4475ea1a3a72ff76eb27ffccc78e08aba978");
}

// The first comparison repeats the same inputs, which shows that the later differences come from
// the one input changed each time. "Home" against "home" shows that subnet ids are not
// case-folded.
TEST(SeedProofKeys, MeshKeyDependsOnSeedSubnetAndEpoch) {
  Bytes seed = seed_of("seed-one");
  MeshKey base = derive_mesh_key(seed, "home", 7);
  EXPECT_EQ(derive_mesh_key(seed, "home", 7), base);
  EXPECT_NE(derive_mesh_key(seed, "home", 8), base);
  EXPECT_NE(derive_mesh_key(seed, "Home", 7), base);
  EXPECT_NE(derive_mesh_key(seed_of("seed-two"), "home", 7), base);
}

// Each test gets a new fixture with the same keys, seed and nonces, so the expected tag below can
// be a constant.
class SeedProofTagTest : public ::testing::Test {
 protected:
  proto::PublicKey dialer = testing::rfc8032_key1();
  proto::PublicKey acceptor = testing::rfc8032_key2();
  Bytes seed = [] {
    Bytes s(20);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::byte(i);
    return s;
  }();
  // Members are initialised in the order of declaration, so ctx has to stay below the keys and the
  // seed it is built from.
  EpochContext ctx = EpochContext::build(seed, "home", 7, dialer, acceptor, nonce_of(0x11), nonce_of(0x22));
};

TEST_F(SeedProofTagTest, TagMatchesHmacOverTheContext) {
  // The expected tag depends on each value in the fixture; changing a key, a nonce, the epoch or
  // the seed there calls for a new constant here.
  EXPECT_EQ(hex(seed_proof_tag(ctx, ctx.mesh_key, SeedProofRole::Dialer)),
            "07e5f878b6e27b5cfcc1d73de191c22b09fe86840b61a610e3e58981653a4c14");
}

TEST_F(SeedProofTagTest, TagVerifiesOnlyUnderItsOwnRoleKeysAndNonces) {
  SeedProofTag tag = seed_proof_tag(ctx, ctx.mesh_key, SeedProofRole::Dialer);
  EXPECT_TRUE(verify_seed_proof_tag(ctx, ctx.mesh_key, SeedProofRole::Dialer, tag));
  EXPECT_FALSE(verify_seed_proof_tag(ctx, ctx.mesh_key, SeedProofRole::Acceptor, tag));

  // Only the acceptor's nonce differs, 0x23 for 0x22. The mesh key comes from seed, subnet and
  // epoch alone and stays the same, so the mismatch proves that the nonce itself goes into the
  // tag.
  auto other_nonce = EpochContext::build(seed, "home", 7, dialer, acceptor, nonce_of(0x11), nonce_of(0x23));
  EXPECT_FALSE(verify_seed_proof_tag(other_nonce, other_nonce.mesh_key, SeedProofRole::Dialer, tag));
  // The same two keys in exchanged places must also fail, since the tag binds who dialled and who
  // accepted.
  auto swapped_keys = EpochContext::build(seed, "home", 7, acceptor, dialer, nonce_of(0x11), nonce_of(0x22));
  EXPECT_FALSE(verify_seed_proof_tag(swapped_keys, swapped_keys.mesh_key, SeedProofRole::Dialer, tag));
}

// One input is the right tag plus a byte, the other its first 31 bytes. Comparing just the common
// part would accept both, so the length has to be checked too.
TEST_F(SeedProofTagTest, ReceivedBytesOfAnotherLengthNeverMatch) {
  SeedProofTag tag = seed_proof_tag(ctx, ctx.mesh_key, SeedProofRole::Acceptor);
  Bytes longer(tag.begin(), tag.end());
  longer.push_back(std::byte{0});
  EXPECT_FALSE(verify_seed_proof_tag(ctx, ctx.mesh_key, SeedProofRole::Acceptor, longer));
  EXPECT_FALSE(verify_seed_proof_tag(ctx, ctx.mesh_key, SeedProofRole::Acceptor, ByteView(tag).first(31)));
}

TEST(SeedProofKeys, RoleWordsAndLabelsAreDistinct) {
  EXPECT_NE(seed_proof_role_name(SeedProofRole::Dialer), seed_proof_role_name(SeedProofRole::Acceptor));
  // Each label is compared with those after it, which covers each pair once. Two equal labels
  // would let a value derived for one purpose pass for another.
  for (std::size_t i = 0; i < labels::kAll.size(); ++i) {
    EXPECT_TRUE(labels::kAll[i].starts_with("orv-core/net/")) << labels::kAll[i];
    EXPECT_TRUE(labels::kAll[i].ends_with("/v1")) << labels::kAll[i];
    for (std::size_t j = i + 1; j < labels::kAll.size(); ++j) EXPECT_NE(labels::kAll[i], labels::kAll[j]);
  }
}

// Two draws of 32 random bytes coincide with negligible chance, so a failure here means the nonce
// source repeats itself.
TEST(SeedProofKeys, NoncesAreFresh) { EXPECT_NE(new_seed_nonce(), new_seed_nonce()); }

// ---------------------------------------------------------------------------
// Seeds and contexts

SubnetSeed subnet(std::string id, std::string seed, std::uint64_t epoch,
                  std::optional<std::pair<std::string, std::uint64_t>> previous = std::nullopt) {
  // The previous seed starts out absent and is filled in just when the caller gives one, written
  // as {{"s4", 4}} for text and epoch.
  SubnetSeed s{std::move(id), seed_of(seed), epoch, std::nullopt};
  if (previous) s.previous = PreviousSeed{seed_of(previous->first), previous->second};
  return s;
}

// Three entries with two ids leave a map of two. Both the epoch and the seed of "S" are checked,
// so the replacement must take the whole entry and not a mixture.
TEST(SeedMapTest, LaterEntryForAnIdReplacesTheEarlier) {
  SeedMap map = build_seed_map({subnet("S", "old", 1), subnet("T", "t", 1), subnet("S", "new", 2)});
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("S").epoch, 2u);
  EXPECT_EQ(map.at("S").seed, seed_of("new"));
}

TEST(SeedMapTest, CommonSubnetsAreHeldSortedAndUnique) {
  SeedMap acceptor = build_seed_map({subnet("T", "t", 1), subnet("U", "u", 1), subnet("S", "s", 1)});
  // The repeated ids collapse, the unknown "X" drops out and the order becomes S, T. Proof lists
  // are later paired with contexts by position, so both sides need this one order.
  EXPECT_EQ(common_subnets({"T", "S", "X", "S", "T"}, acceptor), (std::vector<std::string>{"S", "T"}));
  EXPECT_EQ(common_subnets({"S", "T"}, build_seed_map({subnet("T", "t", 1), subnet("U", "u", 1)})),
            (std::vector<std::string>{"T"}));
  EXPECT_TRUE(common_subnets({}, acceptor).empty());
  // Sorted by bytes: "z" (0x7a) before "\xc3\xa9" and "Z" (0x5a) before both.
  SeedMap wide = build_seed_map({subnet("\xc3\xa9", "e", 1), subnet("z", "z", 1), subnet("Z", "Z", 1)});
  // Comparing signed chars would put \xc3 first as a negative number; bytes must compare as
  // unsigned values for peers to agree on the order.
  EXPECT_EQ(common_subnets({"\xc3\xa9", "z", "Z"}, wide), (std::vector<std::string>{"Z", "z", "\xc3\xa9"}));
}

class ContextTest : public ::testing::Test {
 protected:
  proto::PublicKey dialer = testing::rfc8032_key1();
  proto::PublicKey acceptor = testing::rfc8032_key2();
  SeedNonce dn = nonce_of(1), an = nonce_of(2);

  // A gtest ASSERT returns without a value and so cannot be used in a function returning a vector.
  // A failed build is recorded by EXPECT, and the caller gets an empty list.
  std::vector<EpochContextEntry> contexts(const SeedMap& map, const std::vector<std::string>& ids) {
    auto built = build_epoch_contexts(ids, map, dialer, acceptor, dn, an);
    EXPECT_TRUE(built);
    return built.value_or(std::vector<EpochContextEntry>{});
  }
};

// A context for "S" could be built here, but the missing "T" must void the whole result. A shorter
// list would shift the positions that proofs are matched by.
TEST_F(ContextTest, BuildFailsWholeWhenAnySubnetHasNoSeed) {
  SeedMap map = build_seed_map({subnet("S", "s", 1)});
  EXPECT_FALSE(build_epoch_contexts({"S", "T"}, map, dialer, acceptor, dn, an));
}

// The repeated "S" yields a third entry: removing duplicates is the work of common_subnets, and
// this step keeps the given list as it is.
TEST_F(ContextTest, OneEntryPerGivenIdWithThePreviousEpochWhereHeld) {
  SeedMap map = build_seed_map({subnet("S", "s5", 5, {{"s4", 4}}), subnet("T", "t", 9)});
  auto list = contexts(map, {"S", "T", "S"});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].current.epoch, 5u);
  ASSERT_TRUE(list[0].previous);
  EXPECT_EQ(list[0].previous->epoch, 4u);
  // The previous epoch's key comes from the previous seed and the previous epoch number; pairing
  // "s4" with epoch 5 would give a key no peer has.
  EXPECT_EQ(list[0].previous->mesh_key, derive_mesh_key(seed_of("s4"), "S", 4));
  EXPECT_FALSE(list[1].previous);
  EXPECT_EQ(list[2].subnet_id, "S");
}

TEST_F(ContextTest, ProofsPutTheCurrentEpochFirst) {
  auto list = contexts(build_seed_map({subnet("S", "s5", 5, {{"s4", 4}}), subnet("T", "t", 9)}), {"S", "T"});
  // An entry with a previous epoch yields two proofs, one without yields a single proof, so the
  // receiver cannot expect a fixed number per subnet.
  auto with_previous = make_seed_proofs(list[0], SeedProofRole::Dialer);
  ASSERT_EQ(with_previous.size(), 2u);
  EXPECT_EQ(with_previous[0].epoch, 5u);
  EXPECT_EQ(with_previous[1].epoch, 4u);
  EXPECT_EQ(make_seed_proofs(list[1], SeedProofRole::Dialer).size(), 1u);
}

// The proofs are for epochs 5 and 4. Exchanging them must not change the verdict, because each is
// looked up by the epoch it carries.
TEST_F(ContextTest, ProofsAreMatchedByEpochNotPosition) {
  auto list = contexts(build_seed_map({subnet("S", "s5", 5, {{"s4", 4}})}), {"S"});
  auto proofs = make_seed_proofs(list[0], SeedProofRole::Acceptor);
  std::vector<Proof> reversed = {proofs[1], proofs[0]};
  EXPECT_EQ(verify_subnet_proofs(list[0], proofs, SeedProofRole::Acceptor), (SubnetProofCheck{true, true}));
  EXPECT_EQ(verify_subnet_proofs(list[0], reversed, SeedProofRole::Acceptor), (SubnetProofCheck{true, true}));
  // The right tag under an epoch no context has is ignored.
  std::vector<Proof> relabelled = {Proof{99, proofs[0].tag}};
  EXPECT_EQ(verify_subnet_proofs(list[0], relabelled, SeedProofRole::Acceptor), (SubnetProofCheck{false, false}));
  // The peer's role is part of the tag.
  EXPECT_EQ(verify_subnet_proofs(list[0], proofs, SeedProofRole::Dialer), (SubnetProofCheck{false, false}));
}

// The prover is at epoch 4 and the judge at 5 with no older seed, so the two share no epoch and
// the proof has nothing to be checked against. The outcome is then no value at all, unlike the
// empty set a match on the previous epoch gives.
TEST_F(ContextTest, AnOlderEpochWithoutALocalPreviousSeedProvesNothing) {
  auto prover = contexts(build_seed_map({subnet("S", "s4", 4)}), {"S"});
  auto judge = contexts(build_seed_map({subnet("S", "s5", 5)}), {"S"});
  auto proofs = make_seed_proofs(prover[0], SeedProofRole::Dialer);
  EXPECT_EQ(verify_subnet_proofs(judge[0], proofs, SeedProofRole::Dialer), (SubnetProofCheck{false, false}));
  auto c = classify_peer_proofs(judge, {proofs}, SeedProofRole::Dialer, "peer", nullptr);
  EXPECT_FALSE(proof_outcome(c));
}

// ---------------------------------------------------------------------------
// Judgement

TEST(ProofPolicyTest, DecisionTable) {
  using enum ProofDecision;
  // The last four columns are the expected decisions for the proof found: current epoch, previous
  // epoch alone, none, and both.
  struct Row {
    ProofPolicy policy;
    ProofDecision current, previous_only, neither, both;
  };
  // CurrentOnly departs from AcceptEither in one column, the previous epoch alone. When both
  // epochs are proved, the current one decides, so the result is Accepted and not
  // AcceptedOnPrevious.
  const Row rows[] = {
      {ProofPolicy::AcceptEither, Accepted, AcceptedOnPrevious, Rejected, Accepted},
      {ProofPolicy::RejectAll, Rejected, Rejected, Rejected, Rejected},
      {ProofPolicy::CurrentOnly, Accepted, Rejected, Rejected, Accepted},
      {ProofPolicy::NoHooks, Accepted, AcceptedOnPrevious, Rejected, Accepted},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.policy));
    EXPECT_EQ(proof_policy_decision(true, false, r.policy), r.current);
    EXPECT_EQ(proof_policy_decision(false, true, r.policy), r.previous_only);
    EXPECT_EQ(proof_policy_decision(false, false, r.policy), r.neither);
    EXPECT_EQ(proof_policy_decision(true, true, r.policy), r.both);
  }
  // A policy number outside the table is refused even with both epochs proved, so an unexpected
  // value cannot let a peer in.
  EXPECT_EQ(proof_policy_decision(true, true, static_cast<ProofPolicy>(9)), Rejected);
}

// Both sides of one exchange, in memory: the dialer holds S at epoch 5
// (previous 4), the acceptor already at epoch 6 (previous 5).
TEST(ProofClassificationTest, RotatedSeedIsAcceptedOnThePreviousEpochByTheNewerSide) {
  auto dialer_key = testing::rfc8032_key1();
  auto acceptor_key = testing::rfc8032_key2();
  SeedNonce dn = new_seed_nonce(), an = new_seed_nonce();
  // The seed both sides share is "seed-5" at epoch 5: current for the dialer, previous for the
  // acceptor.
  SeedMap dialer_seeds = build_seed_map({subnet("S", "seed-5", 5, {{"seed-4", 4}})});
  SeedMap acceptor_seeds = build_seed_map({subnet("S", "seed-6", 6, {{"seed-5", 5}})});
  auto common = common_subnets({"S"}, acceptor_seeds);
  // Both sides pass the dialer's key and nonce first, whichever side they are. The results are
  // dereferenced directly because "S" has a seed in both maps.
  auto dialer_ctx = *build_epoch_contexts(common, dialer_seeds, dialer_key, acceptor_key, dn, an);
  auto acceptor_ctx = *build_epoch_contexts(common, acceptor_seeds, dialer_key, acceptor_key, dn, an);

  // The outer list has one element per common subnet, in the order of the contexts, and the inner
  // list one proof per epoch.
  std::vector<std::vector<Proof>> from_dialer = {make_seed_proofs(dialer_ctx[0], SeedProofRole::Dialer)};
  std::vector<std::vector<Proof>> from_acceptor = {make_seed_proofs(acceptor_ctx[0], SeedProofRole::Acceptor)};

  // The role passed is that of the peer who made the proofs, not the judge's own. The dialer's
  // proof for epoch 5 meets the acceptor's previous epoch, while the one for 4 meets nothing. A
  // null policy still admits the previous epoch.
  auto at_acceptor = classify_peer_proofs(acceptor_ctx, from_dialer, SeedProofRole::Dialer,
                                          proto::public_key_hex(dialer_key), nullptr);
  EXPECT_TRUE(at_acceptor.accepted.empty());
  EXPECT_EQ(at_acceptor.accepted_previous, std::vector<std::string>{"S"});
  auto acceptor_result = proof_outcome(at_acceptor);
  // A value holding an empty set is not a refusal: the peer passed, but no subnet was proved on
  // the current epoch. Callers must keep this apart from having no value.
  ASSERT_TRUE(acceptor_result);
  EXPECT_TRUE(acceptor_result->empty());

  auto at_dialer = classify_peer_proofs(dialer_ctx, from_acceptor, SeedProofRole::Acceptor,
                                        proto::public_key_hex(acceptor_key), nullptr);
  // Seen from the dialer, the acceptor's proof for epoch 5 is for the current epoch, so "S" is in
  // the result here though it was not on the other side.
  EXPECT_EQ(proof_outcome(at_dialer), (std::set<std::string, std::less<>>{"S"}));
}

TEST(ProofClassificationTest, PolicyIsAskedForEverySubnetWithThePeerKey) {
  auto dialer_key = testing::rfc8032_key1();
  auto acceptor_key = testing::rfc8032_key2();
  SeedMap seeds = build_seed_map({subnet("S", "s", 1), subnet("T", "t", 1), subnet("U", "u", 1)});
  auto ctx = *build_epoch_contexts({"S", "T", "U"}, seeds, dialer_key, acceptor_key, nonce_of(1), nonce_of(2));
  // S proves itself, T sends nothing that verifies, U gets no message: the
  // walk stops at the shorter list.
  std::vector<std::vector<Proof>> received = {make_seed_proofs(ctx[0], SeedProofRole::Acceptor), {}};
  // The names are stored as strings because the views handed to the policy need not outlive the
  // call.
  std::vector<std::pair<std::string, std::string>> asked;
  ProofPolicyFn policy = [&](std::string_view subnet_id, std::string_view peer) {
    asked.emplace_back(subnet_id, peer);
    return ProofPolicy::AcceptEither;
  };
  auto c = classify_peer_proofs(ctx, received, SeedProofRole::Acceptor, "peerhex", policy);
  EXPECT_EQ(c.accepted, (std::set<std::string, std::less<>>{"S"}));
  // "T" is asked about although nothing verified for it, so the policy is consulted before the
  // result is known to be a failure. "U" has no received list and is not asked about.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"S", "peerhex"}, {"T", "peerhex"}}));

  // "S" still carries a valid proof here, so the missing outcome is due to the policy alone.
  auto rejecting = classify_peer_proofs(ctx, received, SeedProofRole::Acceptor, "peerhex",
                                        [](std::string_view, std::string_view) { return ProofPolicy::RejectAll; });
  EXPECT_FALSE(proof_outcome(rejecting));
}

}  // namespace
}  // namespace orv::net::mesh
