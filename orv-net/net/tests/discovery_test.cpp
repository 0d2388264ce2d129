#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "orv-net/net/discovery.hpp"
#include "orv-platform/local_socket.hpp"
#include "orv-proto/identity.hpp"
#include "test_support.hpp"

namespace orv::net {
namespace {

using testing::TempDir;

// The address of the peer whose secret is `n` repeated (an entry names a
// real key: one that is none does not read as a peer address).
PeerAddr addr(unsigned char n, std::string ip) {
  proto::KeyBytes secret;
  secret.fill(static_cast<std::byte>(n));
  return PeerAddr{PeerId::from_bytes(proto::SigningIdentity::from_secret(secret).public_key().to_bytes()),
                  {*platform::SocketAddr::parse(ip)}};
}

TEST(FolderDiscovery, PublishResolveWithdraw) {
  TempDir dir;
  auto d = FolderDiscovery::open(dir.path() / "sub");
  ASSERT_TRUE(d) << d.error().message;
  PeerAddr a = addr(1, "127.0.0.1:4000");
  ASSERT_TRUE((*d)->publish(a));
  auto found = (*d)->resolve(a.id);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, a);

  // A newer address replaces the older; withdrawing the older one then
  // leaves the newer in place.
  PeerAddr moved = addr(1, "127.0.0.1:4001");
  ASSERT_TRUE((*d)->publish(moved));
  (*d)->withdraw(a);
  EXPECT_EQ((*d)->resolve(a.id), moved);
  (*d)->withdraw(moved);
  auto gone = (*d)->resolve(a.id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, platform::IoErrorKind::NotFound);
  EXPECT_EQ(gone.error().message, "no address published for peer " + a.id.to_hex());
}

TEST(FolderDiscovery, RefusesEntriesThatAreNotTheirPeers) {
  TempDir dir;
  auto d = FolderDiscovery::open(dir.path());
  ASSERT_TRUE(d);
  PeerAddr a = addr(1, "127.0.0.1:4000");
  PeerAddr b = addr(2, "127.0.0.1:4001");
  const struct {
    std::string content;
    std::string error_end;
  } cases[] = {
      {"not json", "at line 1 column 2"},
      {proto::json::to_compact(peer_addr_to_json(b)), "holds the address of another peer"},
  };
  for (const auto& c : cases) {
    std::ofstream(dir.path() / (a.id.to_hex() + ".json")) << c.content;
    auto r = (*d)->resolve(a.id);
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error().kind, platform::IoErrorKind::InvalidData);
    EXPECT_TRUE(r.error().message.ends_with(c.error_end)) << r.error().message;
  }
}

TEST(DiscoveryDir, EnvironmentOverridesThePrivateFolder) {
  const char* old = std::getenv(kDiscoveryDirEnv);
  std::string saved = old ? old : "";
  ::unsetenv(kDiscoveryDirEnv);
  auto dflt = discovery_dir();
  ASSERT_TRUE(dflt);
  EXPECT_EQ(*dflt, *platform::private_runtime_dir() / "discovery");
  ::setenv(kDiscoveryDirEnv, "/some/where", 1);
  EXPECT_EQ(discovery_dir(), std::filesystem::path("/some/where"));
  if (old) {
    ::setenv(kDiscoveryDirEnv, saved.c_str(), 1);
  } else {
    ::unsetenv(kDiscoveryDirEnv);
  }
}

}  // namespace
}  // namespace orv::net
