#pragma once
// Where a joining daemon and a seed holder meet without a directory: both
// derive, from the subnet name and a 30-second step, a rendezvous key, and
// from it an ed25519 key pair whose public key (the rendezvous id) the seed
// holder answers under while it waits to be found.

#include <array>
#include <cstdint>
#include <string_view>

#include "orv-net/net/crypto.hpp"
#include "orv-proto/identity.hpp"

namespace orv::net::pairing {

using RendezvousKey = Digest32;

// SHA-256 over the label, the name's byte length (4 bytes big-endian), the
// name byte for byte, and the step (8 bytes big-endian).
RendezvousKey rendezvous_key(std::string_view name, std::uint64_t step);

// The keys of steps s - 1 (never below 0), s and s + 1, in that order.
std::array<RendezvousKey, 3> rendezvous_window_keys(std::string_view name, std::uint64_t step);

// The identity whose secret is SHA-256 over the endpoint-key label and the
// rendezvous key.
proto::SigningIdentity rendezvous_secret(const RendezvousKey& key);

// The public key of rendezvous_secret(), as the 32 bytes a peer id is made
// of; the secret is dropped at once.
proto::KeyBytes rendezvous_id(const RendezvousKey& key);

}  // namespace orv::net::pairing
