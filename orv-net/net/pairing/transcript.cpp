/*
 * Turns a PairingContext into the bytes both pairing sides must agree on: the identities hashed
 * into the shared key and the tags that confirm it. Both sides have to write the same values in
 * the same order, so a change to either layout must be made on both.
 */
#include "orv-net/net/pairing/transcript.hpp"

#include <fmt/format.h>

#include "orv-net/net/crypto.hpp"
#include "orv-net/net/labels.hpp"
#include "orv-net/net/pairing/ntp.hpp"

namespace orv::net::pairing {

std::string_view pair_role_name(PairRole role) {
  return role == PairRole::Initiator ? labels::kPairInitiator : labels::kPairResponder;
}

std::uint64_t pairing_step(std::uint64_t ceremony_time, std::uint64_t step_back) {
  std::uint64_t step = totp_step(ceremony_time).step;
  // Stops at 0 instead of wrapping: step 5 less 1 is 4, step 0 less 1 stays 0.
  return step > step_back ? step - step_back : 0;
}

JoinResult<proto::PublicKey> remote_public_key(const proto::KeyBytes& remote_id) {
  auto key = proto::parse_public_key(remote_id);
  if (!key) return std::unexpected(JoinError::protocol(fmt::format("invalid remote id: {}", key.error().display())));
  return *key;
}

Bytes spake_identity(const PairingContext& ctx, PairRole role) {
  Bytes out;
  put_bytes(out, text_bytes(labels::kPairIdentity));
  put_length_prefixed(out, text_bytes(pair_role_name(role)));
  put_length_prefixed(out, text_bytes(ctx.subnet));
  put_length_prefixed(out, u64_be(ctx.announce_value));
  put_length_prefixed(out, u64_be(ctx.step));
  put_length_prefixed(out, ctx.initiator_key.to_bytes());
  put_length_prefixed(out, ctx.responder_key.to_bytes());
  return out;
}

ConfirmTag confirm_tag(const PairingContext& ctx, ByteView key, PairRole role, ByteView message_a,
                       ByteView message_b) {
  Bytes framed;
  // These three vary in length, so each gets a length in front and bytes cannot shift from one to
  // the next.
  put_length_prefixed(framed, message_a);
  put_length_prefixed(framed, message_b);
  put_length_prefixed(framed, text_bytes(ctx.subnet));
  return HmacSha256(key)
      .update(labels::kPairConfirm)
      .update(pair_role_name(role))
      .update(framed)
      .update(u64_be(ctx.announce_value))
      .update(u64_be(ctx.step))
      .update(ctx.initiator_key.to_bytes())
      .update(ctx.responder_key.to_bytes())
      .finish();
}

bool verify_confirm_tag(const PairingContext& ctx, ByteView key, PairRole role, ByteView message_a,
                        ByteView message_b, ByteView received) {
  // The role is that of the tag's sender, not of the side doing the check.
  return constant_time_equal(confirm_tag(ctx, key, role, message_a, message_b), received);
}

}  // namespace orv::net::pairing
