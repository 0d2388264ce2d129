#pragma once
// The seed holder's side of pairing, scripted, for tests of the joining
// side: a pairing responder on a real endpoint, and a rendezvous answerer
// that waits under a rendezvous id. Header-only, so that the tests of every
// library that joins can use it.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "orv-net/net/bytes.hpp"
#include "orv-net/net/discovery.hpp"
#include "orv-net/net/endpoint.hpp"
#include "orv-net/net/pairing/rendezvous.hpp"
#include "orv-net/net/pairing/spake.hpp"
#include "orv-net/net/pairing/transcript.hpp"
#include "orv-net/net/pairing/wire.hpp"

namespace orv::net::testing {

// (co_spawn wants a result it can default-construct.)
template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> a) {
  co_return co_await std::move(a);
}

// Runs `a` to its end on a strand of `ex`, as the pair-join task runs the
// joining side (whose time bounds and probes cancel operations), and waits.
template <class T>
T run_on_strand(const asio::any_io_executor& ex, asio::awaitable<T> a) {
  return *asio::co_spawn(asio::make_strand(ex), optional_of(std::move(a)), asio::use_future).get();
}

// One pairing frame off a stream; none on any failure.
inline asio::awaitable<std::optional<pairing::PairFrame>> holder_read_frame(RecvStream& in) {
  auto header = co_await in.read_exact(4, asio::use_awaitable);
  if (!header) co_return std::nullopt;
  auto n = pairing::pair_frame_length(std::span<const std::byte, 4>(header->data(), 4));
  if (!n) co_return std::nullopt;
  auto body = co_await in.read_exact(*n, asio::use_awaitable);
  if (!body) co_return std::nullopt;
  auto frame = pairing::decode_pair_frame(*body);
  if (!frame) co_return std::nullopt;
  co_return std::move(*frame);
}

inline Bytes holder_framed(const Bytes& body) {
  Bytes out;
  put_length_prefixed(out, body);
  return out;
}

inline asio::awaitable<bool> holder_write_frame(SendStream& out, Bytes body) {
  auto w = co_await out.write_all(holder_framed(body), asio::use_awaitable);
  co_return w.has_value();
}

// What the holder does in one ceremony (one pairing connection).
struct Ceremony {
  std::string code;                                   // checked against the joiner's
  std::optional<pairing::frame::Abort> at_hello;      // sent instead of Announce
  std::optional<pairing::frame::Abort> at_confirm;    // sent instead of Done
  std::optional<pairing::frame::Abort> at_seed;       // sent instead of Seed
  bool silent = false;                                // never answers the Hello
  bool reject = false;                                // Done says rejected whatever the tags
  std::uint64_t announce = 7;
};

// What the holder saw.
struct HolderLog {
  std::vector<pairing::frame::Hello> hellos;
  // Per ceremony that reached it: whether the joiner's Confirm verified.
  std::vector<bool> confirms;
  // Aborts the joiner sent.
  std::vector<pairing::frame::Abort> aborts;
  // Ceremonies where the stream ended before the joiner's answer to Spake2.
  std::size_t answers_missed = 0;
};

struct HolderSubnet {
  std::string name;
  pairing::TotpSeed seed{};
  std::uint64_t epoch = 0;
  pairing::RosterBlock roster;
};

class ScriptedHolder {
 public:
  // Serves "orv-core/pair/0" on `ep`; `script(i)` is the i-th ceremony.
  ScriptedHolder(Endpoint ep, HolderSubnet subnet, std::function<Ceremony(std::size_t)> script)
      : state_(std::make_shared<State>(std::move(ep), std::move(subnet), std::move(script))) {
    auto strand = asio::make_strand(state_->ep.get_executor());
    asio::co_spawn(strand, accept_loop(state_), asio::detached);
  }
  ~ScriptedHolder() { state_->ep.close(0, "done"); }
  ScriptedHolder(const ScriptedHolder&) = delete;
  ScriptedHolder& operator=(const ScriptedHolder&) = delete;

  const Endpoint& endpoint() const { return state_->ep; }
  PeerAddr addr() const { return state_->ep.local_addr(); }
  HolderLog log() const {
    std::lock_guard lock(state_->mu);
    return state_->log;
  }

