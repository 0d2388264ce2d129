#pragma once
// Temporary folders with unique names, removed with their content when the
// owner lets go of them.

#include <filesystem>
#include <string_view>

#include "orv-platform/io.hpp"

namespace orv::platform {

class TempDir {
 public:
  // Creates "<system temp folder>/<prefix>XXXXXX", readable by us alone.
  static IoResult<TempDir> create(std::string_view prefix = "orv-");
  // The same inside `parent`.
  static IoResult<TempDir> create_in(const std::filesystem::path& parent, std::string_view prefix);

  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // A folder that cannot be removed is left behind without notice.
  ~TempDir() { remove(); }

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  void remove() noexcept;
  std::filesystem::path path_;
};

}  // namespace orv::platform
