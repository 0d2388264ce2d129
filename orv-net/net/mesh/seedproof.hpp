#pragma once
// What two connected daemons exchange to prove that they hold the seed of a
// subnet without sending it: the length-prefixed frame, the messages, the
// mesh key derived from a seed, the proof tag, the per-subnet contexts both
// sides build, and the judgement of the peer's proofs under a policy.
//
// Everything here is a pure computation except the two frame operations,
// which read or write one stream half. Nothing reports a text: a malformed
// or unexpected input gives nothing, and the caller decides what that means.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orv-net/net/bytes.hpp"
#include "orv-platform/io.hpp"
#include "orv-proto/identity.hpp"

namespace orv::net::mesh {

inline constexpr std::size_t MK_LEN = 32;
// The largest body a frame reader accepts; 0 bytes are refused too.
inline constexpr std::uint32_t kProofFrameLimit = 65'536;
inline constexpr std::size_t kSeedNonceLen = 32;
inline constexpr std::size_t kSeedProofTagLen = 32;
// One proof for the current epoch, one for the previous.
inline constexpr std::uint32_t kMaxProofsPerMessage = 2;

using MeshKey = std::array<std::byte, MK_LEN>;
using SeedNonce = std::array<std::byte, kSeedNonceLen>;
using SeedProofTag = std::array<std::byte, kSeedProofTagLen>;

// The side that opened the connection and the stream, and the side that
// accepted them.
enum class SeedProofRole : std::uint8_t { Dialer = 0, Acceptor = 1 };

std::string_view seed_proof_role_name(SeedProofRole role);

// ---------------------------------------------------------------------------
// Frames: a 4-byte big-endian length of 1 to kProofFrameLimit, then the body.

// The body length a frame header announces, or nothing when it is 0 or
// above `limit`.
std::optional<std::uint32_t> proof_frame_length(std::span<const std::byte, 4> header, std::uint32_t limit);

// Nothing on a failed or short read, on end of stream, and on a length
// outside 1..limit (then no body byte is read).
std::optional<Bytes> read_proof_frame(platform::ByteReader& in, std::uint32_t limit);

// The length, then the body, each as one whole write. The length is not
// checked here: the reader refuses a body that is too long.
bool write_proof_frame(platform::ByteWriter& out, ByteView body);

// ---------------------------------------------------------------------------
// Messages. The first body byte is the kind; counts and lengths are 32-bit
// and epochs 64-bit, big-endian.

// Kinds 0 and 1 belong to the codec but are never sent; where a hello or
// proofs are awaited, they end the exchange like any other wrong kind.
struct SeedProofReserved0 {
  std::array<std::byte, 32> bytes{};
  bool operator==(const SeedProofReserved0&) const = default;
};
struct SeedProofReserved1 {
  std::array<std::byte, 32> bytes{};
  bool operator==(const SeedProofReserved1&) const = default;
};

// A side's nonce and a list of subnet ids: the ids the dialer offers, or the
// common subnets the acceptor answers with.
struct SeedProofHello {
  SeedNonce nonce{};
  std::vector<std::string> subnet_ids;
  bool operator==(const SeedProofHello&) const = default;
};

struct Proof {
  std::uint64_t epoch = 0;
  SeedProofTag tag{};
  bool operator==(const Proof&) const = default;
};

// The proofs for one subnet; which one follows from the message's position
// in the exchange.
struct SeedProofProofs {
  std::vector<Proof> proofs;
  bool operator==(const SeedProofProofs&) const = default;
};

using SeedProofMessage = std::variant<SeedProofReserved0, SeedProofReserved1, SeedProofHello, SeedProofProofs>;

Bytes encode_seedproof_msg(const SeedProofMessage& msg);
std::optional<SeedProofMessage> decode_seedproof_msg(ByteView body);

// ---------------------------------------------------------------------------
// Keys and tags

// HKDF-SHA-256, no salt, the seed as input keying material; the info binds
// the subnet id and the epoch.
MeshKey derive_mesh_key(ByteView seed, std::string_view subnet_id, std::uint64_t epoch);

// One subnet at one epoch as both sides of one exchange see it.
struct EpochContext {
  std::string subnet_id;
  std::uint64_t epoch = 0;
  proto::PublicKey dialer_key;
  proto::PublicKey acceptor_key;
  SeedNonce dialer_nonce{};
  SeedNonce acceptor_nonce{};
  MeshKey mesh_key{};

