#include "orv-platform/machine_guid.hpp"

#include <fstream>

namespace orv::platform {
namespace {

// Far above any identifier the callers accept; a larger file is not one.
constexpr std::streamsize kMaxRead = 4096;

}  // namespace

std::optional<std::string> read_machine_guid_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content(static_cast<std::size_t>(kMaxRead) + 1, '\0');
  in.read(content.data(), kMaxRead + 1);
  if (in.bad()) return std::nullopt;
  auto got = in.gcount();
  if (got > kMaxRead) return std::nullopt;
  content.resize(static_cast<std::size_t>(got));
  return content;
}

}  // namespace orv::platform
