/*
 * Checks the base64 codec and the list of request kinds against exact values. The helper turns a
 * decode into one string, either the bytes or the error text, so good and bad inputs share the
 * same tables. Short texts pin the padding rules and the order in which faults are named; long
 * ones then show that length changes neither. The last test ties kinds to fixed positions, so
 * reordering the list can fail it.
 */
#include "orv-daemon/protocol/msg.hpp"

#include <gtest/gtest.h>

namespace orv::daemon {
namespace {

// Builds the result from pointer and size, so zero bytes survive; the round-trip data below holds
// one, where n is 145 and 145 * 37 + 11 is 21 * 256.
std::string decoded(std::string_view text) {
  auto r = b64_decode(text);
  if (!r) return "error: " + r.error();
  return std::string(reinterpret_cast<const char*>(r->data()), r->size());
}

TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(b64_encode(std::string_view("")), "");
  EXPECT_EQ(b64_encode(std::string_view("f")), "Zg==");
  EXPECT_EQ(b64_encode(std::string_view("fo")), "Zm8=");
  EXPECT_EQ(b64_encode(std::string_view("foo")), "Zm9v");
  EXPECT_EQ(b64_encode(std::string_view("foob")), "Zm9vYg==");
  // The bits of fb ff split into 62, 63 and 60, which reaches the symbols + and / of the standard
  // alphabet.
  std::vector<std::byte> high{std::byte{0xfb}, std::byte{0xff}};
  EXPECT_EQ(b64_encode(high), "+/8=");
}

// Unused bits of the last symbol must be zero: g is 32, but h is 33 and leaves a stray 1, so Zh==
// is refused although it would also give f.
TEST(Base64, DecodesCanonicalTextOnly) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9vYmFy", "foobar"},
      {"Zg", "error: Invalid padding"},
      {"Zg=", "error: Invalid padding"},
      {"Zm8", "error: Invalid padding"},
      {"Zh==", "error: Invalid last symbol 104, offset 1."},
      {"Zm9=", "error: Invalid last symbol 57, offset 2."},
      {"Z", "error: Invalid input length: 1"},
      {"Zm9vY", "error: Invalid input length: 5"},
      {"Zm=v", "error: Invalid symbol 61, offset 2."},
      {"Zg==Zg==", "error: Invalid symbol 61, offset 2."},
      {"Zm9v\n", "error: Invalid symbol 10, offset 4."},
      {"Zm 9v", "error: Invalid symbol 32, offset 2."},
      {"Zm9-", "error: Invalid symbol 45, offset 3."},
      {"Zm9_", "error: Invalid symbol 95, offset 3."},
      {"====", "error: Invalid symbol 61, offset 0."},
      {"Z===", "error: Invalid symbol 61, offset 1."},
      // One over a multiple of four: a bad last byte is named before
      // anything earlier.
      {"\nAAA!", "error: Invalid symbol 33, offset 4."},
      {" Zm9v\n", "error: Invalid symbol 32, offset 0."},
      {"AAAA=", "error: Invalid symbol 61, offset 4."},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.in), c.out) << c.in;
}

// Long texts are decoded a group at a time; a fault anywhere in them is
// still named as the character-by-character reading names it.
TEST(Base64, LongTextsRoundTripAndNameTheirFirstFault) {
  std::string bytes;
  // Lengths 0 to 199 pass through each padding case many times.
  for (std::size_t n = 0; n < 200; ++n) {
    EXPECT_EQ(decoded(b64_encode(bytes)), bytes) << n;
    bytes.push_back(static_cast<char>(n * 37 + 11));
  }
  // 3000 bytes are 1000 groups of three, hence 4000 symbols, and an appended tail starts at offset
  // 4000.
  const std::string good = b64_encode(std::string(3000, '\xa5'));  // no padding
  const struct {
    // Owns its text, because the joined strings are temporaries that end with this declaration.
    std::string in;
    std::string_view out;
  } cases[] = {
      {good.substr(0, 1000) + "=" + good.substr(1001), "error: Invalid symbol 61, offset 1000."},
      {good.substr(0, 2000) + "\n" + good.substr(2001), "error: Invalid symbol 10, offset 2000."},
      {good + "Zh==", "error: Invalid last symbol 104, offset 4001."},
      {good + "Zm9=", "error: Invalid last symbol 57, offset 4002."},
      {good + "Z===", "error: Invalid symbol 61, offset 4001."},
      {good + "====", "error: Invalid symbol 61, offset 4000."},
      {good + "Zm=v", "error: Invalid symbol 61, offset 4002."},
      {good + "Zg", "error: Invalid padding"},
      {good + "Z", "error: Invalid input length: 4001"},
      {"Zg==" + good, "error: Invalid symbol 61, offset 2."},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.in), c.out) << c.out;
  EXPECT_EQ(decoded(good + "Zg=="), std::string(3000, '\xa5') + "f");
  EXPECT_EQ(decoded(good + "Zm8="), std::string(3000, '\xa5') + "fo");
}

TEST(Kinds, MatchOrder) {
  EXPECT_EQ(REQUEST_KINDS.front(), "spawn");
  EXPECT_EQ(REQUEST_KINDS[13], "sessions");
  EXPECT_EQ(REQUEST_KINDS.back(), "brain-restart");
  EXPECT_TRUE(default_ack());
}

}  // namespace
}  // namespace orv::daemon
