/*
 * Turns a raw identifier into the digest other daemons see as this machine's id. machine_id asks
 * the given source first, falls back to the stored file, and passes whichever text it got through
 * hash_machine_id. The overloads without parameters only fill in the default source and path. An
 * empty result travels up unchanged, so callers must handle having no id.
 */
#include "orv-daemon/net/machineid.hpp"

#include <algorithm>

#include "orv-daemon/net/release.hpp"
#include "orv-platform/file_ops.hpp"
#include "orv-platform/machine_guid.hpp"
#include "orv-proto/identity.hpp"
#include "orv-store/atomic.hpp"
#include "orv-store/perch.hpp"

namespace orv::daemon {
namespace {

constexpr unsigned kIdentityDirMode = 0700;

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9 and counts
// once. The count means something only for valid UTF-8, so the caller checks that first.
std::size_t count_chars(std::string_view utf8) {
  return static_cast<std::size_t>(
      std::ranges::count_if(utf8, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::span<const std::byte> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

}  // namespace

MachineGuidSource system_machine_guid_source() {
  return [] { return platform::read_machine_guid_file(); };
}

std::optional<std::string> machine_guid_from_raw(std::string_view raw) {
  // The limit applies before trimming: 120 characters followed by 10 spaces count as 130 and are
  // refused, though the trimmed text would fit.
  if (!store::is_valid_utf8(raw) || count_chars(raw) > kMachineGuidMaxChars) return std::nullopt;
  std::string_view trimmed = store::trim_unicode_whitespace(raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> read_machine_guid(const MachineGuidSource& source) {
  auto raw = source();
  if (!raw) return std::nullopt;
  return machine_guid_from_raw(*raw);
}

std::optional<std::string> read_machine_guid() { return read_machine_guid(system_machine_guid_source()); }

std::filesystem::path machine_id_path() { return store::identity_dir() / kMachineIdFileName; }

std::optional<std::string> load_or_create_machine_id(const std::filesystem::path& path) {
  if (auto text = platform::read_file(path); text && store::is_valid_utf8(*text)) {
    std::string_view trimmed = store::trim_unicode_whitespace(*text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  std::string fresh = proto::public_key_hex(proto::SigningIdentity::generate().public_key());
  // A folder that cannot be made shows up as a failed write below.
  (void)platform::create_dirs_with_mode(path.parent_path(), kIdentityDirMode);
  if (!store::atomic_write(path, fresh, platform::FileAccess::OwnerOnly)) return std::nullopt;
  return fresh;
}

std::optional<std::string> load_or_create_machine_id() { return load_or_create_machine_id(machine_id_path()); }

// Trims valid UTF-8 again, so a caller that passes text with a trailing newline gets the same
// digest as machine_id does.
std::string hash_machine_id(std::string_view raw) {
  std::string text(kMachineIdPrefix);
  // Raw ids from either source are UTF-8; anything else is hashed as given.
  text += store::is_valid_utf8(raw) ? store::trim_unicode_whitespace(raw) : raw;
  return sha256_hex(bytes_of(text));
}

std::optional<std::string> machine_id(const MachineGuidSource& source, const std::filesystem::path& file) {
  auto raw = read_machine_guid(source);
  // Reached only when the source gave nothing usable, so a machine with a valid system identifier
  // never has the file created here.
  if (!raw) raw = load_or_create_machine_id(file);
  if (!raw) return std::nullopt;
  return hash_machine_id(*raw);
}

std::optional<std::string> machine_id() { return machine_id(system_machine_guid_source(), machine_id_path()); }

}  // namespace orv::daemon
