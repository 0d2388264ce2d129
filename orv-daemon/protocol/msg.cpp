#include "orv-daemon/protocol/msg.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "orv-platform/thread.hpp"

namespace orv::daemon {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string b64_encode(std::span<const std::byte> bytes) {
  // Written in place: a stream's chunks are tens of kilobytes, and a
  // capacity check per character would cost more than the encoding.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  b64_encode_into(bytes, std::span(out.data(), out.size()));
  return out;
}

namespace {

// Every 12-bit value as its two base64 characters, in memory order.
struct Base64Pairs {
  std::uint16_t pairs[4096];
  Base64Pairs() {
    for (unsigned v = 0; v < 4096; ++v) {
      const char two[2] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
      std::memcpy(&pairs[v], two, 2);
    }
  }
};

#if defined(__x86_64__)
// Base64 of 24 bytes at a time with AVX2, where the processor has it: each
// 128-bit lane takes 12 bytes, spreads every 3 of them over 4 bytes, cuts
// out the 6-bit values with two multiplications, and turns the values into
// characters with one table look-up per byte (Muła and Lemire's method).
// Gives how many bytes it encoded, a multiple of 24; it reads 4 bytes past
// the last block, so it stops while at least 28 remain.
__attribute__((target("avx2"))) std::size_t base64_blocks_avx2(char* out, const unsigned char* p, std::size_t n) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // The offset from each 6-bit value's class to its character: A-Z, a-z,
  // 0-9 (ten classes of one digit each share the same offset), '+', '/'.
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                                           65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  std::size_t done = 0;
  for (; n - done >= 28; done += 24, out += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done + 12));
    const __m256i in = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), spread);
    const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)),
                                          _mm256_set1_epi32(0x04000040));
    const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)),
                                          _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(ac, bd);
    __m256i cls = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    cls = _mm256_sub_epi8(cls, _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
    const __m256i chars = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, cls));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
  }
  return done;
}
#endif

// Standard base64 with padding, written straight into `out`, which has room
// for 4 * ceil(n / 3) characters. Every chunk of program output and of a
// net stream passes here: with AVX2 24 bytes at a time; otherwise, and for
// the rest, six bytes become eight characters with one load, four table
// look-ups (two characters each) and one store.
void base64_into(char* out, std::span<const std::byte> in) {
  static const Base64Pairs table;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t n = in.size();
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && n >= 28) {
    const std::size_t done = base64_blocks_avx2(out, p, n);
    p += done;
    n -= done;
    out += done / 3 * 4;
  }
#endif
  // Eight bytes are loaded for every six used, so stop while eight remain.
  for (; std::endian::native == std::endian::little && n >= 8; n -= 6, p += 6, out += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    w = std::byteswap(w) >> 16;  // the six bytes, first one highest
    const std::uint64_t chars = std::uint64_t{table.pairs[(w >> 36) & 0xFFF]} |
                                std::uint64_t{table.pairs[(w >> 24) & 0xFFF]} << 16 |
                                std::uint64_t{table.pairs[(w >> 12) & 0xFFF]} << 32 |
                                std::uint64_t{table.pairs[w & 0xFFF]} << 48;
    std::memcpy(out, &chars, 8);
  }
  for (; n >= 3; n -= 3, p += 3, out += 4) {
    const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    std::memcpy(out, &table.pairs[v >> 12], 2);
    std::memcpy(out + 2, &table.pairs[v & 0xFFF], 2);
  }
  if (n == 0) return;
  const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (n == 2 ? std::uint32_t{p[1]} << 8 : 0);
  out[0] = kAlphabet[v >> 18];
  out[1] = kAlphabet[(v >> 12) & 63];
  out[2] = n == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  out[3] = '=';
}

}  // namespace

void b64_encode_into(std::span<const std::byte> bytes, std::span<char> out) { base64_into(out.data(), bytes); }

