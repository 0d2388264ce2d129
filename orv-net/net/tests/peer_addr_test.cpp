/*
 * Checks the text form of a peer address in both directions: valid JSON is parsed and written back
 * to the same bytes, and malformed JSON must fail with one exact message. Inputs are assembled
 * from raw string pieces around one shared id, so a case differs from its neighbours only in the
 * part under test. The hex parsing of the id is then checked without any JSON around it.
 */
#include <gtest/gtest.h>

#include "orv-net/net/peer_addr.hpp"

namespace orv::net {
namespace {

// Has to be a real curve point in lower case: the parser refuses other keys, and to_hex() is
// compared with it directly.
const std::string kHex = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";

TEST(PeerAddr, JsonFormRoundTrips) {
  const std::string text = R"({"id":")" + kHex +
                           R"(","addrs":[{"Ip":"127.0.0.1:4433"},{"Ip":"[::1]:9"},)"
                           R"({"Relay":"https://relay.example/"},{"Custom":{"id":7,"data":[1,2,255]}}]})";
  auto a = parse_peer_addr(text);
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->id.to_hex(), kHex);
  ASSERT_EQ(a->addrs.size(), 4u);
  EXPECT_EQ(std::get<IpAddr>(a->addrs[0]).to_string(), "127.0.0.1:4433");
  EXPECT_EQ(std::get<IpAddr>(a->addrs[1]).to_string(), "[::1]:9");
  EXPECT_EQ(std::get<RelayUrl>(a->addrs[2]).url, "https://relay.example/");
  EXPECT_EQ(std::get<CustomAddr>(a->addrs[3]), (CustomAddr{7, {1, 2, 255}}));
  // Compares text, not values, so the input above must have no spaces and keep id before addrs, as
  // the writer emits them.
  EXPECT_EQ(proto::json::to_compact(peer_addr_to_json(*a)), text);
}

TEST(PeerAddr, AnAddressSetHoldsEachAddressOnce) {
  auto a = parse_peer_addr(R"({"id":")" + kHex + R"(","addrs":[{"Ip":"1.2.3.4:5"},{"Ip":"1.2.3.4:5"}]})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->addrs.size(), 1u);
  auto empty = parse_peer_addr(R"({"id":")" + kHex + R"(","addrs":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->addrs.empty());
  // An empty set is still written as [], since the parser refuses an object without addrs.
  EXPECT_EQ(proto::json::to_compact(peer_addr_to_json(*empty)), R"({"id":")" + kHex + R"(","addrs":[]})");
}

TEST(PeerAddr, RefusesWhatIsNoPeerAddr) {
  const std::string id = R"("id":")" + kHex + R"(")";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"addrs":[]})", "missing field `id`"},
      {"{" + id + "}", "missing field `addrs`"},
      {R"({"id":"abc","addrs":[]})", R"(invalid value: string "abc", expected 64 hex digits of an ed25519 public key)"},
      {R"({"id":7,"addrs":[]})", "invalid type: integer `7`, expected 64 hex digits of an ed25519 public key"},
      // 64 hex digits, but no point of the curve: no key at all.
      {R"({"id":"02)" + std::string(62, '0') + R"(","addrs":[]})",
       R"(invalid value: string "02)" + std::string(62, '0') + R"(", expected 64 hex digits of an ed25519 public key)"},
      {"{" + id + R"(,"addrs":[{"Tcp":"1.2.3.4:5"}]})", "unknown variant `Tcp`, expected one of `Relay`, `Ip`, `Custom`"},
      {"{" + id + R"(,"addrs":[{"Ip":"localhost:5"}]})", "invalid socket address syntax"},
      {"{" + id + R"(,"addrs":[{"Ip":"1.2.3.4:70000"}]})", "invalid socket address syntax"},
      {"{" + id + R"(,"addrs":["Ip"]})", "invalid type: unit variant, expected newtype variant"},
      {"{" + id + R"(,"addrs":[{"Custom":{"id":1}}]})", "missing field `data`"},
      {"{" + id + R"(,"addrs":[{"Custom":{"id":1,"data":[256]}}]})", "invalid value: integer `256`, expected u8"},
  };
  for (const auto& c : cases) {
    auto a = parse_peer_addr(c.text);
    // Stops at the first input that parses, because error() may only be read from a failed result.
    ASSERT_FALSE(a) << c.text;
    EXPECT_EQ(a.error().display(), c.error) << c.text;
  }
}

TEST(PeerId, HexForms) {
  auto id = PeerId::from_hex(kHex);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->to_hex(), kHex);
  std::string upper = kHex;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(PeerId::from_hex(upper), id);
  // 63 digits are too few; the next line restores the length to 64 but ends in a non-hex digit.
  EXPECT_FALSE(PeerId::from_hex(kHex.substr(1)));
  EXPECT_FALSE(PeerId::from_hex(kHex.substr(1) + "g"));
}

}  // namespace
}  // namespace orv::net
