/*
 * Checks the folder-backed discovery against real temporary directories: publishing, resolving and
 * withdrawing entries, refusing bad entries and folders that are not private, and the environment
 * variable that picks the folder. Several tests plant an entry file themselves, so they depend on
 * its name being the peer's id in hex followed by ".json".
 */
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orv-net/net/discovery.hpp"
#include "orv-platform/file_ops.hpp"
#include "orv-platform/local_socket.hpp"
#include "orv-platform/testing/other_user.hpp"
#include "orv-proto/identity.hpp"
#include "test_support.hpp"

namespace orv::net {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The address of the peer whose secret is `n` repeated (an entry names a
// real key: one that is none does not read as a peer address).
PeerAddr addr(unsigned char n, std::string ip) {
  proto::KeyBytes secret;
  // The same `n` gives the same id on each run, so addr(1, ...) with two ports is one peer that
  // moved.
  secret.fill(static_cast<std::byte>(n));
  return PeerAddr{PeerId::from_bytes(proto::SigningIdentity::from_secret(secret).public_key().to_bytes()),
                  {*platform::SocketAddr::parse(ip)}};
}

TEST(FolderDiscovery, PublishResolveWithdraw) {
  TempDir dir;
  // "sub" does not exist yet, so open() has to create it.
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
  // The dial error for an unknown id carries this same text, as the endpoint tests check.
  EXPECT_EQ(gone.error().message, "no address published for peer " + a.id.to_hex());
}

TEST(FolderDiscovery, RefusesEntriesThatAreNotTheirPeers) {
  TempDir dir;
  auto d = FolderDiscovery::open(dir.path());
  ASSERT_TRUE(d);
  PeerAddr a = addr(1, "127.0.0.1:4000");
  PeerAddr b = addr(2, "127.0.0.1:4001");
  // Both contents go under the file name of `a`. The second is a well-formed entry, but for `b`,
  // so it is refused only if the id inside is compared with the one asked for.
  const struct {
    std::string content;
    std::string error_end;
  } cases[] = {
      {"not json", "at line 1 column 2"},
      {proto::json::to_compact(peer_addr_to_json(b)), "holds the address of another peer"},
  };
  for (const auto& c : cases) {
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // resolve() reads the file, and opening it truncates what the previous case left.
    std::ofstream(dir.path() / (a.id.to_hex() + ".json")) << c.content;
    auto r = (*d)->resolve(a.id);
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error().kind, platform::IoErrorKind::InvalidData);
    EXPECT_TRUE(r.error().message.ends_with(c.error_end)) << r.error().message;
  }
}

// The folder says where a dial goes: like the socket folder, it must be
// this user's own, closed to others and no link.
TEST(FolderDiscovery, AFolderThatIsNotPrivateIsRefusedAsTheSocketFolderIs) {
  // `make` builds the folder at `at` and may put helpers beside it in `root`. It is a plain
  // function pointer, so the lambdas can capture nothing.
  struct Case {
    std::string_view what;
    void (*make)(const fs::path& at, const fs::path& root);
    bool needs_root;
  };
  const Case cases[] = {
      {"open to others", [](const fs::path& at, const fs::path&) { fs::create_directory(at); fs::permissions(at, fs::perms(0755)); }, false},
      {"writable by all", [](const fs::path& at, const fs::path&) { fs::create_directory(at); fs::permissions(at, fs::perms(0777)); }, false},
      {"a link to a private folder",
       [](const fs::path& at, const fs::path& root) {
         // The link's target is itself private, so the link is the one thing left to refuse.
         fs::create_directory(root / "real");
         fs::permissions(root / "real", fs::perms(0700));
         fs::create_directory_symlink(root / "real", at);
       },
       false},
      {"another user's",
       [](const fs::path& at, const fs::path&) {
         fs::create_directory(at);
         fs::permissions(at, fs::perms(0700));
         // A failed assertion leaves this lambda, not the test; open() is still tried afterwards.
         ASSERT_EQ(::chown(at.c_str(), platform::testing::kOtherUser, platform::testing::kOtherUser), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !platform::testing::can_be_other_user()) continue;
    TempDir root;
    const fs::path dir = root.path() / "disco";
    c.make(dir, root.path());
    // With a trailing slash the system follows a link even when asked about the link itself, so
    // the second spelling would pass a check that does not strip the slash.
    for (const fs::path& given : {dir, fs::path(dir.string() + "/")}) {
      auto d = FolderDiscovery::open(given);
      ASSERT_FALSE(d) << given;
      EXPECT_EQ(d.error().kind, platform::IoErrorKind::PermissionDenied);
      EXPECT_TRUE(d.error().message.ends_with("is not a private folder of this user")) << d.error().message;
    }
  }
}

TEST(FolderDiscovery, TheFolderAndItsEntriesAreMadePrivateWhateverTheUmask) {
  // Umask 000 masks nothing and 022 only the write bits of others, so folders made with the
  // default mode would be 0777 or 0755. The 0700 and 0600 below have to be asked for.
  for (mode_t mask : {mode_t{000}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    TempDir root;
    const fs::path dir = root.path() / "made" / "disco";
    PeerAddr a = addr(1, "127.0.0.1:4000");
    {
      platform::testing::ScopedUmask umask(mask);
      auto d = FolderDiscovery::open(dir);
      ASSERT_TRUE(d) << d.error().message;
      ASSERT_TRUE((*d)->publish(a));
    }
    // The parent that open() made on the way is private too, not just the last folder.
    EXPECT_EQ(platform::testing::mode_of((root.path() / "made").c_str()), 0700);
    EXPECT_EQ(platform::testing::mode_of(dir.c_str()), 0700);
    EXPECT_EQ(platform::testing::mode_of((dir / (a.id.to_hex() + ".json")).c_str()), 0600);
  }
}

// A FIFO as a peer's entry: a look-up is refused at once instead of waiting
// for someone to open the FIFO's other end.
TEST(FolderDiscovery, AnEntryThatIsNotARegularFileIsRefusedWithoutWaiting) {
  TempDir dir;
  auto d = FolderDiscovery::open(dir.path());
  ASSERT_TRUE(d);
  PeerAddr a = addr(1, "127.0.0.1:4000");
  const fs::path entry = dir.path() / (a.id.to_hex() + ".json");
  ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
  // Both calls run on another thread, so one that blocks shows as a timeout; withdraw() is held to
  // the same rule as resolve().
  auto looked_up = std::async(std::launch::async, [&] {
    auto r = (*d)->resolve(a.id);
    (*d)->withdraw(a);
    return r;
  });
  // A future from std::async waits for its task when destroyed, so failing while the task is still
  // blocked would hang the test.
  if (looked_up.wait_for(10s) != std::future_status::ready) {
    // Let each waiting open go, so that the test ends.
    for (int i = 0; i < 1000 && looked_up.wait_for(10ms) != std::future_status::ready; ++i) {
      // Opening for writing without blocking succeeds once a reader is there, and that lets the
      // reader's open return; with no reader it fails at once and the loop tries again.
      int fd = ::open(entry.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    FAIL() << "the look-up waited on a FIFO";
  }
  auto r = looked_up.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, platform::IoErrorKind::InvalidData);
  EXPECT_TRUE(r.error().message.ends_with(platform::kNotRegularFile)) << r.error().message;
  // The withdraw() left the FIFO where it was.
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(entry)));
}

TEST(DiscoveryDir, EnvironmentOverridesThePrivateFolder) {
  const char* old = std::getenv(kDiscoveryDirEnv);
  // Copied before the variable is changed, since that can invalidate the pointer from getenv.
  std::string saved = old ? old : "";
  ::unsetenv(kDiscoveryDirEnv);
  auto dflt = discovery_dir();
  ASSERT_TRUE(dflt);
  EXPECT_EQ(*dflt, *platform::private_runtime_dir() / "discovery");
  ::setenv(kDiscoveryDirEnv, "/some/where", 1);
  EXPECT_EQ(discovery_dir(), std::filesystem::path("/some/where"));
  // A variable that was unset is unset again, not left empty.
  if (old) {
    ::setenv(kDiscoveryDirEnv, saved.c_str(), 1);
  } else {
    ::unsetenv(kDiscoveryDirEnv);
  }
}

}  // namespace
}  // namespace orv::net