 private:
  struct State {
    State(Endpoint e, HolderSubnet s, std::function<Ceremony(std::size_t)> f)
        : ep(std::move(e)), subnet(std::move(s)), script(std::move(f)) {}
    Endpoint ep;
    HolderSubnet subnet;
    std::function<Ceremony(std::size_t)> script;
    std::atomic<std::size_t> next{0};
    mutable std::mutex mu;  // guards log
    HolderLog log;
  };

  static asio::awaitable<void> accept_loop(std::shared_ptr<State> st) {
    for (;;) {
      auto c = co_await st->ep.accept(asio::use_awaitable);
      if (!c) co_return;
      asio::co_spawn(co_await asio::this_coro::executor, serve(st, *c, st->script(st->next++)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> st, Connection conn, Ceremony how) {
    co_await converse(st, conn, how);
    // The joiner reads the last frames and closes; closing here first could
    // drop them.
    (void)co_await conn.closed(asio::use_awaitable);
  }

  static asio::awaitable<void> converse(std::shared_ptr<State> st, Connection conn, Ceremony how) {
    auto bi = co_await conn.accept_bi(asio::use_awaitable);
    if (!bi) co_return;
    auto& out = bi->send;
    auto& in = bi->recv;
    auto first = co_await holder_read_frame(in);
    if (!first) co_return;
    auto* hello = std::get_if<pairing::frame::Hello>(&*first);
    if (hello == nullptr) co_return;
    {
      std::lock_guard lock(st->mu);
      st->log.hellos.push_back(*hello);
    }
    if (how.silent) {
      // Holds the stream open without a word until the joiner gives up.
      (void)co_await conn.closed(asio::use_awaitable);
      co_return;
    }
    if (how.at_hello) {
      co_await send_abort(out, *how.at_hello);
      co_return;
    }
    // Only the seed of the subnet it holds is the holder's to give: a seed
    // sent for any name asked would be saved under that name.
    if (hello->subnet != st->subnet.name) {
      co_await send_abort(out, pairing::frame::Abort{static_cast<std::uint8_t>(pairing::AbortReason::NoSubnet), 0});
      co_return;
    }
    bool sent = co_await holder_write_frame(out, pairing::encode_announce(how.announce));
    if (!sent) co_return;

    auto spake1 = co_await holder_read_frame(in);
    if (!spake1) co_return;
    auto* s1 = std::get_if<pairing::frame::Spake1>(&*spake1);
    if (s1 == nullptr) co_return;
    auto joiner_key = proto::parse_public_key(conn.remote_id().bytes);
    if (!joiner_key) co_return;
    pairing::PairingContext ctx{hello->subnet, how.announce, hello->step, *joiner_key, endpoint_public_key(st->ep)};
    auto response = pairing::spake_respond(ctx, how.code, s1->message_a);
    if (!response) co_return;
    sent = co_await holder_write_frame(out, pairing::encode_spake2(response->message_b, response->responder_tag));
    if (!sent) co_return;

    auto answer = co_await holder_read_frame(in);
    if (!answer) {
      std::lock_guard lock(st->mu);
      ++st->log.answers_missed;
      co_return;
    }
    if (auto* a = std::get_if<pairing::frame::Abort>(&*answer)) {
      std::lock_guard lock(st->mu);
      st->log.aborts.push_back(*a);
      co_return;
    }
    auto* confirm = std::get_if<pairing::frame::Confirm>(&*answer);
    if (confirm == nullptr) co_return;
    bool verified = pairing::verify_confirm_tag(ctx, response->key, pairing::PairRole::Initiator, s1->message_a,
                                                response->message_b, confirm->tag);
    {
      std::lock_guard lock(st->mu);
      st->log.confirms.push_back(verified);
    }
    if (how.at_confirm) {
      co_await send_abort(out, *how.at_confirm);
      co_return;
    }
    bool accepted = verified && !how.reject;
    sent = co_await holder_write_frame(out, pairing::encode_done(accepted));
    if (!sent || !accepted) co_return;
    if (how.at_seed) {
      co_await send_abort(out, *how.at_seed);
      co_return;
    }
    const auto& s = st->subnet;
    sent = co_await holder_write_frame(out, pairing::encode_seed(s.seed, s.epoch, s.roster));
    if (sent) (void)out.finish();
  }

  static asio::awaitable<void> send_abort(SendStream& out, pairing::frame::Abort a) {
    bool sent = co_await holder_write_frame(out, pairing::encode_abort(a.reason, a.detail));
    if (sent) (void)out.finish();
  }

  std::shared_ptr<State> state_;
};

// The probe answer a sound holder gives: a 4-byte length and its PeerAddr
// JSON.
inline Bytes meet_reply(const PeerAddr& holder) {
  std::string json = proto::json::to_compact(peer_addr_to_json(holder));
  Bytes out;
  put_length_prefixed(out, text_bytes(json));
  return out;
}

// Waits under the rendezvous id of (name, step), published in `discovery`,
// and answers each probe with `reply` verbatim (nothing when it is none).
class RendezvousAnswerer {
 public:
  RendezvousAnswerer(asio::any_io_executor ex, std::shared_ptr<Discovery> discovery, std::string_view name,
                     std::uint64_t step, std::optional<Bytes> reply)
      : state_(std::make_shared<State>()) {
    auto secret = pairing::rendezvous_secret(pairing::rendezvous_key(name, step)).secret_bytes();
    EndpointConfig cfg;
    cfg.alpns = {std::string(kAlpnPairMeet)};
    cfg.discovery = std::move(discovery);
    auto ep = Endpoint::bind(ex, secret, *platform::SocketAddr::parse("127.0.0.1:0"), std::move(cfg));
    if (!ep) throw std::runtime_error(ep.error().display());
    state_->ep.emplace(std::move(*ep));
    state_->reply = std::move(reply);
    asio::co_spawn(asio::make_strand(ex), accept_loop(state_), asio::detached);
  }
  ~RendezvousAnswerer() { state_->ep->close(0, "done"); }
  RendezvousAnswerer(const RendezvousAnswerer&) = delete;
  RendezvousAnswerer& operator=(const RendezvousAnswerer&) = delete;

  const Endpoint& endpoint() const { return *state_->ep; }
  // Holds every reply back until `ready` says so.
  void hold_replies_until(std::function<bool()> ready) {
    std::lock_guard lock(state_->mu);
    state_->hold = std::move(ready);
  }
  // How each answered probe's connection ended.
  std::vector<ConnError> closes() const {
    std::lock_guard lock(state_->mu);
    return state_->closes;
  }
  std::vector<Bytes> probes() const {
    std::lock_guard lock(state_->mu);
    return state_->probes;
  }

 private:
  struct State {
    std::optional<Endpoint> ep;
    std::optional<Bytes> reply;
    mutable std::mutex mu;  // guards hold, closes and probes
    std::function<bool()> hold;
    std::vector<ConnError> closes;
    std::vector<Bytes> probes;
  };

  static asio::awaitable<void> accept_loop(std::shared_ptr<State> st) {
    for (;;) {
      auto c = co_await st->ep->accept(asio::use_awaitable);
      if (!c) co_return;
      asio::co_spawn(co_await asio::this_coro::executor, answer(st, *c), asio::detached);
    }
  }

  static asio::awaitable<void> answer(std::shared_ptr<State> st, Connection conn) {
    auto bi = co_await conn.accept_bi(asio::use_awaitable);
    if (!bi) co_return;
    Bytes probe;
    for (;;) {
      auto chunk = co_await bi->recv.read_chunk(64, asio::use_awaitable);
      if (!chunk || chunk->empty()) break;
      probe.insert(probe.end(), chunk->begin(), chunk->end());
    }
    {
      std::lock_guard lock(st->mu);
      st->probes.push_back(probe);
    }
    std::function<bool()> hold;
    {
      std::lock_guard lock(st->mu);
      hold = st->hold;
    }
    if (hold) {
      // Polled: the condition lives outside the runtime.
      asio::steady_timer tick(co_await asio::this_coro::executor);
      while (!hold()) {
        tick.expires_after(std::chrono::milliseconds(10));
        co_await tick.async_wait(asio::use_awaitable);
      }
    }
    if (st->reply) {
      auto sent = co_await bi->send.write_all(*st->reply, asio::use_awaitable);
      if (sent) (void)bi->send.finish();
    }
    ConnError end = co_await conn.closed(asio::use_awaitable);
    std::lock_guard lock(st->mu);
    st->closes.push_back(end);
  }

  std::shared_ptr<State> state_;
};

}  // namespace orv::net::testing
