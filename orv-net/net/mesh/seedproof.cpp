/*
 * Lets two peers show each other that they hold the same subnet seeds without sending the seeds.
 * Hellos carry a nonce and subnet ids; common_subnets reduces an offer to the shared ids,
 * build_epoch_contexts ties those to both keys and both nonces, and make_seed_proofs turns each
 * context into tags. The peer's tags are recomputed from the same contexts and judged by policy in
 * classify_peer_proofs. Both nonces must therefore be known before any context is built, and both
 * sides must agree on who dialed. Contexts and received proof lists are paired by position, so
 * their order has to survive from one step to the next.
 */
#include "orv-net/net/mesh/seedproof.hpp"

#include <algorithm>

#include "orv-net/net/crypto.hpp"
#include "orv-net/net/labels.hpp"

namespace orv::net::mesh {
namespace {

// The first byte of a message body. encode_seedproof_msg and decode_seedproof_msg share these
// values with the peer, so renumbering one breaks the exchange.
enum Tag : std::uint8_t { kReserved0 = 0, kReserved1 = 1, kHello = 2, kProofs = 3 };

// A hello's count field is the sender's claim; room is made for at most this
// many ids before any is read.
constexpr std::size_t kHelloIdReserve = 64;
constexpr std::size_t kProofEntryLen = 8 + kSeedProofTagLen;

// Used both on the wire and inside the key and tag inputs, so a change to this encoding also
// changes the derived keys and tags.
void put_id(Bytes& out, std::string_view id) { put_length_prefixed(out, text_bytes(id)); }

template <class Reserved>
std::optional<SeedProofMessage> decode_reserved(ByteView body) {
  if (body.size() != 32) return std::nullopt;
  Reserved r;
  std::copy(body.begin(), body.end(), r.bytes.begin());
  return SeedProofMessage{r};
}

std::optional<SeedProofMessage> decode_hello(ByteView body) {
  // Guarantees that the nonce and the count are present, which is why both are dereferenced below
  // without a check.
  if (body.size() < kSeedNonceLen + 4) return std::nullopt;
  ByteCursor cur(body);
  SeedProofHello hello;
  hello.nonce = *cur.take_array<kSeedNonceLen>();
  std::uint32_t count = *cur.take_u32();
  hello.subnet_ids.reserve(std::min<std::size_t>(count, kHelloIdReserve));
  // The count is not trusted: a hello that claims 1000000 ids but carries two reserves room for 64
  // and fails on the third read.
  for (std::uint32_t i = 0; i < count; ++i) {
    auto len = cur.take_u32();
    if (!len) return std::nullopt;
    auto id = cur.take(*len);
    if (!id || !is_valid_utf8(*id)) return std::nullopt;
    hello.subnet_ids.push_back(bytes_text(*id));
  }
  // Leftover bytes make the message invalid, so a count that is too low is refused just like one
  // that is too high.
  if (cur.remaining() != 0) return std::nullopt;
  return SeedProofMessage{std::move(hello)};
}

std::optional<SeedProofMessage> decode_proofs(ByteView body) {
  ByteCursor cur(body);
  auto count = cur.take_u32();
  // Caps the loop before it starts, since the count comes from the sender.
  if (!count || *count > kMaxProofsPerMessage) return std::nullopt;
  SeedProofProofs msg;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto entry = cur.take(kProofEntryLen);
    if (!entry) return std::nullopt;
    ByteCursor e(*entry);
    // The entry was taken as exactly epoch plus tag, so neither of these reads can come up short.
    msg.proofs.push_back(Proof{*e.take_u64(), *e.take_array<kSeedProofTagLen>()});
  }
  if (cur.remaining() != 0) return std::nullopt;
  return SeedProofMessage{std::move(msg)};
}

// One matching proof is enough, so order, duplicates and proofs for unknown epochs do not matter.
// Comparing the epoch first avoids computing a tag for a proof that cannot match.
bool proof_matches(const EpochContext& ctx, std::span<const Proof> received, SeedProofRole peer_role) {
  return std::ranges::any_of(received, [&](const Proof& p) {
    return p.epoch == ctx.epoch && verify_seed_proof_tag(ctx, ctx.mesh_key, peer_role, p.tag);
  });
}

}  // namespace

std::string_view seed_proof_role_name(SeedProofRole role) {
  return role == SeedProofRole::Dialer ? labels::kSeedProofDialer : labels::kSeedProofAcceptor;
}

// ---------------------------------------------------------------------------
// Frames

std::optional<std::uint32_t> proof_frame_length(std::span<const std::byte, 4> header, std::uint32_t limit) {
  std::uint32_t n = read_u32_be(header);
  // A length equal to the limit passes. Zero is refused because a message has at least its type
  // byte.
  if (n == 0 || n > limit) return std::nullopt;
  return n;
}

std::optional<Bytes> read_proof_frame(platform::ByteReader& in, std::uint32_t limit) {
  std::array<std::byte, 4> header;
  if (!platform::read_exact(in, header)) return std::nullopt;
  // The limit is checked before the body is allocated, so a header alone cannot make this side
  // reserve more than limit bytes.
  auto n = proof_frame_length(header, limit);
  if (!n) return std::nullopt;
  Bytes body(*n);
  if (!platform::read_exact(in, body)) return std::nullopt;
  return body;
}