  // Derives the mesh key from the seed of that epoch.
  static EpochContext build(ByteView seed, std::string_view subnet_id, std::uint64_t epoch,
                            const proto::PublicKey& dialer_key, const proto::PublicKey& acceptor_key,
                            const SeedNonce& dialer_nonce, const SeedNonce& acceptor_nonce);
};

// HMAC-SHA-256 under the mesh key over the label, the prover's role word,
// the subnet, the epoch, both keys and both nonces.
SeedProofTag seed_proof_tag(const EpochContext& ctx, const MeshKey& mesh_key, SeedProofRole role);
// Constant time; a received tag of another length than 32 never matches.
bool verify_seed_proof_tag(const EpochContext& ctx, const MeshKey& mesh_key, SeedProofRole role,
                           ByteView received);

// Fresh bytes for one side of one exchange.
SeedNonce new_seed_nonce();

// ---------------------------------------------------------------------------
// Seeds and contexts

struct PreviousSeed {
  Bytes seed;
  std::uint64_t epoch = 0;
};

// One subnet a daemon holds a seed for, as its seed source gives it.
struct SubnetSeed {
  std::string subnet_id;  // compared byte for byte
  Bytes seed;             // any length; every byte enters the key
  std::uint64_t epoch = 0;
  std::optional<PreviousSeed> previous;
};

using SeedMap = std::map<std::string, SubnetSeed, std::less<>>;

// Keyed by subnet id; a later entry for the same id replaces an earlier one.
SeedMap build_seed_map(const std::vector<SubnetSeed>& seeds);

// The dialer's offered ids that `seeds` holds, sorted by their bytes, each
// once.
std::vector<std::string> common_subnets(const std::vector<std::string>& offered, const SeedMap& seeds);

struct EpochContextEntry {
  std::string subnet_id;
  EpochContext current;
  std::optional<EpochContext> previous;
};

// One entry per given id, in order (an id given twice gives two entries).
// Nothing when any id has no seed: no partial list is returned.
std::optional<std::vector<EpochContextEntry>> build_epoch_contexts(
    const std::vector<std::string>& subnet_ids, const SeedMap& seeds, const proto::PublicKey& dialer_key,
    const proto::PublicKey& acceptor_key, const SeedNonce& dialer_nonce, const SeedNonce& acceptor_nonce);

// The current proof, then the previous one where the entry has one.
std::vector<Proof> make_seed_proofs(const EpochContextEntry& entry, SeedProofRole own_role);

struct SubnetProofCheck {
  bool current = false;
  bool previous = false;
  bool operator==(const SubnetProofCheck&) const = default;
};

// Proofs are matched to contexts by epoch, not by position; a proof whose
// epoch matches neither context is ignored.
SubnetProofCheck verify_subnet_proofs(const EpochContextEntry& entry, std::span<const Proof> received,
                                      SeedProofRole peer_role);

// ---------------------------------------------------------------------------
// Judgement

// What a daemon's hooks allow for one subnet and one peer. NoHooks stands
// for a daemon without hooks and judges like AcceptEither.
enum class ProofPolicy : std::uint8_t {
  AcceptEither = 0,  // the current epoch, or the previous one
  RejectAll = 1,
  CurrentOnly = 2,
  NoHooks = 3,
};

enum class ProofDecision : std::uint8_t { Accepted = 0, AcceptedOnPrevious = 1, Rejected = 2 };

ProofDecision proof_policy_decision(bool current_verifies, bool previous_verifies, ProofPolicy policy);

// The hooks' policy callback: subnet id, the peer's key as 64 hex digits.
using ProofPolicyFn = std::function<ProofPolicy(std::string_view subnet_id, std::string_view peer_key_hex)>;

struct ProofClassification {
  std::set<std::string, std::less<>> accepted;   // on their current epoch
  std::vector<std::string> accepted_previous;    // on their previous epoch only, in context order
};

// The i-th received list belongs to the i-th context entry; the walk stops
// at the shorter list. Without a policy callback every subnet is judged
// under NoHooks; with one, it is asked for every subnet, also one whose
// proofs all fail.
ProofClassification classify_peer_proofs(const std::vector<EpochContextEntry>& contexts,
                                         const std::vector<std::vector<Proof>>& received, SeedProofRole peer_role,
                                         std::string_view peer_key_hex, const ProofPolicyFn& policy);

// Nothing when no subnet was accepted on either epoch; otherwise the set
// accepted on the current epoch, which may be empty.
std::optional<std::set<std::string, std::less<>>> proof_outcome(const ProofClassification& c);

}  // namespace orv::net::mesh
