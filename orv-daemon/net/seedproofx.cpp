#include "orv-daemon/net/seedproofx.hpp"

#include <algorithm>
#include <utility>

namespace orv::daemon {

namespace mesh = net::mesh;
using net::Bytes;
using net::ByteView;

namespace {

using asio::use_awaitable;

// ---------------------------------------------------------------------------
// Messages on the stream

// Every co_await here takes a named awaitable: no temporary lives across a
// suspension.

// The next message when it is of kind M.
template <class M>
asio::awaitable<std::optional<M>> read_message(net::RecvStream& in) {
  auto read = read_proof_frame(in);
  auto body = co_await std::move(read);
  if (!body) co_return std::nullopt;
  auto msg = mesh::decode_seedproof_msg(*body);
  if (!msg) co_return std::nullopt;
  if (auto* m = std::get_if<M>(&*msg)) co_return std::move(*m);
  co_return std::nullopt;
}

asio::awaitable<bool> write_message(net::SendStream& out, mesh::SeedProofMessage msg) {
  Bytes body = mesh::encode_seedproof_msg(msg);
  auto write = write_proof_frame(out, body);
  co_return co_await std::move(write);
}

void finish_sending(net::BiStream& stream) { (void)stream.send.finish(); }

// The code an acceptor resets its sending half with when it does not take
// the dialer.
constexpr std::uint64_t kNotTaken = 1;

// True when the peer ended its sending half cleanly; false on a reset or a
// broken connection. Stray bytes before the end are skipped.
asio::awaitable<bool> peer_ended_cleanly(net::RecvStream& in) {
  for (;;) {
    auto read = in.read_chunk(4096, use_awaitable);
    auto chunk = co_await std::move(read);
    if (!chunk) co_return false;
    if (chunk->empty()) co_return true;
  }
}

// ---------------------------------------------------------------------------
// The proofs of both sides

asio::awaitable<bool> send_proofs(net::SendStream& out, const std::vector<mesh::EpochContextEntry>& contexts,
                                  SeedProofRole own_role) {
  for (const auto& entry : contexts) {
    auto write = write_message(out, mesh::SeedProofProofs{mesh::make_seed_proofs(entry, own_role)});
    if (!co_await std::move(write)) co_return false;
  }
  co_return true;
}

// One proofs message per context entry, in order.
asio::awaitable<std::optional<std::vector<std::vector<mesh::Proof>>>> receive_proofs(net::RecvStream& in,
                                                                                    std::size_t count) {
  std::vector<std::vector<mesh::Proof>> received;
  received.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto read = read_message<mesh::SeedProofProofs>(in);
    auto msg = co_await std::move(read);
    if (!msg) co_return std::nullopt;
    received.push_back(std::move(msg->proofs));
  }
  co_return received;
}

mesh::ProofPolicyFn policy_of(const SharedMeshHooks& hooks) { return hooks ? hooks->proof_policy : nullptr; }

// Judges the peer's proofs, runs this side's follow-ups and finishes the
// sending half.
asio::awaitable<std::optional<SubnetSet>> conclude(net::BiStream& stream, const SeedProofInputs& in,
                                                   const SeedProofPeer& peer,
                                                   const std::vector<mesh::EpochContextEntry>& contexts,
                                                   const std::vector<std::vector<mesh::Proof>>& received,
                                                   const SeedMap& seeds) {
  const bool dialer = in.role == SeedProofRole::Dialer;
  auto judged = mesh::classify_peer_proofs(contexts, received, dialer ? SeedProofRole::Acceptor : SeedProofRole::Dialer,
                                           peer.peer_key_hex, policy_of(in.hooks));
  auto rosters = dialer ? roster_exchange_dialer(stream, in.hooks, judged, in.own_addr)
                        : roster_exchange_acceptor(stream, in.hooks, judged, in.own_addr);
  co_await std::move(rosters);
  auto catchup = dialer ? seed_catchup_dialer(stream, in.hooks, judged, seeds)
                        : seed_catchup_acceptor(stream, in.hooks, judged, seeds);
  co_await std::move(catchup);
  auto outcome = mesh::proof_outcome(judged);
  if (dialer) {
    finish_sending(stream);
    if (!outcome) co_return std::nullopt;
    // Taken only once the acceptor has registered this side.
    auto ended = peer_ended_cleanly(stream.recv);
    if (!co_await std::move(ended)) co_return std::nullopt;
    co_return outcome;
  }
  const bool taken = outcome && (!in.admit || in.admit(*outcome));
  if (!taken) {
    stream.send.reset(kNotTaken);
    co_return std::nullopt;
  }
  finish_sending(stream);
  co_return outcome;
}

std::vector<std::string> offered_ids(const std::vector<SubnetSeed>& seeds) {
  std::vector<std::string> ids;
  ids.reserve(seeds.size());
  for (const auto& s : seeds) ids.push_back(s.subnet_id);
  return ids;
}

// ---------------------------------------------------------------------------
// Follow-up payloads

void put_string(Bytes& out, std::string_view text) { net::put_length_prefixed(out, net::text_bytes(text)); }

std::optional<store::RosterEntry> read_member(FollowUpCursor& cur) {
  store::RosterEntry e;
  auto pubkey = cur.read_string();
  auto subnet = pubkey ? cur.read_string() : std::nullopt;
  auto label = subnet ? cur.read_string() : std::nullopt;
  auto machine = label ? cur.read_string() : std::nullopt;
  auto address = machine ? cur.read_bytes() : std::nullopt;
  if (!address) return std::nullopt;
  if (!address->empty()) {
    if (!net::is_valid_utf8(*address)) return std::nullopt;
    auto value = proto::json::parse_document(net::bytes_text(*address));
    if (!value) return std::nullopt;
    proto::json::merge_duplicates(*value);
    e.address = std::move(*value);
  }
  auto last_seen = cur.read_string();
  auto lease = last_seen ? cur.read_u64() : std::nullopt;
  if (!lease) return std::nullopt;
  e.pubkey_hex = std::move(*pubkey);
  e.subnet = std::move(*subnet);
  e.label = std::move(*label);
  e.machine_id = std::move(*machine);
  e.last_seen = std::move(*last_seen);
  e.lease_epoch = *lease;
  return e;
}

std::optional<store::Tombstone> read_tombstone(FollowUpCursor& cur) {
  auto pubkey = cur.read_string();
  auto subnet = pubkey ? cur.read_string() : std::nullopt;
  auto stamp = subnet ? cur.read_string() : std::nullopt;
  if (!stamp) return std::nullopt;
  return store::Tombstone{std::move(*pubkey), std::move(*subnet), std::move(*stamp)};
}

// The hooks' callbacks; a bundle may leave one unset, which then shares
// nothing, merges nothing or adopts nothing.
RosterShare share_roster(const MeshHooks& hooks, const SubnetSet& accepted, const proto::json::Value& own_addr) {
  return hooks.roster_share ? hooks.roster_share(accepted, own_addr) : RosterShare{};
}

void merge_roster(const MeshHooks& hooks, RosterShare received, const SubnetSet& accepted) {
  if (hooks.roster_merge) hooks.roster_merge(accepted_roster(std::move(received), accepted));
}

// The dialer's turn in a follow-up: its payload, then the peer's; nothing
// when either fails.
asio::awaitable<std::optional<Bytes>> send_then_receive(net::BiStream& stream, const Bytes& payload) {
  auto write = write_proof_frame(stream.send, payload);
  if (!co_await std::move(write)) co_return std::nullopt;
  auto read = read_proof_frame(stream.recv);
  co_return co_await std::move(read);
}

void adopt_seeds(const MeshHooks& hooks, const std::vector<SeedCatchupRecord>& records, const SubnetSet& accepted) {
  if (!hooks.seed_adopt) return;
  for (const auto& r : records) {
    if (accepted.contains(r.subnet_id)) hooks.seed_adopt(r.subnet_id, r.seed, r.epoch);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Frames

asio::awaitable<std::optional<Bytes>> read_proof_frame(net::RecvStream& in) {
  auto read_header = in.read_exact(4, use_awaitable);
  auto header = co_await std::move(read_header);
  if (!header || header->size() != 4) co_return std::nullopt;
  auto n = mesh::proof_frame_length(std::span<const std::byte, 4>(header->data(), 4), mesh::kProofFrameLimit);
  if (!n) co_return std::nullopt;
  auto read_body = in.read_exact(*n, use_awaitable);
  auto body = co_await std::move(read_body);
  if (!body || body->size() != *n) co_return std::nullopt;
  co_return std::move(*body);
}

asio::awaitable<bool> write_proof_frame(net::SendStream& out, ByteView body) {
  auto header = net::u32_be(static_cast<std::uint32_t>(body.size()));
  auto write_header = out.write_all(Bytes(header.begin(), header.end()), use_awaitable);
  if (!co_await std::move(write_header)) co_return false;
  auto write_body = out.write_all(Bytes(body.begin(), body.end()), use_awaitable);
  co_return (co_await std::move(write_body)).has_value();
}

// ---------------------------------------------------------------------------
// The exchange

asio::awaitable<std::optional<SubnetSet>> run_seed_proof(net::Connection conn, SeedProofInputs in) {
  auto peer_key = proto::parse_public_key(conn.remote_id().bytes);
  if (!peer_key) co_return std::nullopt;
  const bool dialer = in.role == SeedProofRole::Dialer;
  SeedProofPeer peer{dialer ? in.local_key : *peer_key, dialer ? *peer_key : in.local_key,
                     proto::public_key_hex(*peer_key)};
  auto open = dialer ? conn.open_bi(use_awaitable) : conn.accept_bi(use_awaitable);
  auto stream = co_await std::move(open);
  if (!stream) co_return std::nullopt;
  if (in.on_stream) in.on_stream();
  auto side = dialer ? seed_proof_dialer(*stream, in, peer) : seed_proof_acceptor(*stream, in, peer);
  co_return co_await std::move(side);
}

asio::awaitable<std::optional<SubnetSet>> seed_proof_dialer(net::BiStream& stream, const SeedProofInputs& in,
                                                            const SeedProofPeer& peer) {
  SeedMap seeds = mesh::build_seed_map(in.seeds);
  mesh::SeedNonce own_nonce = mesh::new_seed_nonce();
  auto write_hello = write_message(stream.send, mesh::SeedProofHello{own_nonce, offered_ids(in.seeds)});
  if (!co_await std::move(write_hello)) co_return std::nullopt;
  auto read_hello = read_message<mesh::SeedProofHello>(stream.recv);
  auto hello = co_await std::move(read_hello);
  if (!hello) co_return std::nullopt;
  const auto& common = hello->subnet_ids;
  bool all_held = std::ranges::all_of(common, [&](const std::string& id) { return seeds.contains(id); });
  if (common.empty() || !all_held) {
    finish_sending(stream);
    co_return std::nullopt;
  }
  auto contexts =
      mesh::build_epoch_contexts(common, seeds, peer.dialer_key, peer.acceptor_key, own_nonce, hello->nonce);
  if (!contexts) co_return std::nullopt;
  auto send = send_proofs(stream.send, *contexts, SeedProofRole::Dialer);
  if (!co_await std::move(send)) co_return std::nullopt;
  auto receive = receive_proofs(stream.recv, contexts->size());
  auto received = co_await std::move(receive);
  if (!received) co_return std::nullopt;
  auto rest = conclude(stream, in, peer, *contexts, *received, seeds);
  co_return co_await std::move(rest);
}

asio::awaitable<std::optional<SubnetSet>> seed_proof_acceptor(net::BiStream& stream, const SeedProofInputs& in,
                                                              const SeedProofPeer& peer) {
  SeedMap seeds = mesh::build_seed_map(in.seeds);
  auto read_hello = read_message<mesh::SeedProofHello>(stream.recv);
  auto hello = co_await std::move(read_hello);
  if (!hello) co_return std::nullopt;
  auto common = mesh::common_subnets(hello->subnet_ids, seeds);
  mesh::SeedNonce own_nonce = mesh::new_seed_nonce();
  auto write_hello = write_message(stream.send, mesh::SeedProofHello{own_nonce, common});
  if (!co_await std::move(write_hello)) co_return std::nullopt;
  if (common.empty()) {
    finish_sending(stream);
    co_return std::nullopt;
  }
  auto contexts =
      mesh::build_epoch_contexts(common, seeds, peer.dialer_key, peer.acceptor_key, hello->nonce, own_nonce);
  if (!contexts) co_return std::nullopt;
  auto receive = receive_proofs(stream.recv, contexts->size());
  auto received = co_await std::move(receive);
  if (!received) co_return std::nullopt;
  auto send = send_proofs(stream.send, *contexts, SeedProofRole::Acceptor);
  if (!co_await std::move(send)) co_return std::nullopt;
  auto rest = conclude(stream, in, peer, *contexts, *received, seeds);
  co_return co_await std::move(rest);
}

// ---------------------------------------------------------------------------
// Follow-up payloads

std::optional<ByteView> FollowUpCursor::read_bytes() {
  auto start = cur_;
  auto len = cur_.take_u32();
  auto bytes = len ? cur_.take(*len) : std::nullopt;
  if (!bytes) cur_ = start;
  return bytes;
}

std::optional<std::string> FollowUpCursor::read_string() {
  auto start = cur_;
  auto bytes = read_bytes();
  if (!bytes) return std::nullopt;
  if (!net::is_valid_utf8(*bytes)) {
    cur_ = start;
    return std::nullopt;
  }
  return net::bytes_text(*bytes);
}

Bytes encode_roster_exchange(const RosterShare& share) {
  Bytes out;
  net::put_u32_be(out, static_cast<std::uint32_t>(share.members.size()));
  for (const auto& m : share.members) {
    put_string(out, m.pubkey_hex);
    put_string(out, m.subnet);
    put_string(out, m.label);
    put_string(out, m.machine_id);
    put_string(out, m.address ? proto::json::to_compact(*m.address) : std::string());
    put_string(out, m.last_seen);
    net::put_u64_be(out, m.lease_epoch);
  }
  net::put_u32_be(out, static_cast<std::uint32_t>(share.tombstones.size()));
  for (const auto& t : share.tombstones) {
    put_string(out, t.pubkey_hex);
    put_string(out, t.subnet);
    put_string(out, t.stamp);
  }
  return out;
}

std::optional<RosterShare> decode_roster_exchange(ByteView payload) {
  FollowUpCursor cur(payload);
  RosterShare share;
  auto members = cur.read_u32();
  if (!members) return std::nullopt;
  for (std::uint32_t i = 0; i < *members; ++i) {
    auto m = read_member(cur);
    if (!m) return std::nullopt;
    share.members.push_back(std::move(*m));
  }
  auto tombstones = cur.read_u32();
  if (!tombstones) return std::nullopt;
  for (std::uint32_t i = 0; i < *tombstones; ++i) {
    auto t = read_tombstone(cur);
    if (!t) return std::nullopt;
    share.tombstones.push_back(std::move(*t));
  }
  if (!cur.at_end()) return std::nullopt;
  return share;
}

std::vector<SeedCatchupRecord> collect_seed_catchup(const std::vector<std::string>& subnet_ids, const SeedMap& seeds) {
  std::vector<SeedCatchupRecord> records;
  for (const auto& id : subnet_ids) {
    auto it = seeds.find(id);
    if (it != seeds.end()) records.push_back(SeedCatchupRecord{id, it->second.seed, it->second.epoch});
  }
  return records;
}

Bytes encode_seed_catchup(const std::vector<SeedCatchupRecord>& records) {
  Bytes out;
  net::put_u32_be(out, static_cast<std::uint32_t>(records.size()));
  for (const auto& r : records) {
    put_string(out, r.subnet_id);
    net::put_length_prefixed(out, r.seed);
    net::put_u64_be(out, r.epoch);
  }
  return out;
}

std::optional<std::vector<SeedCatchupRecord>> decode_seed_catchup(ByteView payload) {
  FollowUpCursor cur(payload);
  auto count = cur.read_u32();
  if (!count) return std::nullopt;
  std::vector<SeedCatchupRecord> records;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto id = cur.read_string();
    auto seed = id ? cur.read_bytes() : std::nullopt;
    auto epoch = seed ? cur.read_u64() : std::nullopt;
    if (!epoch) return std::nullopt;
    records.push_back(SeedCatchupRecord{std::move(*id), Bytes(seed->begin(), seed->end()), *epoch});
  }
  if (!cur.at_end()) return std::nullopt;
  return records;
}

RosterShare accepted_roster(RosterShare received, const SubnetSet& accepted) {
  std::erase_if(received.members, [&](const store::RosterEntry& m) { return !accepted.contains(m.subnet); });
  std::erase_if(received.tombstones, [&](const store::Tombstone& t) { return !accepted.contains(t.subnet); });
  return received;
}

asio::awaitable<void> roster_exchange_dialer(net::BiStream& stream, const SharedMeshHooks& hooks,
                                             const ProofClassification& judged, const proto::json::Value& own_addr) {
  if (!hooks) co_return;
  auto payload = encode_roster_exchange(share_roster(*hooks, judged.accepted, own_addr));
  auto turn = send_then_receive(stream, payload);
  auto body = co_await std::move(turn);
  if (!body) co_return;
  auto received = decode_roster_exchange(*body);
  if (!received) co_return;
  merge_roster(*hooks, std::move(*received), judged.accepted);
}

asio::awaitable<void> roster_exchange_acceptor(net::BiStream& stream, const SharedMeshHooks& hooks,
                                               const ProofClassification& judged, const proto::json::Value& own_addr) {
  if (!hooks) co_return;
  auto read = read_proof_frame(stream.recv);
  auto body = co_await std::move(read);
  auto received = body ? decode_roster_exchange(*body) : std::nullopt;
  if (received) merge_roster(*hooks, std::move(*received), judged.accepted);
  auto payload = encode_roster_exchange(share_roster(*hooks, judged.accepted, own_addr));
  auto write = write_proof_frame(stream.send, payload);
  (void)co_await std::move(write);
}

asio::awaitable<void> seed_catchup_dialer(net::BiStream& stream, const SharedMeshHooks& hooks,
                                          const ProofClassification& judged, const SeedMap& seeds) {
  if (!hooks) co_return;
  auto payload = encode_seed_catchup(collect_seed_catchup(judged.accepted_previous, seeds));
  auto turn = send_then_receive(stream, payload);
  auto body = co_await std::move(turn);
  if (!body) co_return;
  auto received = decode_seed_catchup(*body);
  if (!received) co_return;
  adopt_seeds(*hooks, *received, judged.accepted);
}

asio::awaitable<void> seed_catchup_acceptor(net::BiStream& stream, const SharedMeshHooks& hooks,
                                            const ProofClassification& judged, const SeedMap& seeds) {
  if (!hooks) co_return;
  auto read = read_proof_frame(stream.recv);
  auto body = co_await std::move(read);
  auto received = body ? decode_seed_catchup(*body) : std::nullopt;
  if (received) adopt_seeds(*hooks, *received, judged.accepted);
  // The seeds taken at the start of the exchange: one adopted just now is
  // not passed on.
  auto payload = encode_seed_catchup(collect_seed_catchup(judged.accepted_previous, seeds));
  auto write = write_proof_frame(stream.send, payload);
  (void)co_await std::move(write);
}

}  // namespace orv::daemon
