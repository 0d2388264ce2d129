
/*
 * Writes and reads files in a temporary folder and checks their permissions, the refusal of
 * symlinks and the errors for missing paths.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orv-platform/tempdir.hpp"
#include "orv-platform/whole_file.hpp"

namespace orv::platform {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  // lstat() does not follow a symlink, so the mode is that of the entry itself.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(WholeFile, OwnerOnlyEvenUnderOpenUmaskAndOverAWiderFile) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir);
  fs::path p = dir->path() / "secret";
  // With no umask, the permission bits seen below are those the writer asked for.
  mode_t old = ::umask(0);
  ASSERT_TRUE(write_whole_file(p, "wide"));
  EXPECT_EQ(mode_of(p), 0666u);
  // The file exists with 0666, and a mode given to open() counts just for a new file, so passing
  // 0600 there would not narrow it.
  ASSERT_TRUE(write_whole_file(p, "s3cr3t", FileAccess::OwnerOnly));
  ::umask(old);
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(read_whole_file(p).value(), "s3cr3t");
}

TEST(WholeFile, RefusesSymlinkAndReportsMissingFolder) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir);
  fs::path target = dir->path() / "target";
  ASSERT_TRUE(write_whole_file(target, "keep"));
  fs::create_symlink(target, dir->path() / "link");
  EXPECT_FALSE(write_whole_file(dir->path() / "link", "x"));
  // The refusal must come before the target is touched.
  EXPECT_EQ(read_whole_file(target).value(), "keep");

  auto missing = write_whole_file(dir->path() / "nope" / "f", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
  EXPECT_FALSE(read_whole_file(dir->path() / "nope"));
}

}  // namespace
}  // namespace orv::platform