namespace {

// Decodes character by character and names the first fault.
std::expected<std::vector<std::byte>, std::string> b64_decode_checked(std::string_view text) {
  auto invalid_symbol = [](unsigned char c, std::size_t offset) {
    return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(c), offset));
  };
  // A text one byte over a multiple of four usually ends in a stray byte (a
  // line end, say): that byte is named first, wherever else the text is bad.
  if (text.size() % 4 == 1) {
    auto last = static_cast<unsigned char>(text.back());
    if (last != '=' && symbol_value(last) < 0) return invalid_symbol(last, text.size() - 1);
  }
  // Where the padding starts, if any: "=" may only close the final group.
  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  std::size_t pad = text.size() - data_len;

  std::vector<std::byte> out;
  out.reserve(text.size() / 4 * 3);
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    int v = symbol_value(c);
    if (v < 0) return invalid_symbol(c, i);
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::byte>((acc >> bits) & 0xff));
    }
  }
  std::size_t tail = data_len % 4;  // alphabet characters in the final group
  if (tail == 1) {
    // A lone character carries less than one byte. Padding right after it is
    // itself out of place.
    if (pad > 0) return invalid_symbol('=', data_len);
    return std::unexpected(fmt::format("Invalid input length: {}", data_len));
  }
  if (pad > 0) {
    // Padding must complete the final group of four exactly, after two or
    // three alphabet characters.
    if (tail == 0 || tail + pad > 4) return invalid_symbol('=', data_len);
    if (tail + pad < 4) return std::unexpected(std::string("Invalid padding"));
  } else if (tail != 0) {
    return std::unexpected(std::string("Invalid padding"));
  }
  if (tail != 0) {
    // The spare low bits of the last character must be zero.
    unsigned spare_mask = (1u << bits) - 1;
    if ((acc & spare_mask) != 0) {
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                         static_cast<unsigned>(static_cast<unsigned char>(text[data_len - 1])),
                                         data_len - 1));
    }
  }
  return out;
}

// Each character's value, or kNoSymbol.
constexpr unsigned char kNoSymbol = 0x80;
constexpr std::array<unsigned char, 256> kSymbolValues = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    int v = symbol_value(static_cast<unsigned char>(c));
    t[static_cast<std::size_t>(c)] = v < 0 ? kNoSymbol : static_cast<unsigned char>(v);
  }
  return t;
}();

// Whole groups of four at a time, for the canonical text of a stream's
// chunk; none when anything is out of the ordinary, which the careful
// decoder then names.
std::optional<std::vector<std::byte>> b64_decode_fast(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::vector<std::byte>{};
  auto value = [&](std::size_t i) { return kSymbolValues[static_cast<unsigned char>(text[i])]; };
  const std::size_t last = text.size() - 4;
  const std::size_t pad = text[last + 3] != '=' ? 0 : text[last + 2] != '=' ? 1 : 2;
  std::vector<std::byte> out(text.size() / 4 * 3 - pad);
  std::byte* o = out.data();
  unsigned bad = 0;
  for (std::size_t i = 0; i < last; i += 4) {
    unsigned a = value(i), b = value(i + 1), c = value(i + 2), d = value(i + 3);
    bad |= a | b | c | d;
    unsigned n = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<std::byte>(n >> 16);
    o[1] = static_cast<std::byte>(n >> 8);
    o[2] = static_cast<std::byte>(n);
    o += 3;
  }
  unsigned a = value(last), b = value(last + 1);
  unsigned c = pad < 2 ? value(last + 2) : 0, d = pad < 1 ? value(last + 3) : 0;
  bad |= a | b | c | d;
  unsigned n = (a << 18) | (b << 12) | (c << 6) | d;
  // The spare low bits of the last character must be zero.
  if ((bad & kNoSymbol) != 0 || (pad == 2 && (n & 0xffff) != 0) || (pad == 1 && (n & 0xff) != 0)) {
    return std::nullopt;
  }
  o[0] = static_cast<std::byte>(n >> 16);
  if (pad < 2) o[1] = static_cast<std::byte>(n >> 8);
  if (pad < 1) o[2] = static_cast<std::byte>(n);
  return out;
}

}  // namespace

std::expected<std::vector<std::byte>, std::string> b64_decode(std::string_view text) {
  if (auto fast = b64_decode_fast(text)) return std::move(*fast);
  return b64_decode_checked(text);
}

}  // namespace orv::daemon

