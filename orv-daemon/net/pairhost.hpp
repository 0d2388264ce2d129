#pragma once
// The joining daemon's whole side of subnet pairing: finding a daemon that
// holds the subnet seed, the pairing conversation with it, and storing what
// the join produced (the seed, the roster, the holder's address).
//
// Running a join from a broker thread: pair_join_task is a coroutine for the
// endpoint's executor. The network host starts it there and waits, e.g.
//
//   auto fut = asio::co_spawn(endpoint.get_executor(),
//                             pair_join_task(responder, endpoint, subnet, code),
//                             asio::use_future);
//   PairJoinResult result = fut.get();
//
// The waiting thread must not be one that runs that executor. The task
// moves itself onto a strand of it, so the executor may have any number of
// threads. Every failure is a PairingError, never an exception. It has its
// own time bounds and needs none from the caller.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "orv-net/net/endpoint.hpp"
#include "orv-net/net/pairing/wire.hpp"
#include "orv-proto/identity.hpp"
#include "orv-proto/json.hpp"
#include "orv-store/roster.hpp"
#include "orv-store/subnet.hpp"

namespace orv::daemon {

// ---------------------------------------------------------------------------
// The outcome of a join

// Why a join failed, as the "pair-joined" reply reports it.
class PairingError {
 public:
  enum class Kind { NoSeedHolder, WrongCode, RateLimited, UnknownSubnet, ClockSkew, Other };

  static PairingError no_seed_holder(std::string text) { return PairingError(Kind::NoSeedHolder, std::move(text)); }
  static PairingError wrong_code() { return PairingError(Kind::WrongCode, {}); }
  static PairingError rate_limited(std::optional<std::uint64_t> retry_after_secs) {
    return PairingError(Kind::RateLimited, {}, retry_after_secs);
  }
  static PairingError unknown_subnet(std::string subnet) { return PairingError(Kind::UnknownSubnet, std::move(subnet)); }
  static PairingError clock_skew() { return PairingError(Kind::ClockSkew, {}); }
  static PairingError other(std::string text) { return PairingError(Kind::Other, std::move(text)); }

  Kind kind() const { return kind_; }
  // The NoSeedHolder or Other text, or the UnknownSubnet name; empty
  // otherwise.
  const std::string& text() const { return text_; }
  // RateLimited only, when the responder named a time.
  std::optional<std::uint64_t> retry_after_secs() const { return retry_; }

  // "no seed-holder found: {}", "pairing confirmation failed (wrong code?)",
  // "responder busy with another ceremony" / "rate-limited — retry in {}s",
  // "responder holds no subnet '{}'", "TOTP step rejected — check this
  // machine's clock", or the Other text alone.
  std::string display() const;

  bool operator==(const PairingError&) const = default;

