#include "orv-proto/identity.hpp"

#include <cstring>

#include <fmt/format.h>
#include <sodium.h>

#include "orv-platform/random.hpp"
#include "orv-platform/thread.hpp"

namespace orv::proto {

namespace {

// ---------------------------------------------------------------------------
// Point decoding.
//
// libsodium's own validity test also refuses points of small order and points
// outside the prime-order subgroup, which a public key here may be. Deciding
// whether a y names a point only needs to know whether x^2 = (y^2 - 1) /
// (d y^2 + 1) has a root mod p = 2^255 - 19, so that one question is answered
// here with a little field arithmetic: u/v is a square exactly when
// (u v)^((p-1)/2) is 0 or 1 (the denominator never vanishes, as -1/d is not a
// square). Public data only, so nothing here needs to run in constant time.

constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;

// An element of GF(2^255 - 19) in five limbs of 51 bits (each may run a few
// bits over between reductions).
struct Fe {
  std::array<std::uint64_t, 5> v{};
};

std::uint64_t load64(const unsigned char* p) {
  std::uint64_t x = 0;
  for (int i = 7; i >= 0; --i) x = (x << 8) | p[i];
  return x;
}

// The low 255 bits, little-endian; the top bit is the caller's.
Fe fe_from_bytes(const unsigned char* s) {
  return Fe{{load64(s) & kMask51, (load64(s + 6) >> 3) & kMask51, (load64(s + 12) >> 6) & kMask51,
             (load64(s + 19) >> 1) & kMask51, (load64(s + 24) >> 12) & kMask51}};
}

Fe fe_carry(Fe a) {
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      a.v[i + 1] += a.v[i] >> 51;
      a.v[i] &= kMask51;
    }
    a.v[0] += 19 * (a.v[4] >> 51);
    a.v[4] &= kMask51;
  }
  return a;
}

Fe fe_mul(const Fe& a, const Fe& b) {
  using u128 = unsigned __int128;
  const auto& x = a.v;
  const auto& y = b.v;
  std::array<u128, 5> r{};
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 5; ++j) {
      u128 p = static_cast<u128>(x[i]) * y[j];
      // 2^255 = 19 (mod p): a product that lands past the top limb wraps.
      if (i + j < 5) {
        r[i + j] += p;
      } else {
        r[i + j - 5] += p * 19;
      }
    }
  }
  Fe out;
  u128 carry = 0;
  for (int i = 0; i < 5; ++i) {
    r[i] += carry;
    out.v[i] = static_cast<std::uint64_t>(r[i]) & kMask51;
    carry = r[i] >> 51;
  }
  // carry < 2^70 here; fold it back in two steps to stay within 64 bits.
  u128 folded = static_cast<u128>(out.v[0]) + carry * 19;
  out.v[0] = static_cast<std::uint64_t>(folded) & kMask51;
  out.v[1] += static_cast<std::uint64_t>(folded >> 51);
  return fe_carry(out);
}

Fe fe_add_small(Fe a, std::uint64_t n) {
  a.v[0] += n;
  return fe_carry(a);
}

// a - n, for a reduced a: adds 2p first so no limb goes below zero.
Fe fe_sub_small(Fe a, std::uint64_t n) {
  a.v[0] += 2 * (kMask51 - 18) - n;
  for (int i = 1; i < 5; ++i) a.v[i] += 2 * kMask51;
  return fe_carry(a);
}

// The value as the unique representative below p.
std::array<std::uint64_t, 5> fe_canonical(Fe a) {
  // Two passes leave every limb within 51 bits, so a < 2^255: at most one p
  // comes off.
  a = fe_carry(fe_carry(a));
  bool ge_p = a.v[0] >= kMask51 - 18;
  for (int i = 1; i < 5; ++i) ge_p = ge_p && a.v[i] == kMask51;
  if (ge_p) {
    a.v[0] -= kMask51 - 18;
    for (int i = 1; i < 5; ++i) a.v[i] = 0;
  }
  return a.v;
}

Fe fe_pow(const Fe& base, const std::array<unsigned char, 32>& exponent_le) {
  Fe r{{1, 0, 0, 0, 0}};
  for (int bit = 255; bit >= 0; --bit) {
    r = fe_mul(r, r);
    if ((exponent_le[static_cast<std::size_t>(bit / 8)] >> (bit % 8)) & 1) r = fe_mul(r, base);
  }
  return r;
}

// The curve constant d = -121665 / 121666, little-endian.
constexpr std::array<unsigned char, 32> kD = {
    0xa3, 0x78, 0x59, 0x13, 0xca, 0x4d, 0xeb, 0x75, 0xab, 0xd8, 0x41, 0x41, 0x4d, 0x0a, 0x70, 0x00,
    0x98, 0xe8, 0x79, 0x77, 0x79, 0x40, 0xc7, 0x8c, 0x73, 0xfe, 0x6f, 0x2b, 0xee, 0x6c, 0x03, 0x52,
};