namespace orv::daemon {

std::int32_t exit_code_from_status(std::uint32_t status) { return std::bit_cast<std::int32_t>(status); }

void stop_unencodable(std::string_view record, const std::exception& error) {
  platform::stop_thread(fmt::format("{} serializes: {}", record, error.what()));
}

Envelope size_envelope(std::uint64_t session_id, std::uint16_t rows, std::uint16_t cols) {
  return to_envelope(SizeEvent{session_id, rows, cols});
}

Envelope output_envelope(std::uint64_t session_id, std::uint64_t seq, std::span<const std::byte> data) {
  return to_envelope(OutputEvent{session_id, seq, b64_encode(data)});
}

Envelope applied_envelope(std::uint64_t session_id, std::uint64_t op_id, bool applied_now) {
  return to_envelope(AppliedEvent{session_id, op_id, applied_now});
}

Envelope viewer_evicted_envelope(std::uint64_t session_id) { return to_envelope(ViewerEvictedEvent{session_id}); }

Envelope displaced_envelope(std::uint64_t session_id, std::string_view by) {
  return to_envelope(DisplacedEvent{session_id, std::string(by)});
}

Envelope net_dialed_envelope(std::uint64_t conn_id, std::string_view remote_id_hex, std::optional<std::uint64_t> op_id,
                             bool applied_now, Value remote_addr) {
  return to_envelope(NetDialed{conn_id, std::string(remote_id_hex), op_id, applied_now, std::move(remote_addr)});
}

Envelope subscribed_envelope(std::uint64_t session_id, SubscribeOutcome outcome) {
  return to_envelope(SubscribedReply{session_id, std::move(outcome)});
}

Envelope net_stream_eof_envelope(std::uint64_t stream_id, std::uint64_t next_seq) {
  return to_envelope(NetStreamEof{stream_id, next_seq});
}

Envelope net_stream_data_envelope(std::uint64_t stream_id, std::uint64_t seq, std::span<const std::byte> data) {
  return to_envelope(NetStreamData{stream_id, seq, b64_encode(data)});
}

Envelope endpoint_injected_envelope(std::string_view endpoint, bool delivered) {
  return to_envelope(EndpointInjected{std::string(endpoint), delivered});
}

Envelope net_presence_event_envelope(const NetPresenceEvent& event) { return to_envelope(event); }

}  // namespace orv::daemon

namespace orv::proto::json {

namespace {

using daemon::SubscribeOutcome;

constexpr std::string_view kSessionId = "session_id";
constexpr std::string_view kRole = "role";
constexpr std::string_view kBy = "by";

// The role names a variant by its text or by its position.
Decoded<SubscribeOutcome::Kind> read_role(const Value& v) {
  const auto& roles = daemon::SUBSCRIBE_ROLES;
  if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < roles.size(); ++i)
      if (roles[i] == text) return static_cast<SubscribeOutcome::Kind>(i);
    return std::unexpected(unknown_variant(text, variant_list(roles)));
  }
  bool non_negative = v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
  if (non_negative) {
    auto index = v.get<std::uint64_t>();
    if (index >= roles.size()) {
      return std::unexpected(invalid_value(describe(v), fmt::format("variant index 0 <= i < {}", roles.size())));
    }
    return static_cast<SubscribeOutcome::Kind>(index);
  }
  return std::unexpected(invalid_type(v, "variant identifier"));
}

}  // namespace

// The session id is read as soon as it is met; every other entry waits until
// the whole object has been seen, and the outcome is then read from those.
Decoded<daemon::SubscribedReply> Codec<daemon::SubscribedReply>::read(const Value& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, expecting()));
  std::optional<std::uint64_t> session_id;
  const Value* role = nullptr;
  const Value* by = nullptr;
  bool by_repeated = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    if (key == kSessionId) {
      if (session_id) return std::unexpected(duplicate_field(kSessionId));
      auto id = Codec<std::uint64_t>::read(it.value());
      if (!id) return std::unexpected(std::move(id.error()));
      session_id = *id;
    } else if (key == kRole) {
      if (role != nullptr) return std::unexpected(duplicate_field(kRole));
      role = &it.value();
    } else if (key == kBy) {
      by_repeated = by != nullptr;
      by = &it.value();
    }
  }
  if (!session_id) return std::unexpected(missing_field(kSessionId));
  if (role == nullptr) return std::unexpected(missing_field(kRole));
  auto kind = read_role(*role);
  if (!kind) return std::unexpected(std::move(kind.error()));
  daemon::SubscribedReply out{*session_id, SubscribeOutcome{*kind, {}}};
  if (*kind == SubscribeOutcome::Kind::BusyControlled) {
    if (by == nullptr) return std::unexpected(missing_field(kBy));
    if (by_repeated) return std::unexpected(duplicate_field(kBy));
    auto text = Codec<std::string>::read(*by);
    if (!text) return std::unexpected(std::move(text.error()));
    out.outcome.by = std::move(*text);
  }
  return out;
}

Value Codec<daemon::SubscribedReply>::write(const daemon::SubscribedReply& r) {
  Value obj = Value::object();
  obj.emplace(kSessionId, r.session_id);
  obj.emplace(kRole, daemon::SUBSCRIBE_ROLES[static_cast<std::size_t>(r.outcome.kind)]);
  if (r.outcome.kind == SubscribeOutcome::Kind::BusyControlled) obj.emplace(kBy, r.outcome.by);
  return obj;
}

}  // namespace orv::proto::json
