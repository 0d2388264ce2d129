#pragma once
// The fixed texts that separate the peer network's hashes, MACs and key
// derivations from one another. Every daemon of every subnet must use these
// exact bytes: changing one is a protocol change, made by raising its
// revision number, never by editing it in place.
//
// Scheme: "orv-core/net/<purpose>/v<revision>". The rendezvous labels are
// 30 and 33 bytes long; seed holders derive the same rendezvous ids from them.

#include <array>
#include <string_view>

namespace orv::net::labels {

// Seed proof: the key derived from a subnet seed, and the tag made with it.
inline constexpr std::string_view kMeshKey = "orv-core/net/mesh-key/v1";
inline constexpr std::string_view kSeedProof = "orv-core/net/seed-proof/v1";

// Pairing: what opens each SPAKE2 identity and each confirmation tag.
inline constexpr std::string_view kPairIdentity = "orv-core/net/pair-identity/v1";
inline constexpr std::string_view kPairConfirm = "orv-core/net/pair-confirm/v1";

// Rendezvous: the key of a time step, and the ed25519 secret made from it.
inline constexpr std::string_view kRendezvousKey = "orv-core/net/rendezvous-key/v1";
inline constexpr std::string_view kRendezvousSecret = "orv-core/net/rendezvous-secret/v1";

inline constexpr std::array<std::string_view, 6> kAll = {
    kMeshKey, kSeedProof, kPairIdentity, kPairConfirm, kRendezvousKey, kRendezvousSecret,
};

// The words that tell the two sides' tags apart. The pairing words have the
// same length, so the two sides' identities have the same length too.
inline constexpr std::string_view kSeedProofDialer = "dialer";
inline constexpr std::string_view kSeedProofAcceptor = "acceptor";
inline constexpr std::string_view kPairInitiator = "initiator";
inline constexpr std::string_view kPairResponder = "responder";

}  // namespace orv::net::labels