// (p - 1) / 2 = 2^254 - 10, little-endian.
constexpr std::array<unsigned char, 32> kHalfPMinus1 = [] {
  std::array<unsigned char, 32> e{};
  e.fill(0xff);
  e[0] = 0xf6;
  e[31] = 0x3f;
  return e;
}();

bool decodes_to_point(const KeyBytes& bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  bool x_sign = (s[31] & 0x80) != 0;
  Fe y = fe_from_bytes(s);
  // RFC 8032 5.1.3 step 1: y must be below p.
  std::array<std::uint64_t, 5> limbs = y.v;
  if (fe_canonical(y) != limbs) return false;
  Fe yy = fe_mul(y, y);
  Fe u = fe_sub_small(yy, 1);
  Fe v = fe_add_small(fe_mul(fe_from_bytes(kD.data()), yy), 1);
  auto u_canon = fe_canonical(u);
  bool x_is_zero = u_canon == std::array<std::uint64_t, 5>{};
  // Step 4: x = 0 with the sign bit set is refused.
  if (x_is_zero) return !x_sign;
  auto legendre = fe_canonical(fe_pow(fe_mul(u, v), kHalfPMinus1));
  return legendre == std::array<std::uint64_t, 5>{1, 0, 0, 0, 0};
}

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) platform::stop_thread("random source unavailable: libsodium could not be initialised");
}

unsigned char* raw(KeyBytes& b) { return reinterpret_cast<unsigned char*>(b.data()); }
const unsigned char* raw(const KeyBytes& b) { return reinterpret_cast<const unsigned char*>(b.data()); }

// ---------------------------------------------------------------------------
// EVENT escaping

void append_markup_escaped(std::string& out, char c) {
  switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    default: out.push_back(c);
  }
}

}  // namespace

std::string IdentityError::display() const {
  switch (kind_) {
    case Kind::BadHex: return "invalid hex";
    case Kind::BadLength: return fmt::format("bad length: expected {} bytes, got {}", expected_, got_);
    case Kind::BadPublicKey: return "invalid ed25519 public key";
  }
  return {};
}

std::string IdentityError::debug() const {
  switch (kind_) {
    case Kind::BadHex: return "BadHex";
    case Kind::BadLength: return fmt::format("BadLength {{ expected: {}, got: {} }}", expected_, got_);
    case Kind::BadPublicKey: return "BadPublicKey";
  }
  return {};
}

SigningIdentity SigningIdentity::generate() {
  KeyBytes secret;
  // Not the crypto library's generator: it aborts the process when the
  // source fails, where only this thread has to stop.
  if (auto drawn = platform::fill_random(secret); !drawn) {
    platform::stop_thread(fmt::format("{}: {}", kRandomSourceFailed, drawn.error().message));
  }
  SigningIdentity id = from_secret(secret);
  sodium_memzero(raw(secret), secret.size());
  return id;
}

SigningIdentity SigningIdentity::from_secret(const KeyBytes& secret) {
  ensure_sodium();
  KeyBytes pub;
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> expanded;
  crypto_sign_seed_keypair(raw(pub), expanded.data(), raw(secret));
  sodium_memzero(expanded.data(), expanded.size());
  return SigningIdentity(secret, PublicKey(pub));
}

SigningIdentity::~SigningIdentity() { sodium_memzero(raw(secret_), secret_.size()); }

std::expected<PublicKey, IdentityError> parse_public_key(const KeyBytes& bytes) {
  if (!decodes_to_point(bytes)) return std::unexpected(IdentityError::bad_public_key());
  return PublicKey(bytes);
}

std::string hex_encode(std::span<const std::byte> bytes) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::byte b : bytes) {
    auto n = std::to_integer<unsigned>(b);
    out.push_back(kDigits[n >> 4]);
    out.push_back(kDigits[n & 0xf]);
  }
  return out;
}

std::string public_key_hex(const PublicKey& key) { return hex_encode(key.to_bytes()); }

std::string escape_attr(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) append_markup_escaped(out, c);
  return out;
}

// One pass does what replacing the markup characters and then the line
// breaks in turn would: each CR LF, lone CR and lone LF is one "<br>".
std::string escape_body(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "<br>";
    } else if (c == '\n') {
      out += "<br>";
    } else {
      append_markup_escaped(out, c);
    }
  }
  return out;
}

std::string format_event(std::string_view type, const EventAttrs& attrs, std::string_view body) {
  std::string out = "<EVENT type=\"";
  out += escape_attr(type);
  out += '"';
  for (const auto& [key, value] : attrs) {
    out += ' ';
    out += key;
    out += "=\"";
    out += escape_attr(value);
    out += '"';
  }
  out += '>';
  out += escape_body(body);
  out += "</EVENT>";
  return out;
}

}  // namespace orv::proto
