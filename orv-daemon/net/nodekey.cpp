/*
 * Loads the endpoint secret from its hex file, or generates and stores one when nothing is at the
 * path. Both routes end in read_key, so a returned secret has been parsed from what the disk
 * holds. Failures come back as text naming the path. The file's hex text and the newly generated
 * bytes are overwritten once used.
 */
#include "orv-daemon/net/nodekey.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include "orv-platform/file_ops.hpp"
#include "orv-store/atomic.hpp"
#include "orv-store/perch.hpp"

namespace orv::daemon {
namespace {

constexpr unsigned kIdentityDirMode = 0700;

std::string key_error(const std::filesystem::path& path, std::string_view why) {
  return fmt::format("endpoint key {}: {}", path.string(), why);
}

std::expected<proto::KeyBytes, std::string> parse_key(const std::filesystem::path& path, std::string_view text) {
  std::string_view trimmed = store::trim_unicode_whitespace(text);
  proto::KeyBytes secret{};
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium_hex2bin stops at a non-hex character without failing: 64
  // characters with a 'z' after the first ten digits return 0 with len 5. The last test rejects
  // that.
  if (trimmed.size() != 2 * secret.size() ||
      sodium_hex2bin(reinterpret_cast<unsigned char*>(secret.data()), secret.size(), trimmed.data(), trimmed.size(),
                     nullptr, &len, &end) != 0 ||
      len != secret.size()) {
    sodium_memzero(secret.data(), secret.size());
    return std::unexpected(key_error(path, "not 64 hex digits of an ed25519 secret"));
  }
  return secret;
}

std::expected<proto::KeyBytes, std::string> read_key(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text) return std::unexpected(key_error(path, text.error().message));
  auto key = parse_key(path, *text);
  // Wiped after a failed parse too, and only now because parse_key reads this buffer.
  sodium_memzero(text->data(), text->size());
  return key;
}

}  // namespace

std::filesystem::path endpoint_key_path() { return store::identity_dir() / kEndpointKeyFileName; }

std::expected<proto::KeyBytes, std::string> load_or_create_endpoint_key(const std::filesystem::path& path) {
  std::error_code ec;
  // The link itself is examined, so a dangling symlink counts as present and ends in a read error,
  // not a new key.
  const bool present = std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(key_error(path, ec.message()));
  if (present) return read_key(path);

  if (auto made = store::create_document_folder(path); !made) {
    return std::unexpected(key_error(path, made.error().message));
  }
  // Private even when the folder was made elsewhere.
  if (auto mode = platform::set_mode(path.parent_path(), kIdentityDirMode); !mode) {
    return std::unexpected(key_error(path, mode.error().message));
  }
  proto::KeyBytes secret = proto::SigningIdentity::generate().secret_bytes();
  std::string hex = proto::hex_encode(secret);
  sodium_memzero(secret.data(), secret.size());
  auto written = store::atomic_write(path, hex, platform::FileAccess::OwnerOnly);
  // Comes before the result is checked, so a failed write also leaves no hex copy here.
  sodium_memzero(hex.data(), hex.size());
  if (!written) return std::unexpected(key_error(path, written.error().message));
  // Read back: the identity is what the file holds, also when another
  // daemon starting on this data home renamed its key over this one.
  return read_key(path);
}

}  // namespace orv::daemon
