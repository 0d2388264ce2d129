/*
 * Lets tests write bytes and keys as hex text and make a send stream fail at a chosen write.
 * key_from_hex builds on from_hex, and the two fixed keys build on key_from_hex. FailingWriter
 * keeps what it accepted, so a test can compare the written bytes as well as the reported errors.
 */
#pragma once
// Byte helpers for the peer-network tests: hex in and out, and streams that
// fail on purpose.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include "orv-net/net/bytes.hpp"
#include "orv-net/net/send_half.hpp"
#include "orv-platform/io.hpp"
#include "orv-proto/identity.hpp"

namespace orv::net::testing {

// Takes lower-case digits and throws on others; "6a" becomes 6 * 16 + 10 = 106. A single digit
// left at the end is dropped without an error.
inline Bytes from_hex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::byte>(digit(hex[i]) * 16 + digit(hex[i + 1])));
  }
  return out;
}

inline std::string hex(ByteView b) { return proto::hex_encode(b); }

inline Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) put_bytes(out, p);
  return out;
}

// The text must be a valid key of exactly the KeyBytes size, since neither the copy nor the parse
// result is checked.
inline proto::PublicKey key_from_hex(std::string_view h) {
  proto::KeyBytes k;
  Bytes b = from_hex(h);
  std::copy(b.begin(), b.end(), k.begin());
  return *proto::parse_public_key(k);
}

// The public keys of RFC 8032's first two test vectors.
inline proto::PublicKey rfc8032_key1() {
  return key_from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}
inline proto::PublicKey rfc8032_key2() {
  return key_from_hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
}

// Accepts `budget` whole writes, then fails every further one.
class FailingWriter final : public SendHalf {
 public:
  explicit FailingWriter(int budget) : budget_(budget) {}
  platform::IoResult<void> write_all(ByteView data) override {
    // With a budget of 1 the first call passes and leaves 0, and the second fails. A refused write
    // stores nothing.
    if (budget_-- <= 0) return std::unexpected(platform::IoError::other("stream reset by peer"));
    put_bytes(bytes, data);
    return {};
  }
  platform::IoResult<void> finish() override {
    // Attempts are counted even when they fail, while finished is set on success alone.
    ++finish_calls;
    if (fail_finish) return std::unexpected(platform::IoError::other("already closed"));
    finished = true;
    return {};
  }
  Bytes bytes;
  bool fail_finish = false;
  bool finished = false;
  int finish_calls = 0;

 private:
  int budget_;
};

}  // namespace orv::net::testing
