/*
 * Derives by labelled SHA-256 the keys and identities under which two sides knowing the same name
 * and step find each other.
 */
#include "orv-net/net/pairing/rendezvous.hpp"

#include "orv-net/net/labels.hpp"

namespace orv::net::pairing {

// The length prefix fixes where the name ends and the step begins.
RendezvousKey rendezvous_key(std::string_view name, std::uint64_t step) {
  return Sha256()
      .update(labels::kRendezvousKey)
      .update(u32_be(static_cast<std::uint32_t>(name.size())))
      .update(name)
      .update(u64_be(step))
      .finish();
}

std::array<RendezvousKey, 3> rendezvous_window_keys(std::string_view name, std::uint64_t step) {
  // At step 0 the first two keys are equal.
  std::uint64_t before = step == 0 ? 0 : step - 1;
  return {rendezvous_key(name, before), rendezvous_key(name, step), rendezvous_key(name, step + 1)};
}

proto::SigningIdentity rendezvous_secret(const RendezvousKey& key) {
  Digest32 secret = Sha256().update(labels::kRendezvousSecret).update(key).finish();
  auto identity = proto::SigningIdentity::from_secret(secret);
  // Wiped only after the identity has been built from it.
  sodium_memzero(secret.data(), secret.size());
  return identity;
}

proto::KeyBytes rendezvous_id(const RendezvousKey& key) { return rendezvous_secret(key).public_key().to_bytes(); }

}  // namespace orv::net::pairing
