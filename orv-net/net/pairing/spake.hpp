#pragma once
// SPAKE2 over the Ed25519 group, and the joining side's use of it with key
// confirmation.
//
// The construction is the published asymmetric SPAKE2 in the form of
// python-spake2 and the Rust spake2 crate, so a seed holder built on either
// agrees with it: a message is the side's marker byte ('A' or 'B') and a
// 32-byte element X = x*G + M*pw (side B: N instead of M); the password
// scalar is HKDF-SHA-256(salt empty, info "SPAKE2 pw", 48 bytes) read
// big-endian modulo the group order; the shared key is
// SHA-256(SHA-256(pw) | SHA-256(idA) | SHA-256(idB) | X_A | X_B | K).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orv-net/net/bytes.hpp"
#include "orv-net/net/pairing/transcript.hpp"
#include "orv-net/net/pairing/wire.hpp"

namespace orv::net::pairing {

inline constexpr std::size_t kSpakeElementLen = 32;
inline constexpr std::size_t kSpakeMessageLen = 1 + kSpakeElementLen;

// Why a message was refused. The texts are ours; they travel as the detail
// of a failed confirmation.
inline constexpr std::string_view kSpakeWrongLength = "spake2 message has the wrong length";
inline constexpr std::string_view kSpakeWrongSide = "spake2 message is from the wrong side";
inline constexpr std::string_view kSpakeNotElement = "spake2 message is not a group element";
inline constexpr std::string_view kSpakeDegenerate = "spake2 message gives a degenerate key";

enum class SpakeSide : std::uint8_t { A = 0x41, B = 0x42 };

using SpakeScalar = std::array<std::byte, 32>;  // little-endian, below the group order
using SharedKey = std::array<std::byte, 32>;

// One side's state between its message and the peer's. Used once; the
// secret scalar is wiped when it goes away.
class Spake2 {
 public:
  // The scalar is 64 random bytes reduced modulo the group order.
  static std::pair<Spake2, Bytes> start(SpakeSide side, ByteView password, ByteView id_a, ByteView id_b);
  // With a known scalar: for known-answer tests only.
  static std::pair<Spake2, Bytes> start_with_scalar(SpakeSide side, ByteView password, ByteView id_a,
                                                    ByteView id_b, const SpakeScalar& scalar);

  // The shared key, or one of the refusal texts above.
  std::expected<SharedKey, std::string> finish(ByteView peer_message) &&;

  Spake2(Spake2&& other) noexcept;
  Spake2& operator=(Spake2&&) = delete;
  Spake2(const Spake2&) = delete;
  ~Spake2();

 private:
  Spake2() = default;
  SpakeSide side_ = SpakeSide::A;
  SpakeScalar scalar_{};
  SpakeScalar password_scalar_{};
  std::array<std::byte, 32> password_hash_{};
  std::array<std::byte, 32> id_a_hash_{};
  std::array<std::byte, 32> id_b_hash_{};
  std::array<std::byte, kSpakeElementLen> element_{};
};

// The password scalar of a code; the same on both sides.
SpakeScalar spake_password_scalar(ByteView password);

// ---------------------------------------------------------------------------
// The ceremony

struct SpakeOutcome {
  SharedKey key;                  // keys the two tags, nothing else
  proto::PublicKey responder_key;
  ConfirmTag initiator_tag;
};

// A failed finish: the detail is present only when SPAKE2 itself refused
// message B; a responder tag that does not verify has none.
struct SpakeFailure {
  std::optional<std::string> detail;
};

// The joining side between Spake1 and Spake2.
class SpakeSession {
 public:
  const PairingContext& context() const { return context_; }
  const Bytes& message_a() const { return message_a_; }

 private:
  friend std::pair<SpakeSession, Bytes> spake_start(PairingContext context, std::string_view code);
  friend std::expected<SpakeOutcome, SpakeFailure> spake_finish(SpakeSession session, ByteView message_b,
                                                                ByteView responder_tag);
  SpakeSession(Spake2 state, PairingContext context, Bytes message_a)
      : state_(std::move(state)), context_(std::move(context)), message_a_(std::move(message_a)) {}
  Spake2 state_;
  PairingContext context_;
  Bytes message_a_;
};

// Side A with the code's bytes exactly as given (neither trimmed nor
// case-folded) and both roles' identities; returns the session and the
// message for Spake1. A fresh scalar every time.
std::pair<SpakeSession, Bytes> spake_start(PairingContext context, std::string_view code);

// Verifies the responder's tag before making the joining side's own.
std::expected<SpakeOutcome, SpakeFailure> spake_finish(SpakeSession session, ByteView message_b,
                                                       ByteView responder_tag);

// The responder's half, for tests of the joining side and for whatever
// plays the seed holder: side B against message A, giving message B, the
// shared key and the responder's tag. The initiator's Confirm is then
// checked with verify_confirm_tag(..., PairRole::Initiator, ...).
struct SpakeResponse {
  Bytes message_b;
  SharedKey key;
  ConfirmTag responder_tag;
};
std::expected<SpakeResponse, SpakeFailure> spake_respond(const PairingContext& context, std::string_view code,
                                                         ByteView message_a);

}  // namespace orv::net::pairing
