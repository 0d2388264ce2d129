/*
 * Exercises load_or_create_endpoint_key on real files in a temporary folder. A missing key file is
 * made along with its parent folders and read back unchanged by a second call, while content that
 * is no key gives an error and stays on disk. Each case checks the returned value together with
 * what the disk holds afterwards.
 */
#include "orv-daemon/net/nodekey.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "orv-store/tests/test_support.hpp"

namespace orv::daemon {
namespace {

using store::testing::slurp;
using store::testing::spit;
using store::testing::TempDir;

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  // The mask keeps the setuid, setgid and sticky bits too, so a stray one fails the comparison
  // with 0600. The 0 of a failed stat matches neither expected mode.
  return st.st_mode & 07777;
}

TEST(EndpointKey, MadeOnceInAPrivateFileAndReused) {
  TempDir dir;
  const auto path = dir.path() / "home" / "identity" / std::string(kEndpointKeyFileName);
  auto first = load_or_create_endpoint_key(path);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(slurp(path), proto::hex_encode(*first));
  auto again = load_or_create_endpoint_key(path);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *first);
}

TEST(EndpointKey, AFileThatHoldsNoKeyIsAnErrorAndStays) {
  TempDir dir;
  const auto path = dir.path() / std::string(kEndpointKeyFileName);
  const std::string good(64, 'a');
  // Lengths around the required 64: substr(2) leaves 62 digits and the added "aa" makes 66. The
  // last text has 64 characters but ends in two that are not hex.
  for (const std::string& text : {std::string("not a key"), std::string(""), good.substr(2), good + "aa",
                                  std::string(62, 'a') + "zz"}) {
    spit(path, text);
    auto key = load_or_create_endpoint_key(path);
    ASSERT_FALSE(key) << text;
    EXPECT_EQ(key.error(), "endpoint key " + path.string() + ": not 64 hex digits of an ed25519 secret");
    EXPECT_EQ(slurp(path), text);
  }
  // Written by hand, with a line feed: accepted.
  spit(path, good + "\n");
  auto key = load_or_create_endpoint_key(path);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(proto::hex_encode(*key), good);

  // A folder where the file goes cannot be read as one.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  auto folder = load_or_create_endpoint_key(path);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("endpoint key " + path.string() + ": ")) << folder.error();
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

}  // namespace
}  // namespace orv::daemon
