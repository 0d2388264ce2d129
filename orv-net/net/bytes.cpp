/*
 * Converts between text, integers and raw bytes, and takes received bodies apart. Writers append
 * to the end of the caller's buffer; the multi-byte integers are first laid out as a big-endian
 * array and then go through put_bytes. On the reading side the typed takes all rely on take for
 * the bounds check and decode only what it hands back. The UTF-8 check stands apart and keeps no
 * state.
 */
#include "orv-net/net/bytes.hpp"

#include <algorithm>
#include <limits>

namespace orv::net {

// The view borrows the text's memory, so the text must outlive it; bytes_text copies instead.
ByteView text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

std::string bytes_text(ByteView bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void put_u8(Bytes& out, std::uint8_t v) { out.push_back(static_cast<std::byte>(v)); }

void put_u32_be(Bytes& out, std::uint32_t v) { put_bytes(out, u32_be(v)); }

void put_u64_be(Bytes& out, std::uint64_t v) { put_bytes(out, u64_be(v)); }

// The bytes must not be a view into `out` itself, because inserting may move the storage they
// point to.
void put_bytes(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void put_length_prefixed(Bytes& out, ByteView bytes) {
  put_u32_be(out, static_cast<std::uint32_t>(bytes.size()));
  put_bytes(out, bytes);
}

std::array<std::byte, 4> u32_be(std::uint32_t v) {
  return {std::byte(v >> 24), std::byte(v >> 16), std::byte(v >> 8), std::byte(v)};
}

std::array<std::byte, 8> u64_be(std::uint64_t v) {
  std::array<std::byte, 8> out;
  // The shift runs from 56 for the first byte down to 0 for the last, so the highest byte comes
  // first.
  for (std::size_t i = 0; i < 8; ++i) out[i] = std::byte(v >> (56 - 8 * i));
  return out;
}

std::uint32_t read_u32_be(std::span<const std::byte, 4> b) {
  std::uint32_t v = 0;
  // Each round moves the earlier bytes up by eight bits: 00 00 01 02 gives 1, then 256 + 2 = 258.
  for (std::byte x : b) v = (v << 8) | std::to_integer<std::uint32_t>(x);
  return v;
}

std::uint64_t read_u64_be(std::span<const std::byte, 8> b) {
  std::uint64_t v = 0;
  for (std::byte x : b) v = (v << 8) | std::to_integer<std::uint64_t>(x);
  return v;
}

std::optional<ByteView> ByteCursor::take(std::size_t n) {
  // Tested by subtraction, since pos_ + n could wrap to a small number and pass the check against
  // the size.
  if (n > std::numeric_limits<std::size_t>::max() - pos_) return std::nullopt;
  std::size_t end = pos_ + n;
  if (end > body_.size()) return std::nullopt;
  ByteView out = body_.subspan(pos_, n);
  pos_ = end;
  return out;
}

std::optional<std::uint8_t> ByteCursor::take_u8() {
  auto b = take(1);
  if (!b) return std::nullopt;
  return std::to_integer<std::uint8_t>((*b)[0]);
}

std::optional<std::uint32_t> ByteCursor::take_u32() {
  auto b = take(4);
  if (!b) return std::nullopt;
  return read_u32_be(b->first<4>());
}

std::optional<std::uint64_t> ByteCursor::take_u64() {
  auto b = take(8);
  if (!b) return std::nullopt;
  return read_u64_be(b->first<8>());
}

bool is_valid_utf8(ByteView bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return std::to_integer<unsigned>(bytes[k]); };
  auto continuation = [&](std::size_t k) { return k < n && (at(k) & 0xC0) == 0x80; };
  while (i < n) {
    unsigned c = at(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned low = 0x80, high = 0xBF;  // allowed range of the second byte
    // C0 and C1 could only start overlong forms, and 80 to BF cannot start a character, so they
    // fall through to the refusal.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) low = 0xA0;   // overlong
      if (c == 0xED) high = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) low = 0x90;   // overlong
      if (c == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // The second byte has its own range: ED A0 fails because A0 is above 9F. The end is tested
    // first, so a sequence cut short is refused, not read past.
    if (i + 1 >= n || at(i + 1) < low || at(i + 1) > high) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (!continuation(i + k)) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace orv::net
