/*
 * Runs both sides of a password-based key agreement over Ed25519 and proves the result with
 * confirmation tags. The joining side calls spake_start, sends the message, then gives the session
 * and the reply to spake_finish; spake_respond does the other side's work in one call. Both go
 * through Spake2, whose start makes the outgoing message and whose finish checks the peer's
 * message and hashes the transcript into the key. The two sides must use the same password and the
 * same identities in the same order, or their keys differ.
 */
#include "orv-net/net/pairing/spake.hpp"

#include <algorithm>

#include <sodium.h>

#include "orv-net/net/crypto.hpp"
#include "orv-platform/thread.hpp"

namespace orv::net::pairing {
namespace {

using Element = std::array<std::byte, kSpakeElementLen>;

// The blinding elements of python-spake2's Ed25519 parameters (hashed to the
// curve from the seeds "M" and "N"); both lie in the prime-order subgroup.
constexpr Element kM = {
    std::byte{0x15}, std::byte{0xcf}, std::byte{0xd1}, std::byte{0x8e}, std::byte{0x38}, std::byte{0x59},
    std::byte{0x52}, std::byte{0x98}, std::byte{0x2b}, std::byte{0x6a}, std::byte{0x8f}, std::byte{0x8c},
    std::byte{0x78}, std::byte{0x54}, std::byte{0x96}, std::byte{0x3b}, std::byte{0x58}, std::byte{0xe3},
    std::byte{0x43}, std::byte{0x88}, std::byte{0xc8}, std::byte{0xe6}, std::byte{0xda}, std::byte{0xe8},
    std::byte{0x91}, std::byte{0xdb}, std::byte{0x75}, std::byte{0x64}, std::byte{0x81}, std::byte{0xa0},
    std::byte{0x23}, std::byte{0x12},
};
// Side B adds this one and side A removes it in finish; kM goes the other way round.
constexpr Element kN = {
    std::byte{0xf0}, std::byte{0x4f}, std::byte{0x2e}, std::byte{0x7e}, std::byte{0xb7}, std::byte{0x34},
    std::byte{0xb2}, std::byte{0xa8}, std::byte{0xf8}, std::byte{0xb4}, std::byte{0x72}, std::byte{0xea},
    std::byte{0xf9}, std::byte{0xc3}, std::byte{0xc6}, std::byte{0x32}, std::byte{0x57}, std::byte{0x6a},
    std::byte{0xc6}, std::byte{0x4a}, std::byte{0xea}, std::byte{0x65}, std::byte{0x0b}, std::byte{0x49},
    std::byte{0x6a}, std::byte{0x8a}, std::byte{0x20}, std::byte{0xff}, std::byte{0x00}, std::byte{0xe5},
    std::byte{0x83}, std::byte{0xc3},
};

constexpr std::string_view kPasswordInfo = "SPAKE2 pw";
// 16 bytes more than a scalar: reducing 384 bits modulo an order of about 2^252 leaves only a
// negligible bias.
constexpr std::size_t kPasswordOkmLen = 32 + 16;

// Only the pointer type changes and the length is lost, so the buffer must have the size the
// libsodium function expects.
unsigned char* wr(std::span<std::byte> b) { return reinterpret_cast<unsigned char*>(b.data()); }
const unsigned char* rd(ByteView b) { return reinterpret_cast<const unsigned char*>(b.data()); }

bool is_zero(ByteView b) { return sodium_is_zero(rd(b), b.size()) == 1; }

// 64 little-endian bytes reduced modulo the group order.
SpakeScalar reduce_wide(std::array<std::byte, 64>& wide) {
  SpakeScalar out;
  crypto_core_ed25519_scalar_reduce(wr(out), wr(wide));
  // The wide value determines the scalar, so the caller's buffer is cleared here and holds only
  // zeros afterwards.
  sodium_memzero(wide.data(), wide.size());
  return out;
}

SpakeScalar random_scalar() {
  for (;;) {
    std::array<std::byte, 64> wide;
    random_bytes(wide);
    SpakeScalar s = reduce_wide(wide);
    // A zero scalar would make own_element stop the thread, so it is drawn again.
    if (!is_zero(s)) return s;
  }
}

// p * s, where a zero scalar gives the neutral element (which libsodium's
// multiplication refuses to return).
std::optional<Element> times(const Element& p, const SpakeScalar& s) {
  Element out{};
  if (is_zero(s)) {
    // A point is encoded as y in little-endian with the sign of x in the top bit, so (0, 1) is a 1
    // followed by 31 zero bytes.
    out[0] = std::byte{1};  // the neutral element (0, 1)
    return out;
  }
  // Without clamping, because clamping would change the scalar and the blinding would no longer
  // cancel. The call also refuses a neutral p, which finish relies on.
  if (crypto_scalarmult_ed25519_noclamp(wr(out), rd(s), rd(p)) != 0) return std::nullopt;
  return out;
}

std::optional<Element> add(const Element& a, const Element& b) {
  Element out{};
  if (crypto_core_ed25519_add(wr(out), rd(a), rd(b)) != 0) return std::nullopt;
  return out;
}

std::optional<Element> sub(const Element& a, const Element& b) {
  Element out{};
  if (crypto_core_ed25519_sub(wr(out), rd(a), rd(b)) != 0) return std::nullopt;
  return out;
}

// Failures stop the thread because no peer input is involved: the points are constants, and
// random_scalar never returns a zero x.
Element own_element(SpakeSide side, const SpakeScalar& x, const SpakeScalar& pw) {
  Element xg{};
  if (crypto_scalarmult_ed25519_base_noclamp(wr(xg), rd(x)) != 0) {
    platform::stop_thread("spake2: zero secret scalar");
  }
  auto blind = times(side == SpakeSide::A ? kM : kN, pw);
  auto sum = blind ? add(xg, *blind) : std::nullopt;
  if (!sum) platform::stop_thread("spake2: blinding element rejected");
  return *sum;
}

// sodium_memzero is not optimised away, as a plain fill of a dying object could be.
template <class T>
void wipe(T& a) {
  sodium_memzero(a.data(), a.size());
}

}  // namespace

// ---------------------------------------------------------------------------
// SPAKE2

SpakeScalar spake_password_scalar(ByteView password) {
  Bytes okm = hkdf_sha256({}, password, text_bytes(kPasswordInfo), kPasswordOkmLen);
  // The 48 bytes are one big-endian number; the reduction reads 64
  // little-endian bytes.
  std::array<std::byte, 64> wide{};
  // okm[47], the least significant byte, goes to wide[0] and okm[0] to wide[47]; wide[48] to
  // wide[63] stay zero.
  std::reverse_copy(okm.begin(), okm.end(), wide.begin());
  sodium_memzero(okm.data(), okm.size());
  return reduce_wide(wide);
}

std::pair<Spake2, Bytes> Spake2::start(SpakeSide side, ByteView password, ByteView id_a, ByteView id_b) {
  // libsodium must be initialised before the random draw; start_with_scalar repeats the call
  // because it can be entered directly.
  ensure_sodium();
  SpakeScalar x = random_scalar();
  auto out = start_with_scalar(side, password, id_a, id_b, x);
  wipe(x);
  return out;
}

std::pair<Spake2, Bytes> Spake2::start_with_scalar(SpakeSide side, ByteView password, ByteView id_a,
                                                   ByteView id_b, const SpakeScalar& scalar) {
  ensure_sodium();
  Spake2 s;
  s.side_ = side;
  s.scalar_ = scalar;
  s.password_scalar_ = spake_password_scalar(password);
  s.password_hash_ = sha256(password);
  s.id_a_hash_ = sha256(id_a);
  s.id_b_hash_ = sha256(id_b);
  // Needs both scalars set above. The element is kept because finish hashes it along with the
  // peer's.
  s.element_ = own_element(side, s.scalar_, s.password_scalar_);
  Bytes message;
  message.reserve(kSpakeMessageLen);
  put_u8(message, static_cast<std::uint8_t>(side));
  put_bytes(message, s.element_);
  return {std::move(s), std::move(message)};
}

std::expected<SharedKey, std::string> Spake2::finish(ByteView peer_message) && {
  if (peer_message.size() != kSpakeMessageLen) return std::unexpected(std::string(kSpakeWrongLength));
  // A message of our own side, such as our own one echoed back, is refused by its marker.
  SpakeSide expected = side_ == SpakeSide::A ? SpakeSide::B : SpakeSide::A;
  if (std::to_integer<std::uint8_t>(peer_message[0]) != static_cast<std::uint8_t>(expected)) {
    return std::unexpected(std::string(kSpakeWrongSide));
  }
  Element peer;
  std::copy(peer_message.begin() + 1, peer_message.end(), peer.begin());
  // Only points of the prime-order subgroup in their canonical encoding:
  // anything else could leak bits of our scalar or the password.
  if (crypto_core_ed25519_is_valid_point(rd(peer)) != 1) return std::unexpected(std::string(kSpakeNotElement));

  // The peer blinded with the other constant. Removing it leaves y*G, and our scalar makes that
  // x*y*G on both sides; a different password removes the wrong multiple and gives another K, not
  // an error.
  auto unblind = times(side_ == SpakeSide::A ? kN : kM, password_scalar_);
  // A failed step passes nullopt on, so one check at the end is enough. A peer element equal to
  // the blinding itself leaves the neutral element, which times refuses.
  auto base = unblind ? sub(peer, *unblind) : std::nullopt;
  auto k = base ? times(*base, scalar_) : std::nullopt;
  if (!k) return std::unexpected(std::string(kSpakeDegenerate));

  const Element& x_a = side_ == SpakeSide::A ? element_ : peer;
  const Element& x_b = side_ == SpakeSide::A ? peer : element_;
  // All six inputs are 32 bytes long, so they need no length prefixes. A's element comes first on
  // both sides.
  SharedKey key = Sha256()
                      .update(password_hash_)
                      .update(id_a_hash_)
                      .update(id_b_hash_)
                      .update(x_a)
                      .update(x_b)
                      .update(*k)
                      .finish();
  wipe(*k);
  return key;
}

// Moving an array copies it, so the source's secrets are wiped to leave one holder. The identity
// hashes and the element are not secret and stay.
Spake2::Spake2(Spake2&& other) noexcept
    : side_(other.side_),
      scalar_(other.scalar_),
      password_scalar_(other.password_scalar_),
      password_hash_(other.password_hash_),
      id_a_hash_(other.id_a_hash_),
      id_b_hash_(other.id_b_hash_),
      element_(other.element_) {
  wipe(other.scalar_);
  wipe(other.password_scalar_);
  wipe(other.password_hash_);
}

Spake2::~Spake2() {
  wipe(scalar_);
  wipe(password_scalar_);
  wipe(password_hash_);
}

// ---------------------------------------------------------------------------
// The ceremony

std::pair<SpakeSession, Bytes> spake_start(PairingContext context, std::string_view code) {
  Bytes id_a = spake_identity(context, PairRole::Initiator);
  Bytes id_b = spake_identity(context, PairRole::Responder);
  auto [state, message_a] = Spake2::start(SpakeSide::A, text_bytes(code), id_a, id_b);
  // One copy goes to the caller for sending; the session keeps the other because both tags cover
  // it.
  Bytes copy = message_a;
  return {SpakeSession(std::move(state), std::move(context), std::move(message_a)), std::move(copy)};
}

std::expected<SpakeOutcome, SpakeFailure> spake_finish(SpakeSession session, ByteView message_b,
                                                       ByteView responder_tag) {
  auto key = std::move(session.state_).finish(message_b);
  if (!key) return std::unexpected(SpakeFailure{std::move(key.error())});
  const PairingContext& ctx = session.context_;
  // A wrong code usually shows here first, since finish still yields a key, only a different one.
  if (!verify_confirm_tag(ctx, *key, PairRole::Responder, session.message_a_, message_b, responder_tag)) {
    wipe(*key);
    return std::unexpected(SpakeFailure{std::nullopt});
  }
  ConfirmTag tag = confirm_tag(ctx, *key, PairRole::Initiator, session.message_a_, message_b);
  return SpakeOutcome{*key, ctx.responder_key, tag};
}

std::expected<SpakeResponse, SpakeFailure> spake_respond(const PairingContext& context, std::string_view code,
                                                         ByteView message_a) {
  Bytes id_a = spake_identity(context, PairRole::Initiator);
  Bytes id_b = spake_identity(context, PairRole::Responder);
  auto [state, message_b] = Spake2::start(SpakeSide::B, text_bytes(code), id_a, id_b);
  auto key = std::move(state).finish(message_a);
  if (!key) return std::unexpected(SpakeFailure{std::move(key.error())});
  // The tag covers message A exactly as received, so the initiator must verify with the bytes it
  // sent.
  ConfirmTag tag = confirm_tag(context, *key, PairRole::Responder, message_a, message_b);
  return SpakeResponse{std::move(message_b), *key, tag};
}

}  // namespace orv::net::pairing
