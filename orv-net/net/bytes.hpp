#pragma once
// The byte layouts every peer-network format shares: big-endian integers,
// 4-byte length prefixes, and a cursor that reads a received body front to
// back without ever reading past its end.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv::net {

using Bytes = std::vector<std::byte>;
using ByteView = std::span<const std::byte>;

ByteView text_bytes(std::string_view text);
std::string bytes_text(ByteView bytes);

void put_u8(Bytes& out, std::uint8_t v);
void put_u32_be(Bytes& out, std::uint32_t v);
void put_u64_be(Bytes& out, std::uint64_t v);
void put_bytes(Bytes& out, ByteView bytes);
// The length as 4 bytes big-endian (its low 32 bits; nothing is checked),
// then the bytes.
void put_length_prefixed(Bytes& out, ByteView bytes);

std::array<std::byte, 4> u32_be(std::uint32_t v);
std::array<std::byte, 8> u64_be(std::uint64_t v);
std::uint32_t read_u32_be(std::span<const std::byte, 4> b);
std::uint64_t read_u64_be(std::span<const std::byte, 8> b);

// Reads one body from its start; every take either returns what it asked for
// and moves on, or returns nothing and leaves the position where it was.
class ByteCursor {
 public:
  explicit ByteCursor(ByteView body) : body_(body) {}

  // Fails when `n` bytes are not all there, also when position + n would
  // overflow.
  std::optional<ByteView> take(std::size_t n);
  std::optional<std::uint8_t> take_u8();
  std::optional<std::uint32_t> take_u32();
  std::optional<std::uint64_t> take_u64();
  template <std::size_t N>
  std::optional<std::array<std::byte, N>> take_array() {
    auto b = take(N);
    if (!b) return std::nullopt;
    std::array<std::byte, N> out;
    std::copy(b->begin(), b->end(), out.begin());
    return out;
  }

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return body_.size() - pos_; }

 private:
  ByteView body_;
  std::size_t pos_ = 0;
};

// Well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool is_valid_utf8(ByteView bytes);

}  // namespace orv::net
