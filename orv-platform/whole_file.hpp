#pragma once
// Small files read and written whole: pid files, tokens, markers.

#include <filesystem>
#include <string>
#include <string_view>

#include "orv-platform/io.hpp"

namespace orv::platform {

enum class FileAccess {
  Default,     // 0666 less the umask
  OwnerOnly,   // 0600, also when the file was there before with wider rights
};

// Creates or truncates `path` and writes `text`; not atomic. A symbolic link
// in the last component is refused rather than followed.
IoResult<void> write_whole_file(const std::filesystem::path& path, std::string_view text,
                                FileAccess access = FileAccess::Default);

IoResult<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace orv::platform
