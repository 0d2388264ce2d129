/*
 * Checks that temporary folders are distinct, open to their owner alone, and gone with their
 * content once the owning TempDir leaves scope.
 */
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "orv-platform/tempdir.hpp"

namespace orv::platform {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, PrivateUniqueAndRemovedWithContent) {
  fs::path kept;
  {
    auto a = TempDir::create("orv-tempdir-test-");
    auto b = TempDir::create("orv-tempdir-test-");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->path(), b->path());
    struct stat st {};
    ASSERT_EQ(::stat(a->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::create_directories(a->path() / "x" / "y");
    std::ofstream(a->path() / "x" / "y" / "f") << "data";
    kept = a->path();
    // The folder now belongs to `moved`; the emptied path in `a` shows that it no longer names a
    // folder to remove.
    TempDir moved = std::move(*a);
    EXPECT_TRUE(a->path().empty());
    EXPECT_TRUE(fs::exists(kept));
  }
  EXPECT_FALSE(fs::exists(kept));

  auto parent = TempDir::create("orv-tempdir-test-").value();
  auto inner = TempDir::create_in(parent.path(), "inner-");
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->path().parent_path(), parent.path());
  // A missing parent is an error and is not created on the way.
  EXPECT_FALSE(TempDir::create_in(parent.path() / "missing", "x-"));
}

}  // namespace
}  // namespace orv::platform
