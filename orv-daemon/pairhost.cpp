/*
 * Turns pairing failures into a readable sentence or a fixed class word, provides the pair-join
 * coroutine in two forms, and folds a received roster block into the local store. The shorter
 * coroutine adds default limits and awaits the longer one, which answers every call with an error
 * of kind Other.
 */
#include "orv-daemon/pairhost.hpp"

#include <fmt/format.h>

namespace orv::daemon {

// The stored text plays a different part by kind: a detail after the colon, the subnet's name, or
// for Other the whole message.
std::string PairingError::display() const {
  switch (kind_) {
    case Kind::NoSeedHolder: return fmt::format("no seed-holder found: {}", text_);
    case Kind::WrongCode: return "pairing confirmation failed (wrong code?)";
    case Kind::RateLimited:
      // A retry time of 30 gives "retry in 30s"; without one the responder is reported as busy.
      // Both cases share the class "rate-limited".
      if (retry_) return fmt::format("rate-limited — retry in {}s", *retry_);
      return "responder busy with another ceremony";
    case Kind::UnknownSubnet: return fmt::format("responder holds no subnet '{}'", text_);
    case Kind::ClockSkew: return "TOTP step rejected — check this machine's clock";
    case Kind::Other: return text_;
  }
  return text_;
}

// The views point at string literals, so they stay valid after the error is gone.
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

asio::awaitable<PairJoinResult> pair_join_task(std::optional<net::PeerAddr> responder, net::Endpoint endpoint,
                                               std::string subnet, std::string code) {
  co_return co_await pair_join_task(std::move(responder), std::move(endpoint), std::move(subnet), std::move(code),
                                    PairJoinLimits{});
}

// Not built yet: the interface stands so that the network host can call it.
asio::awaitable<PairJoinResult> pair_join_task(std::optional<net::PeerAddr>, net::Endpoint, std::string,
                                               std::string, PairJoinLimits) {
  co_return std::unexpected(PairingError::other("pair-join is not available yet"));
}

// Members are taken by value so that their strings and addresses can be moved into the entries,
// while the subnet is copied anew for each one.
void merge_roster(store::RosterStore& roster, std::string_view subnet, std::vector<net::pairing::SeedMember> members,
                  const std::vector<net::pairing::SeedTombstone>& tombstones) {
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

}  // namespace orv::daemon
