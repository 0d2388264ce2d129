#pragma once
// The seed-proof exchange on a new "orv-core/net/0" connection: on the first
// bidirectional stream, which the dialing side opens, each side proves that
// it holds the seed of the subnets both know, and judges the other's proofs.
// With hooks, two follow-ups run on the same stream: the roster exchange and
// the seed catch-up.
//
// Order of frames (N common subnets): the dialer's hello, the acceptor's
// hello, N proofs frames from the dialer, N from the acceptor; with hooks the
// two roster payloads and the two seed catch-up payloads, dialer first each
// time; then both sides finish their sending half.
//
// Nothing here reports a text: every failure ends the exchange with no
// result, and a failed follow-up step leaves the result as it was. Callbacks
// are called without any lock held, possibly by several exchanges at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "orv-net/net/bytes.hpp"
#include "orv-net/net/endpoint.hpp"
#include "orv-net/net/mesh/seedproof.hpp"
#include "orv-proto/identity.hpp"
#include "orv-proto/json.hpp"
#include "orv-store/roster.hpp"

namespace orv::daemon {

using net::mesh::ProofClassification;
using net::mesh::SeedMap;
using net::mesh::SeedProofRole;
using net::mesh::SubnetSeed;

// Subnet ids, ordered by their bytes.
using SubnetSet = std::set<std::string, std::less<>>;

// Gives the subnets this daemon holds a seed for, with the current seed and
// epoch and, where it keeps one, the previous seed; called once per
// exchange.
using SeedSource = std::function<std::vector<SubnetSeed>()>;

struct RosterShare {
  std::vector<store::RosterEntry> members;
  std::vector<store::Tombstone> tombstones;
  bool operator==(const RosterShare&) const = default;
};

// The four callbacks a host hands to every exchange, all or none.
struct MeshHooks {
  // What to send for the subnets the peer proved on their current epoch;
  // also given this daemon's own address.
  std::function<RosterShare(const SubnetSet& accepted, const proto::json::Value& own_addr)> roster_share;
  // What the peer sent about those subnets; called once per roster exchange.
  std::function<void(RosterShare received)> roster_merge;
  // How to judge the proofs of one subnet from one peer (its key in hex).
  net::mesh::ProofPolicyFn proof_policy;
  // A newer seed of a subnet the peer proved on its current epoch.
  std::function<void(std::string_view subnet_id, net::ByteView seed, std::uint64_t epoch)> seed_adopt;
};

using SharedMeshHooks = std::shared_ptr<const MeshHooks>;

// What one side brings to an exchange.
struct SeedProofInputs {
  proto::PublicKey local_key;
  SeedProofRole role = SeedProofRole::Dialer;
  std::vector<SubnetSeed> seeds;
  SharedMeshHooks hooks;  // null: no hooks
  proto::json::Value own_addr;  // only passed on to roster_share
  // The acceptor's taking of a peer that proved a subnet (registering its
  // connection); false refuses it after all. The acceptor ends its sending
  // half only after this, and resets it on a refusal, so that a dialer
  // learns from the end of the stream whether it was taken. Unset: taken.
  std::function<bool(const SubnetSet& accepted)> admit;
  // Called once the exchange's stream is open; for the acceptor, once the
  // dialer's first bytes are in. Unset: nothing.
  std::function<void()> on_stream;
};

// Runs one side of the exchange on `conn`. The subnets the peer proved on
// their current epoch (possibly none, when it proved some on their previous
// epoch only), or nothing when the exchange failed, the peer proved
// nothing or, for a dialer, the acceptor did not take it.
asio::awaitable<std::optional<SubnetSet>> run_seed_proof(net::Connection conn, SeedProofInputs in);

// The two sides on an open stream, with the peer's key. Each finishes its
// sending half where the exchange ends normally; the caller releases the
// stream.
struct SeedProofPeer {
  proto::PublicKey dialer_key;
  proto::PublicKey acceptor_key;
  std::string peer_key_hex;
};
asio::awaitable<std::optional<SubnetSet>> seed_proof_dialer(net::BiStream& stream, const SeedProofInputs& in,
                                                            const SeedProofPeer& peer);
asio::awaitable<std::optional<SubnetSet>> seed_proof_acceptor(net::BiStream& stream, const SeedProofInputs& in,
                                                              const SeedProofPeer& peer);

// One frame on a stream: a 4-byte big-endian length of 1 to 65,536, then
// the body. Nothing on a failed or short read and on a length out of range
// (no body byte is read then).
asio::awaitable<std::optional<net::Bytes>> read_proof_frame(net::RecvStream& in);
// The length, then the body; false when a write failed.
asio::awaitable<bool> write_proof_frame(net::SendStream& out, net::ByteView body);

// ---------------------------------------------------------------------------
// Follow-ups

// Reads a follow-up payload front to back; a failed read leaves the
// position where it was.
class FollowUpCursor {
 public:
  explicit FollowUpCursor(net::ByteView payload) : cur_(payload) {}
  std::optional<net::ByteView> take(std::size_t n) { return cur_.take(n); }
  std::optional<std::uint32_t> read_u32() { return cur_.take_u32(); }
  std::optional<std::uint64_t> read_u64() { return cur_.take_u64(); }
  // A 4-byte length, then that many bytes.
  std::optional<net::ByteView> read_bytes();
  // read_bytes, which must be UTF-8.
  std::optional<std::string> read_string();
  bool at_end() const { return cur_.remaining() == 0; }

 private:
  net::ByteCursor cur_;
};

net::Bytes encode_roster_exchange(const RosterShare& share);
// Nothing on any failed read, text that is not UTF-8, an address that is not
// JSON, or bytes left over.
std::optional<RosterShare> decode_roster_exchange(net::ByteView payload);

struct SeedCatchupRecord {
  std::string subnet_id;
  net::Bytes seed;
  std::uint64_t epoch = 0;
  bool operator==(const SeedCatchupRecord&) const = default;
};

// The current seed and epoch of each listed subnet the map holds, in list
// order; a previous seed is never sent.
std::vector<SeedCatchupRecord> collect_seed_catchup(const std::vector<std::string>& subnet_ids, const SeedMap& seeds);
net::Bytes encode_seed_catchup(const std::vector<SeedCatchupRecord>& records);
std::optional<std::vector<SeedCatchupRecord>> decode_seed_catchup(net::ByteView payload);

// Of what the peer sent, only what concerns the subnets it proved on their
// current epoch, in the order received.
RosterShare accepted_roster(RosterShare received, const SubnetSet& accepted);

asio::awaitable<void> roster_exchange_dialer(net::BiStream& stream, const SharedMeshHooks& hooks,
                                             const ProofClassification& judged, const proto::json::Value& own_addr);
asio::awaitable<void> roster_exchange_acceptor(net::BiStream& stream, const SharedMeshHooks& hooks,
                                               const ProofClassification& judged, const proto::json::Value& own_addr);
asio::awaitable<void> seed_catchup_dialer(net::BiStream& stream, const SharedMeshHooks& hooks,
                                          const ProofClassification& judged, const SeedMap& seeds);
asio::awaitable<void> seed_catchup_acceptor(net::BiStream& stream, const SharedMeshHooks& hooks,
                                            const ProofClassification& judged, const SeedMap& seeds);

}  // namespace orv::daemon
