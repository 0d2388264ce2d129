/*
 * Pins the chain that turns a name and a step into a key, the key into an Ed25519 secret, and the
 * secret into a public id. The key and the secret are compared with fixed hex values, so a changed
 * label or step encoding fails here even when equal inputs still give equal keys. Both values
 * belong to the same name and step, so the second continues from the first.
 */
#include "orv-net/net/pairing/rendezvous.hpp"

#include <gtest/gtest.h>

#include "orv-net/net/labels.hpp"
#include "orv-net/net/tests/test_bytes.hpp"

namespace orv::net::pairing {
namespace {

using testing::from_hex;
using testing::hex;

TEST(RendezvousTest, LabelsHaveTheirFixedLengths) {
  EXPECT_EQ(labels::kRendezvousKey.size(), 30u);
  EXPECT_EQ(labels::kRendezvousSecret.size(), 33u);
}

TEST(RendezvousTest, KeyIsSha256OverLabelNameAndStep) {
  EXPECT_EQ(hex(rendezvous_key("home", 56'789)), "8b214d849216907cf6a33ea2079630548d0342e566e5e9424f893e855940edff");
}

TEST(RendezvousTest, SameNameAndStepGiveTheSameKeyAndCaseMatters) {
  EXPECT_EQ(rendezvous_key("home", 7), rendezvous_key("home", 7));
  EXPECT_NE(rendezvous_key("home", 7), rendezvous_key("Home", 7));
  EXPECT_NE(rendezvous_key("home", 7), rendezvous_key("home", 8));
  EXPECT_NE(rendezvous_key("", 0), rendezvous_key("home", 0));
}

TEST(RendezvousTest, WindowIsTheStepBeforeTheStepAndTheStepAfter) {
  auto w = rendezvous_window_keys("home", 100);
  EXPECT_EQ(w[0], rendezvous_key("home", 99));
  EXPECT_EQ(w[1], rendezvous_key("home", 100));
  EXPECT_EQ(w[2], rendezvous_key("home", 101));

  auto at_zero = rendezvous_window_keys("home", 0);
  // Step 0 has no step before it: the window repeats its key rather than wrapping round to the
  // largest step.
  EXPECT_EQ(at_zero[0], at_zero[1]);
  EXPECT_EQ(at_zero[1], rendezvous_key("home", 0));
  EXPECT_EQ(at_zero[2], rendezvous_key("home", 1));
}

TEST(RendezvousTest, SecretIsSha256OfLabelAndKeyUsedAsAnEd25519Secret) {
  RendezvousKey key = rendezvous_key("home", 56'789);
  proto::KeyBytes expected_secret;
  Bytes s = from_hex("9bb12ccac0165fa4705b50965b363f13472a0c6da30e09c5258d3afcbb334e37");
  std::copy(s.begin(), s.end(), expected_secret.begin());
  EXPECT_EQ(rendezvous_secret(key).secret_bytes(), expected_secret);
  EXPECT_EQ(rendezvous_id(key), proto::SigningIdentity::from_secret(expected_secret).public_key().to_bytes());
  EXPECT_TRUE(proto::parse_public_key(rendezvous_id(key)));
  // One step further on, the id changes along with the key.
  EXPECT_NE(rendezvous_id(key), rendezvous_id(rendezvous_key("home", 56'790)));
}

}  // namespace
}  // namespace orv::net::pairing
