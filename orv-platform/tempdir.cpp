/*
 * Makes uniquely named folders with mkdtemp and deletes them recursively. An empty path marks an
 * object that owns nothing, which is how a moved-from one skips the deletion.
 */
#include "orv-platform/tempdir.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace orv::platform {

namespace fs = std::filesystem;

IoResult<TempDir> TempDir::create(std::string_view prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  return create_in(ec ? fs::path("/tmp") : base, prefix);
}

IoResult<TempDir> TempDir::create_in(const fs::path& parent, std::string_view prefix) {
  // mkdtemp overwrites the six X's in place, so templ holds the real name afterwards.
  std::string templ = (parent / fmt::format("{}XXXXXX", prefix)).string();
  if (::mkdtemp(templ.data()) == nullptr) {
    return std::unexpected(IoError::from_errno(errno, fmt::format("create temporary folder in {}", parent.string())));
  }
  return TempDir(fs::path(templ));
}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    // The folder held so far goes first; once path_ is overwritten nobody would delete it.
    remove();
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

void TempDir::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  path_.clear();
}

}  // namespace orv::platform
