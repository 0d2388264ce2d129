#pragma once
// What both sides of a pairing bind into their SPAKE2 identities and their
// key-confirmation tags: the subnet, the responder's announced value, the
// 30-second step and both endpoint keys. A wrong code and any difference in
// these values fail alike: as a different shared key or different tags.

#include <cstdint>
#include <string>
#include <string_view>

#include "orv-net/net/bytes.hpp"
#include "orv-net/net/pairing/wire.hpp"
#include "orv-proto/identity.hpp"

namespace orv::net::pairing {

enum class PairRole {
  Initiator,  // the joining daemon; SPAKE2 side A
  Responder,  // the seed holder; SPAKE2 side B
};

std::string_view pair_role_name(PairRole role);

struct PairingContext {
  std::string subnet;               // as sent in Hello
  std::uint64_t announce_value = 0;  // as the responder's Announce gave it
  std::uint64_t step = 0;           // as sent in Hello
  proto::PublicKey initiator_key;   // the joining daemon's endpoint key
  proto::PublicKey responder_key;   // the pairing connection's remote key
};

// The step a conversation sends and binds: the ceremony time's 30-second
// step less `step_back` (0, or 1 for the retry after a failed
// confirmation), never below 0.
std::uint64_t pairing_step(std::uint64_t ceremony_time, std::uint64_t step_back);

// The responder's key from the 32-byte id the QUIC layer authenticated;
// Protocol "invalid remote id: {}" when it is no ed25519 public key.
JoinResult<proto::PublicKey> remote_public_key(const proto::KeyBytes& remote_id);

// The label, then each of role name, subnet, announce value, step,
// initiator key and responder key with a 4-byte length in front.
Bytes spake_identity(const PairingContext& ctx, PairRole role);

// HMAC-SHA-256 keyed by the shared key over the label, the role name, both
// SPAKE2 messages (A first, whichever role), the subnet, then the announce
// value, the step and both keys raw.
ConfirmTag confirm_tag(const PairingContext& ctx, ByteView key, PairRole role, ByteView message_a,
                       ByteView message_b);
// Constant time; a received tag of another length than 32 never matches.
bool verify_confirm_tag(const PairingContext& ctx, ByteView key, PairRole role, ByteView message_a,
                        ByteView message_b, ByteView received);

}  // namespace orv::net::pairing