bool write_proof_frame(platform::ByteWriter& out, ByteView body) {
  auto header = u32_be(static_cast<std::uint32_t>(body.size()));
  if (!out.write_all(header)) return false;
  return out.write_all(body).has_value();
}

// ---------------------------------------------------------------------------
// Messages

Bytes encode_seedproof_msg(const SeedProofMessage& msg) {
  Bytes out;
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, SeedProofReserved0>) {
          put_u8(out, kReserved0);
          put_bytes(out, m.bytes);
        } else if constexpr (std::is_same_v<M, SeedProofReserved1>) {
          put_u8(out, kReserved1);
          put_bytes(out, m.bytes);
        } else if constexpr (std::is_same_v<M, SeedProofHello>) {
          put_u8(out, kHello);
          put_bytes(out, m.nonce);
          put_u32_be(out, static_cast<std::uint32_t>(m.subnet_ids.size()));
          for (const auto& id : m.subnet_ids) put_id(out, id);
        } else {
          // The last branch takes whatever the others did not, so a new message type needs its own
          // branch above this one.
          put_u8(out, kProofs);
          put_u32_be(out, static_cast<std::uint32_t>(m.proofs.size()));
          for (const auto& p : m.proofs) {
            put_u64_be(out, p.epoch);
            put_bytes(out, p.tag);
          }
        }
      },
      msg);
  return out;
}