 private:
  PairingError(Kind kind, std::string text, std::optional<std::uint64_t> retry = std::nullopt)
      : kind_(kind), text_(std::move(text)), retry_(retry) {}
  Kind kind_;
  std::string text_;
  std::optional<std::uint64_t> retry_;
};

// The `class` of a failed "pair-joined" reply: "no-seed-holder",
// "wrong-code", "rate-limited", "unknown-subnet", "clock-skew", "other".
std::string_view pairing_error_class(const PairingError& error);

// The success text is "joined subnet '{}'" with the subnet name as given.
using PairJoinResult = std::expected<std::string, PairingError>;

// ---------------------------------------------------------------------------
// The pair-join task

// The task's waits. The defaults are the daemon's; tests shorten them.
struct PairJoinLimits {
  // One pairing conversation, not the search before it.
  std::chrono::milliseconds conversation{60'000};
  // How long a rendezvous search goes on failing before it gives up.
  std::chrono::milliseconds search_window{75'000};
  std::chrono::milliseconds meet_pause{500};
  // Before the one retry against the previous step.
  std::chrono::milliseconds retry_pause{1'200};
  // One rendezvous probe.
  std::chrono::milliseconds probe{7'000};
};

// Joins `subnet` with the typed `code`: finds a seed holder (at `responder`
// when given, else by rendezvous), runs the conversation, retries once a
// step back after a failed confirmation, then stores the holder's address,
// the subnet with its seed and the roster. Runs on `endpoint`'s executor.
asio::awaitable<PairJoinResult> pair_join_task(std::optional<net::PeerAddr> responder, net::Endpoint endpoint,
                                               std::string subnet, std::string code);
asio::awaitable<PairJoinResult> pair_join_task(std::optional<net::PeerAddr> responder, net::Endpoint endpoint,
                                               std::string subnet, std::string code, PairJoinLimits limits);

// ---------------------------------------------------------------------------
// Pieces of the task

// A connection on "orv-core/pair/0" to a seed holder; always NoSeedHolder on
// failure. With an address: one attempt there. Without: rendezvous meets
// every `meet_pause` until one succeeds or one fails `search_window` or more
// after the search began.
asio::awaitable<std::expected<net::Connection, PairingError>> find_seed_holder(
    std::optional<net::PeerAddr> responder, net::Endpoint endpoint, std::string subnet,
    PairJoinLimits limits = {});

PairingError join_error_to_pairing_error(const net::pairing::JoinError& error);

// The remote key as 64 lowercase hex digits.
std::string endpoint_id_to_key(const net::Connection& conn);
// The remote endpoint's current address as PeerAddr JSON; none when it holds
// no transport address.
std::optional<proto::json::Value> remote_addr_json(const net::Connection& conn);
// Records the remote address under `name` in "peer-addrs.json"; a failed
// write is reported on standard error and changes nothing else.
void seed_peer_addrs(const net::Connection& conn, std::string_view name);
// Creates the responder's roster entry in `subnet`, or replaces only the
// address of the one there; nothing without an address.
void upsert_joined_peer(store::RosterStore& roster, std::string_view subnet, const net::Connection& conn);
// This machine's entry in every subnet of `subnets`, added or replaced whole.
void add_own_roster_entry(store::RosterStore& roster, const store::SubnetStore& subnets, std::string_view own_key_hex);
// The ceremony clock's current second; every reading of the time here.
std::uint64_t pairhost_now();

// The line written when the retry a step back succeeded.
// A join of a subnet held here with another seed; the placeholder is the
// subnet.
inline constexpr std::string_view kHeldWithAnotherSeed = "subnet '{}' is already held here with another seed";
inline constexpr std::string_view kCodeRotatedLine = "(code had just rotated — accepted against the previous step)";

// ---------------------------------------------------------------------------
// The joiner conversation: one bidirectional stream on a pairing connection.
// Hello, Announce, Spake1, Spake2 (the responder's tag checked), Confirm,
// Done, Seed; the seed goes into `subnets` and the roster block is merged
// into `roster`, both in memory. No time limit of its own: a caller that
// stops waiting (cancellation) ends it wherever it stands.

class PairingJoin {
 public:
  asio::awaitable<net::pairing::JoinResult<void>> run();

 private:
  friend PairingJoin new_pairing_join(net::Connection conn, proto::PublicKey own_key, std::string subnet,
                                      std::string code, store::SubnetStore& subnets, store::RosterStore& roster,
                                      std::uint64_t ceremony_time, std::uint64_t step_back,
                                      std::optional<net::pairing::Intro> intro);
  PairingJoin(net::Connection conn, proto::PublicKey own_key, std::string subnet, std::string code,
              store::SubnetStore& subnets, store::RosterStore& roster, std::uint64_t ceremony_time,
              std::uint64_t step_back, std::optional<net::pairing::Intro> intro)
      : conn_(std::move(conn)),
        own_key_(own_key),
        subnet_(std::move(subnet)),
        code_(std::move(code)),
        subnets_(&subnets),
        roster_(&roster),
        ceremony_time_(ceremony_time),
        step_back_(step_back),
        intro_(std::move(intro)) {}

  net::Connection conn_;
  proto::PublicKey own_key_;
  std::string subnet_;
  std::string code_;
  // Borrowed from the caller for the whole run.
  store::SubnetStore* subnets_;
  store::RosterStore* roster_;
  std::uint64_t ceremony_time_;
  std::uint64_t step_back_;
  std::optional<net::pairing::Intro> intro_;
};

PairingJoin new_pairing_join(net::Connection conn, proto::PublicKey own_key, std::string subnet, std::string code,
                             store::SubnetStore& subnets, store::RosterStore& roster, std::uint64_t ceremony_time,
                             std::uint64_t step_back, std::optional<net::pairing::Intro> intro);
asio::awaitable<net::pairing::JoinResult<void>> run_pairing_join(PairingJoin join);

// Merges the roster block of a Seed frame into `roster`, in memory: each
// member, in the received order, under the subnet being joined, through
// upsert_member (a higher lease epoch replaces, anything else keeps the
// stored entry); then each tombstone under that subnet through
// add_tombstone. Nothing is filtered out: a member named by a tombstone, or
// carrying this daemon's own key, is upserted like any other, and a
// tombstone removes no member. The caller saves the roster.
void merge_roster(store::RosterStore& roster, std::string_view subnet, std::vector<net::pairing::SeedMember> members,
                  const std::vector<net::pairing::SeedTombstone>& tombstones);

}  // namespace orv::daemon
