#include "orv-daemon/net/pairhost.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "orv-daemon/net/machineid.hpp"
#include "orv-daemon/broker/wedge.hpp"
#include "orv-net/net/bytes.hpp"
#include "orv-net/net/pairing/meet.hpp"
#include "orv-net/net/pairing/ntp.hpp"
#include "orv-net/net/pairing/spake.hpp"
#include "orv-net/net/pairing/transcript.hpp"
#include "orv-store/atomic.hpp"
#include "orv-store/peeraddrs.hpp"
#include "orv-store/perch.hpp"

namespace orv::daemon {

namespace pairing = net::pairing;
using namespace asio::experimental::awaitable_operators;
using pairing::JoinError;
using pairing::JoinResult;

// ---------------------------------------------------------------------------
// The outcome of a join

std::string PairingError::display() const {
  switch (kind_) {
    case Kind::NoSeedHolder: return fmt::format("no seed-holder found: {}", text_);
    case Kind::WrongCode: return "pairing confirmation failed (wrong code?)";
    case Kind::RateLimited:
      if (retry_) return fmt::format("rate-limited — retry in {}s", *retry_);
      return "responder busy with another ceremony";
    case Kind::UnknownSubnet: return fmt::format("responder holds no subnet '{}'", text_);
    case Kind::ClockSkew: return "TOTP step rejected — check this machine's clock";
    case Kind::Other: return text_;
  }
  return text_;
}

std::string_view pairing_error_class(const PairingError& error) {
  switch (error.kind()) {
    case PairingError::Kind::NoSeedHolder: return "no-seed-holder";
    case PairingError::Kind::WrongCode: return "wrong-code";
    case PairingError::Kind::RateLimited: return "rate-limited";
    case PairingError::Kind::UnknownSubnet: return "unknown-subnet";
    case PairingError::Kind::ClockSkew: return "clock-skew";
    case PairingError::Kind::Other: return "other";
  }
  return "other";
}

PairingError join_error_to_pairing_error(const JoinError& error) {
  switch (error.kind()) {
    case JoinError::Kind::Transport:
    case JoinError::Kind::Protocol: return PairingError::other(error.text());
    case JoinError::Kind::Refused: return PairingError::rate_limited(error.retry_after_secs());
    case JoinError::Kind::StepRejected: return PairingError::clock_skew();
    case JoinError::Kind::NoSubnet: return PairingError::unknown_subnet(error.text());
    case JoinError::Kind::ConfirmFailed: return PairingError::wrong_code();
  }
  return PairingError::other(error.text());
}

// ---------------------------------------------------------------------------
// Frames on a QUIC stream: the asynchronous twin of read_pair_frame,
// write_pair_frame and send_abort, with their texts.

namespace {

asio::awaitable<JoinResult<pairing::PairFrame>> read_frame(net::RecvStream& in) {
  auto header = co_await in.read_exact(4, asio::use_awaitable);
  if (!header) co_return std::unexpected(JoinError::transport(pairing::kReadLen, header.error().display()));
  auto n = pairing::pair_frame_length(std::span<const std::byte, 4>(header->data(), 4));
  if (!n) co_return std::unexpected(n.error());
  auto body = co_await in.read_exact(*n, asio::use_awaitable);
  if (!body) co_return std::unexpected(JoinError::transport(pairing::kReadBody, body.error().display()));
  co_return pairing::decode_pair_frame(*body);
}

asio::awaitable<JoinResult<void>> write_frame(net::SendStream& out, net::Bytes body) {
  auto len = net::u32_be(static_cast<std::uint32_t>(body.size()));
  auto w = co_await out.write_all(net::Bytes(len.begin(), len.end()), asio::use_awaitable);
  if (!w) co_return std::unexpected(JoinError::transport(pairing::kWriteLen, w.error().display()));
  w = co_await out.write_all(std::move(body), asio::use_awaitable);
  if (!w) co_return std::unexpected(JoinError::transport(pairing::kWriteBody, w.error().display()));
  co_return JoinResult<void>{};
}

// How long an Abort may take to reach the responder before the connection
// is closed anyway.
constexpr std::chrono::seconds kAbortFlushBound{1};

asio::awaitable<JoinResult<void>> send_abort_frame(net::SendStream& out, std::uint8_t reason, std::uint64_t detail) {
  auto w = co_await write_frame(out, pairing::encode_abort(reason, detail));
  if (!w) co_return w;
  // An end that cannot be sent changes nothing for the peer.
  (void)out.finish();
  // The connection is closed as soon as the conversation returns, and a
  // close drops whatever the peer has not acknowledged: the frame is only
  // queued yet. A peer that never acknowledges it does not hold the join up
  // for long; it then misses just the reason.
  asio::steady_timer bound(co_await asio::this_coro::executor, kAbortFlushBound);
  (void)co_await (out.flushed(asio::use_awaitable) || bound.async_wait(asio::use_awaitable));
  co_return JoinResult<void>{};
}

JoinError seed_store_failed(const store::SubnetError& e) {
  return JoinError::protocol(fmt::format("seed store: {}", e.display()));
}
PairingError ceremony_exceeded(std::chrono::milliseconds bound) {
  return PairingError::other(
      fmt::format("ceremony exceeded {}s", std::chrono::duration_cast<std::chrono::seconds>(bound).count()));
}

// The next frame, which must be an F. While Announce, Spake2 or Done is
// awaited an Abort tells why the responder gave up; while Seed is awaited
// it is just another wrong frame.
template <class F>
asio::awaitable<JoinResult<F>> await_frame(net::RecvStream& in, std::string_view subnet, bool read_abort) {
  auto frame = co_await read_frame(in);
  if (!frame) co_return std::unexpected(frame.error());
  if (auto* f = std::get_if<F>(&*frame)) co_return std::move(*f);
  if (auto* a = std::get_if<pairing::frame::Abort>(&*frame); a && read_abort) {
    co_return std::unexpected(pairing::abort_to_error(a->reason, a->detail, subnet));
  }
  co_return std::unexpected(pairing::unexpected_frame(pairing::frame_kind_name(pairing::PairFrame(F{})), *frame));
}

}  // namespace

// ---------------------------------------------------------------------------
// The joiner conversation

PairingJoin new_pairing_join(net::Connection conn, proto::PublicKey own_key, std::string subnet, std::string code,
                             store::SubnetStore& subnets, store::RosterStore& roster, std::uint64_t ceremony_time,
                             std::uint64_t step_back, std::optional<pairing::Intro> intro) {
  return PairingJoin(std::move(conn), own_key, std::move(subnet), std::move(code), subnets, roster, ceremony_time,
                     step_back, std::move(intro));
}

asio::awaitable<JoinResult<void>> run_pairing_join(PairingJoin join) { co_return co_await join.run(); }

asio::awaitable<JoinResult<void>> PairingJoin::run() {
  auto bi = co_await conn_.open_bi(asio::use_awaitable);
  if (!bi) co_return std::unexpected(JoinError::transport(pairing::kOpenBi, bi.error().display()));
  auto& out = bi->send;
  auto& in = bi->recv;

  auto responder_key = pairing::remote_public_key(conn_.remote_id().bytes);
  if (!responder_key) co_return std::unexpected(responder_key.error());
  const std::uint64_t step = pairing::pairing_step(ceremony_time_, step_back_);

  auto sent = co_await write_frame(out, pairing::encode_hello(subnet_, step, intro_));
  if (!sent) co_return sent;

  auto announce = co_await await_frame<pairing::frame::Announce>(in, subnet_, true);
  if (!announce) co_return std::unexpected(announce.error());

  // The name asked for is bound into the exchange: a holder whose tags were
  // made for another subnet's name fails the confirmation below, so the seed
  // that comes after it is the one of the subnet asked for, or none.
  auto [session, message_a] = pairing::spake_start(
      pairing::PairingContext{subnet_, announce->value, step, own_key_, *responder_key}, code_);
  sent = co_await write_frame(out, pairing::encode_spake1(message_a));
  if (!sent) co_return sent;

  auto spake2 = co_await await_frame<pairing::frame::Spake2>(in, subnet_, true);
  if (!spake2) co_return std::unexpected(spake2.error());
  auto outcome = pairing::spake_finish(std::move(session), spake2->message_b, spake2->tag);
  if (!outcome) {
    sent = co_await send_abort_frame(out, static_cast<std::uint8_t>(pairing::AbortReason::ConfirmUnverified), 0);
    if (!sent) co_return sent;
    co_return std::unexpected(JoinError::confirm_failed(std::move(outcome.error().detail)));
  }

  sent = co_await write_frame(out, pairing::encode_confirm(outcome->initiator_tag));
  if (!sent) co_return sent;
  // The joiner has nothing more to say; a responder that waits for the end
  // of the stream sees it here.
  (void)out.finish();

  auto done = co_await await_frame<pairing::frame::Done>(in, subnet_, true);
  if (!done) co_return std::unexpected(done.error());
  if (!done->accepted) co_return std::unexpected(JoinError::confirm_failed(std::nullopt));

  auto seed = co_await await_frame<pairing::frame::Seed>(in, subnet_, false);
  if (!seed) co_return std::unexpected(seed.error());

  // A subnet already held keeps its record; the roster is merged either way,
  // unless the holder's seed is another one: then this is not the subnet
  // held here, and the join fails rather than drop the new seed unseen.
  if (auto added = subnets_->add(subnet_, seed->seed, seed->epoch); !added) {
    if (added.error().kind() != store::SubnetError::Kind::AlreadyExists) {
      co_return std::unexpected(seed_store_failed(added.error()));
    }
    auto held = std::ranges::find(subnets_->subnets, subnet_, &store::SubnetRecord::name);
    if (held != subnets_->subnets.end() && held->seed_hex != proto::hex_encode(seed->seed)) {
      co_return std::unexpected(JoinError::protocol(fmt::format(fmt::runtime(kHeldWithAnotherSeed), subnet_)));
    }
  }
  merge_roster(*roster_, subnet_, std::move(seed->members), seed->tombstones);
  co_return JoinResult<void>{};
}

void merge_roster(store::RosterStore& roster, std::string_view subnet, std::vector<pairing::SeedMember> members,
                  const std::vector<pairing::SeedTombstone>& tombstones) {
  for (auto& m : members) {
    (void)roster.upsert_member(store::RosterEntry{
        .pubkey_hex = std::move(m.pubkey_hex),
        .subnet = std::string(subnet),
        .label = std::move(m.label),
        .machine_id = std::move(m.machine_id),
        .address = std::move(m.address),
        .last_seen = std::move(m.last_seen),
        .lease_epoch = m.lease_epoch,
    });
  }
  // The decoded tombstone's own subnet is not used.
  for (const auto& t : tombstones) roster.add_tombstone(subnet, t.pubkey_hex, t.stamp);
}

// ---------------------------------------------------------------------------
// Pieces of the task

std::uint64_t pairhost_now() { return pairing::ceremony_now(); }

std::string endpoint_id_to_key(const net::Connection& conn) {
  // The QUIC layer authenticated this id as an ed25519 key.
  auto key = proto::parse_public_key(conn.remote_id().bytes);
  if (!key) return conn.remote_id().to_hex();
  return proto::public_key_hex(*key);
}

std::optional<proto::json::Value> remote_addr_json(const net::Connection& conn) {
  net::PeerAddr addr = net::endpoint_addr_snapshot(conn);
  if (addr.addrs.empty()) return std::nullopt;
  return net::peer_addr_to_json(addr);
}

void seed_peer_addrs(const net::Connection& conn, std::string_view name) {
  auto value = remote_addr_json(conn);
  if (!value) return;
  if (auto r = store::record_peer_addr(store::peer_addrs_path(), std::string(name), std::move(*value)); !r) {
    diag("PEER_ADDR_SEED_FAIL:{}: {}", name, r.error().display());
  }
}

void upsert_joined_peer(store::RosterStore& roster, std::string_view subnet, const net::Connection& conn) {
  std::string key = endpoint_id_to_key(conn);
  auto address = remote_addr_json(conn);
  if (!address) return;
  for (auto& m : store::roster_members_iter_mut(roster)) {
    if (m.subnet == subnet && m.pubkey_hex == key) {
      m.address = std::move(*address);
      return;
    }
  }
  (void)roster.upsert_member(store::RosterEntry{
      .pubkey_hex = std::move(key),
      .subnet = std::string(subnet),
      .label = {},
      .machine_id = {},
      .address = std::move(*address),
      .last_seen = std::to_string(pairhost_now()),
      .lease_epoch = 0,
  });
}

void add_own_roster_entry(store::RosterStore& roster, const store::SubnetStore& subnets, std::string_view own_key_hex) {
  const std::string label = store::local_machine_label().value_or("");
  const std::string mid = machine_id().value_or("");
  const std::uint64_t lease_epoch = store::EpochFile::load().value();
  const std::string last_seen = std::to_string(pairhost_now());
  for (const auto& s : subnets.subnets) {
    roster.add_member(s.name, own_key_hex, label, mid, std::nullopt, last_seen, lease_epoch);
  }
}

asio::awaitable<std::expected<net::Connection, PairingError>> find_seed_holder(std::optional<net::PeerAddr> responder,
                                                                               net::Endpoint endpoint,
                                                                               std::string subnet,
                                                                               PairJoinLimits limits) {
  if (responder) {
    auto conn = co_await net::connect_alpn(endpoint, *responder, net::kAlpnPair, asio::use_awaitable);
    if (!conn) co_return std::unexpected(PairingError::no_seed_holder(conn.error().display()));
    co_return std::move(*conn);
  }
  const auto start = std::chrono::steady_clock::now();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto meet = pairing::new_meet_rendezvous(endpoint, subnet, pairing::totp_step(pairhost_now()).step);
    meet.probe_limit = limits.probe;
    auto conn = co_await pairing::meet_rendezvous(std::move(meet));
    if (conn) co_return std::move(*conn);
    // Checked only once an attempt has failed: one under way at the end of
    // the window still counts.
    if (std::chrono::steady_clock::now() - start >= limits.search_window) {
      co_return std::unexpected(PairingError::no_seed_holder(conn.error().display()));
    }
    pause.expires_after(limits.meet_pause);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// ---------------------------------------------------------------------------
// The pair-join task

namespace {

// One conversation under the bound; none when the bound passed first.
asio::awaitable<std::optional<JoinResult<void>>> bounded_conversation(PairingJoin join,
                                                                      std::chrono::milliseconds bound) {
  asio::steady_timer timer(co_await asio::this_coro::executor, bound);
  auto r = co_await (run_pairing_join(std::move(join)) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

struct JoinInputs {
  net::Endpoint endpoint;
  std::string subnet;
  std::string code;
  std::optional<pairing::Intro> intro;
  PairJoinLimits limits;
};

asio::awaitable<std::optional<JoinResult<void>>> converse(const JoinInputs& in, const net::Connection& conn,
                                                          store::SubnetStore& subnets, store::RosterStore& roster,
                                                          std::uint64_t step_back) {
  co_return co_await bounded_conversation(
      new_pairing_join(conn, net::endpoint_public_key(in.endpoint), in.subnet, in.code, subnets, roster,
                       pairhost_now(), step_back, in.intro),
      in.limits.conversation);
}

// What the join changed in its copy of the roster (`before` is the copy as
// loaded), put onto the document as it is now: a member only where the
// document holds no newer lease epoch for it.
void replay_roster_changes(store::RosterStore& now, const store::RosterStore& before,
                           const store::RosterStore& after) {
  for (const auto& m : after.members) {
    if (std::ranges::find(before.members, m) != before.members.end()) continue;
    auto& members = now.members;
    auto it = std::ranges::find_if(
        members, [&](const store::RosterEntry& e) { return e.subnet == m.subnet && e.pubkey_hex == m.pubkey_hex; });
    if (it == members.end()) {
      members.push_back(m);
    } else if (it->lease_epoch <= m.lease_epoch) {
      *it = m;
    }
  }
  for (const auto& t : after.tombstones) now.add_tombstone(t.subnet, t.pubkey_hex, t.stamp);
}

PairJoinResult store_join(const JoinInputs& in, const net::Connection& conn, const store::SubnetStore& joined,
                          const store::RosterStore& roster_at_start, store::RosterStore& roster) {
  std::string name = endpoint_id_to_key(conn);
  seed_peer_addrs(conn, name);
  upsert_joined_peer(roster, in.subnet, conn);
  // The documents were read when the join began, possibly a minute ago; a
  // dial may have changed them since (a roster merged, a seed adopted). The
  // join's additions go onto them as they are now, in one locked cycle each.
  auto subnets = store::update_subnets([&](store::SubnetStore& now) {
    for (const auto& s : joined.subnets) {
      if (!now.contains(s.name)) now.subnets.push_back(s);
    }
    return true;
  });
  if (!subnets) {
    return std::unexpected(PairingError::other(fmt::format("seed save: {}", subnets.error().display())));
  }
  const std::string own = proto::public_key_hex(net::endpoint_public_key(in.endpoint));
  auto saved = store::update_roster([&](store::RosterStore& now) {
    replay_roster_changes(now, roster_at_start, roster);
    add_own_roster_entry(now, *subnets, own);
    return true;
  });
  if (!saved) {
    return std::unexpected(PairingError::other(fmt::format("roster save: {}", saved.error().display())));
  }
  return fmt::format("joined subnet '{}'", in.subnet);
}

asio::awaitable<PairJoinResult> pair_join_on_strand(std::optional<net::PeerAddr> responder, JoinInputs in) {
  store::SubnetStore subnets = store::load_subnets();
  store::RosterStore roster = store::load_roster();
  const store::RosterStore roster_at_start = roster;
  auto label = store::local_machine_label();
  auto mid = machine_id();
  if (label && mid) in.intro = pairing::Intro{*label, *mid};

  auto found = co_await find_seed_holder(responder, in.endpoint, in.subnet, in.limits);
  if (!found) co_return std::unexpected(found.error());
  std::optional<net::Connection> conn = std::move(*found);

  auto first = co_await converse(in, *conn, subnets, roster, 0);
  if (!first) {
    co_return std::unexpected(ceremony_exceeded(in.limits.conversation));
  }
  if (*first) co_return store_join(in, *conn, subnets, roster_at_start, roster);
  if (first->error().kind() != JoinError::Kind::ConfirmFailed) {
    co_return std::unexpected(join_error_to_pairing_error(first->error()));
  }

  // The code may have been checked against a step that had just rotated:
  // one more try, a step back, on a fresh connection.
  const PairingError first_error = PairingError::wrong_code();
  conn.reset();
  asio::steady_timer pause(co_await asio::this_coro::executor, in.limits.retry_pause);
  co_await pause.async_wait(asio::use_awaitable);
  auto again = co_await find_seed_holder(responder, in.endpoint, in.subnet, in.limits);
  if (!again) co_return std::unexpected(first_error);
  auto second = co_await converse(in, *again, subnets, roster, 1);
  if (!second || !*second) co_return std::unexpected(first_error);
  diag_line(kCodeRotatedLine);
  co_return store_join(in, *again, subnets, roster_at_start, roster);
}

}  // namespace

asio::awaitable<PairJoinResult> pair_join_task(std::optional<net::PeerAddr> responder, net::Endpoint endpoint,
                                               std::string subnet, std::string code) {
  co_return co_await pair_join_task(std::move(responder), std::move(endpoint), std::move(subnet), std::move(code),
                                    PairJoinLimits{});
}

asio::awaitable<PairJoinResult> pair_join_task(std::optional<net::PeerAddr> responder, net::Endpoint endpoint,
                                               std::string subnet, std::string code, PairJoinLimits limits) {
  // The rendezvous probes and the time bounds cancel operations of this
  // task; on a strand, nothing of the task runs on two threads at once.
  auto strand = asio::make_strand(endpoint.get_executor());
  JoinInputs in{std::move(endpoint), std::move(subnet), std::move(code), std::nullopt, limits};
  try {
    co_return co_await asio::co_spawn(strand, pair_join_on_strand(std::move(responder), std::move(in)),
                                      asio::use_awaitable);
  } catch (const std::system_error& e) {
    // The runtime's own failures (an operation refused after cancellation).
    co_return std::unexpected(PairingError::other(e.what()));
  }
}

}  // namespace orv::daemon