std::optional<SeedProofMessage> decode_seedproof_msg(ByteView body) {
  if (body.empty()) return std::nullopt;
  ByteView rest = body.subspan(1);
  switch (std::to_integer<std::uint8_t>(body[0])) {
    case kReserved0: return decode_reserved<SeedProofReserved0>(rest);
    case kReserved1: return decode_reserved<SeedProofReserved1>(rest);
    case kHello: return decode_hello(rest);
    case kProofs: return decode_proofs(rest);
    default: return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// Keys and tags

MeshKey derive_mesh_key(ByteView seed, std::string_view subnet_id, std::uint64_t epoch) {
  // The input is the label, the length-prefixed id and the epoch. For the id "ab" that is 24 + 4 +
  // 2 + 8 = 38 bytes; the prefix marks where the id ends.
  Bytes info;
  put_bytes(info, text_bytes(labels::kMeshKey));
  put_id(info, subnet_id);
  put_u64_be(info, epoch);
  Bytes okm = hkdf_sha256({}, seed, info, MK_LEN);
  MeshKey key;
  std::copy(okm.begin(), okm.end(), key.begin());
  // Wipes the key from the heap buffer before it is freed; the returned copy is the caller's to
  // protect.
  sodium_memzero(okm.data(), okm.size());
  return key;
}

EpochContext EpochContext::build(ByteView seed, std::string_view subnet_id, std::uint64_t epoch,
                                 const proto::PublicKey& dialer_key, const proto::PublicKey& acceptor_key,
                                 const SeedNonce& dialer_nonce, const SeedNonce& acceptor_nonce) {
  // Filled by position, and the dialer and acceptor values have the same types, so swapping a pair
  // would compile and yield tags the peer cannot match.
  return EpochContext{std::string(subnet_id), epoch,        dialer_key, acceptor_key, dialer_nonce,
                      acceptor_nonce,         derive_mesh_key(seed, subnet_id, epoch)};
}

// The role word makes the two sides' tags differ, so a tag echoed back to its sender does not
// verify as the peer's. The nonces bind the tag to one exchange. The key used is the argument, not
// ctx.mesh_key.
SeedProofTag seed_proof_tag(const EpochContext& ctx, const MeshKey& mesh_key, SeedProofRole role) {
  Bytes id;
  put_id(id, ctx.subnet_id);
  return HmacSha256(mesh_key)
      .update(labels::kSeedProof)
      .update(seed_proof_role_name(role))
      .update(id)
      .update(u64_be(ctx.epoch))
      .update(ctx.dialer_key.to_bytes())
      .update(ctx.acceptor_key.to_bytes())
      .update(ctx.dialer_nonce)
      .update(ctx.acceptor_nonce)
      .finish();
}

bool verify_seed_proof_tag(const EpochContext& ctx, const MeshKey& mesh_key, SeedProofRole role,
                           ByteView received) {
  return constant_time_equal(seed_proof_tag(ctx, mesh_key, role), received);
}

SeedNonce new_seed_nonce() {
  // The secret half of a fresh identity is 32 bytes from the system's random
  // source; the identity itself is dropped here.
  return proto::SigningIdentity::generate().secret_bytes();
}

// ---------------------------------------------------------------------------
// Seeds and contexts

SeedMap build_seed_map(const std::vector<SubnetSeed>& seeds) {
  SeedMap map;
  // If a subnet id appears twice, the later entry wins.
  for (const auto& s : seeds) map.insert_or_assign(s.subnet_id, s);
  return map;
}

std::vector<std::string> common_subnets(const std::vector<std::string>& offered, const SeedMap& seeds) {
  std::vector<std::string> out;
  for (const auto& id : offered) {
    if (seeds.contains(id)) out.push_back(id);
  }
  // Sorting gives both sides the same order however the ids were offered, and unique needs it to
  // find duplicates. An offer of b, a, b, z with seeds for a and b gives a, b.
  std::ranges::sort(out);
  auto dup = std::ranges::unique(out);
  out.erase(dup.begin(), dup.end());
  return out;
}

std::optional<std::vector<EpochContextEntry>> build_epoch_contexts(
    const std::vector<std::string>& subnet_ids, const SeedMap& seeds, const proto::PublicKey& dialer_key,
    const proto::PublicKey& acceptor_key, const SeedNonce& dialer_nonce, const SeedNonce& acceptor_nonce) {
  std::vector<EpochContextEntry> out;
  out.reserve(subnet_ids.size());
  for (const auto& id : subnet_ids) {
    auto it = seeds.find(id);
    // One id without a seed fails the whole call rather than leaving a gap that would shift later
    // positions.
    if (it == seeds.end()) return std::nullopt;
    const SubnetSeed& s = it->second;
    auto build = [&](ByteView seed, std::uint64_t epoch) {
      return EpochContext::build(seed, id, epoch, dialer_key, acceptor_key, dialer_nonce, acceptor_nonce);
    };
    std::optional<EpochContext> previous;
    if (s.previous) previous = build(s.previous->seed, s.previous->epoch);
    out.push_back(EpochContextEntry{id, build(s.seed, s.epoch), std::move(previous)});
  }
  return out;
}

// Sends a proof for the previous epoch too, so peers on either side of a seed change still meet.
// If this side holds epochs 5 and 4 and the peer 4 and 3, the peer matches epoch 4 as its current
// one, while this side matches it as its previous one.
std::vector<Proof> make_seed_proofs(const EpochContextEntry& entry, SeedProofRole own_role) {
  std::vector<Proof> out;
  out.push_back(Proof{entry.current.epoch, seed_proof_tag(entry.current, entry.current.mesh_key, own_role)});
  if (entry.previous) {
    out.push_back(Proof{entry.previous->epoch, seed_proof_tag(*entry.previous, entry.previous->mesh_key, own_role)});
  }
  return out;
}

SubnetProofCheck verify_subnet_proofs(const EpochContextEntry& entry, std::span<const Proof> received,
                                      SeedProofRole peer_role) {
  return SubnetProofCheck{
      proof_matches(entry.current, received, peer_role),
      entry.previous && proof_matches(*entry.previous, received, peer_role),
  };
}

// ---------------------------------------------------------------------------
// Judgement

ProofDecision proof_policy_decision(bool current_verifies, bool previous_verifies, ProofPolicy policy) {
  // NoHooks decides like AcceptEither. A current match takes precedence over a previous one.
  switch (policy) {
    case ProofPolicy::AcceptEither:
    case ProofPolicy::NoHooks:
      if (current_verifies) return ProofDecision::Accepted;
      return previous_verifies ? ProofDecision::AcceptedOnPrevious : ProofDecision::Rejected;
    case ProofPolicy::CurrentOnly:
      return current_verifies ? ProofDecision::Accepted : ProofDecision::Rejected;
    case ProofPolicy::RejectAll:
      break;
  }
  // RejectAll, and any value a hook made up outside the four.
  return ProofDecision::Rejected;
}

ProofClassification classify_peer_proofs(const std::vector<EpochContextEntry>& contexts,
                                         const std::vector<std::vector<Proof>>& received, SeedProofRole peer_role,
                                         std::string_view peer_key_hex, const ProofPolicyFn& policy) {
  ProofClassification out;
  // Extra entries on either side are ignored; a context without a received list ends up in neither
  // result.
  std::size_t n = std::min(contexts.size(), received.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& entry = contexts[i];
    SubnetProofCheck check = verify_subnet_proofs(entry, received[i], peer_role);
    // The policy is asked even when no proof verified, but it can only narrow the result: no
    // policy accepts a subnet without a matching tag.
    ProofPolicy p = policy ? policy(entry.subnet_id, peer_key_hex) : ProofPolicy::NoHooks;
    switch (proof_policy_decision(check.current, check.previous, p)) {
      case ProofDecision::Accepted: out.accepted.insert(entry.subnet_id); break;
      case ProofDecision::AcceptedOnPrevious: out.accepted_previous.push_back(entry.subnet_id); break;
      case ProofDecision::Rejected: break;
    }
  }
  return out;
}

// Empty result and no result differ: if subnets passed only on their previous epoch, this returns
// an empty set, not nullopt. Callers must test for presence, not for emptiness.
std::optional<std::set<std::string, std::less<>>> proof_outcome(const ProofClassification& c) {
  if (c.accepted.empty() && c.accepted_previous.empty()) return std::nullopt;
  return c.accepted;
}

}  // namespace orv::net::mesh
