#include "orv-daemon/msg.hpp"

#include <fmt/format.h>

namespace orv::daemon {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string b64_encode(std::span<const std::byte> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    auto n = (std::to_integer<unsigned>(bytes[i]) << 16) | (std::to_integer<unsigned>(bytes[i + 1]) << 8) |
             std::to_integer<unsigned>(bytes[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    auto n = std::to_integer<unsigned>(bytes[i]) << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    auto n = (std::to_integer<unsigned>(bytes[i]) << 16) | (std::to_integer<unsigned>(bytes[i + 1]) << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::expected<std::vector<std::byte>, std::string> b64_decode(std::string_view text) {
  auto invalid_symbol = [](unsigned char c, std::size_t offset) {
    return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(c), offset));
  };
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

}  // namespace orv::daemon
