/*
 * Registers shells as numbered folders and finds them again by record id or alias. The folders are
 * the only state: each call lists them afresh, and nothing is cached between calls. Registration
 * checks its texts, picks a free number, claims it by creating the folder, and then writes the
 * record into it. A number counts as taken as soon as its folder exists, whereas listing and
 * lookup show just the folders whose record can be read.
 */
#include "orv-store/shellinfo.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "orv-platform/file_ops.hpp"
#include "orv-platform/utf8.hpp"
#include "orv-store/atomic.hpp"

namespace orv::store {

namespace {

namespace fs = std::filesystem;

// A folder name as text; bytes that are not UTF-8 become U+FFFD.
std::string name_text(const Path& name) {
  const std::string& raw = name.native();
  if (is_valid_utf8(raw)) return raw;
  // Each malformed stretch becomes one U+FFFD, so two different folders can end up with the same
  // text. record_folders therefore keeps the real path beside the text for opening files.
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    const auto ch = platform::utf8_char_at(raw, i);
    if (ch.well_formed()) {
      out.append(raw, i, ch.size);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += ch.size;
  }
  return out;
}

// Real folders directly in `dir` (not links, not files), by name; nothing
// when it cannot be listed.
std::vector<std::pair<std::string, Path>> record_folders(const Path& dir) {
  std::vector<std::pair<std::string, Path>> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  // A listing that breaks off midway gives the folders gathered so far, not an error.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code status_ec;
    auto status = it->symlink_status(status_ec);
    if (!status_ec && fs::is_directory(status)) out.emplace_back(name_text(it->path().filename()), it->path());
    if (ec) break;
  }
  return out;
}

std::vector<std::uint32_t> taken_numbers(const Path& base, std::string_view name, std::string_view prefix) {
  std::vector<std::uint32_t> numbers;
  if (!is_safe_relative_name(name)) return numbers;
  for (const auto& [folder, path] : record_folders(shells_dir(base, name))) {
    if (auto n = parse_shell_id_number(folder, prefix)) numbers.push_back(*n);
  }
  std::sort(numbers.begin(), numbers.end());
  // first_free steps through numbers and list together, so a repeat would mislead it. Folders
  // "bot-0" and "bot-00" both parse as 0; with 0, 0, 1 left in the list, it would meet the second
  // 0 while looking for 1 and call 1 free.
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return numbers;
}

// The smallest number from `from` on that is not in `taken` (sorted).
std::optional<std::uint32_t> first_free(const std::vector<std::uint32_t>& taken, std::uint64_t from) {
  auto it = std::lower_bound(taken.begin(), taken.end(), from);
  // With 0, 1 and 3 taken, a start at 0 gives 2 and a start at 3 gives 4. The counter has 64 bits
  // so that it can pass the largest 32-bit number and end the loop instead of wrapping to 0.
  for (std::uint64_t n = from; n <= std::numeric_limits<std::uint32_t>::max(); ++n, ++it) {
    if (it == taken.end() || *it != n) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

std::string make_id(std::string_view prefix, std::uint32_t n) { return fmt::format("{}-{}", prefix, n); }

ShellInfoError unsafe(std::string_view what, std::string_view value) {
  return ShellInfoError::io(platform::IoError{platform::IoErrorKind::InvalidInput,
                                              fmt::format("unsafe {}: {}", what, proto::json::quote_debug(value)),
                                              0});
}

}  // namespace

ShellInfo ShellInfo::make(std::string_view name, std::string_view kind) {
  return ShellInfo{std::string(kShellRecordType), std::string(name), std::string(kind),
                   std::string(kShellStatusOffline), std::nullopt};
}

ShellInfoError ShellInfoError::alias_taken(std::string alias) {
  ShellInfoError e;
  e.kind_ = Kind::AliasTaken;
  e.text_ = std::move(alias);
  return e;
}

ShellInfoError ShellInfoError::not_found(std::string what) {
  ShellInfoError e;
  e.kind_ = Kind::NotFound;
  e.text_ = std::move(what);
  return e;
}

ShellInfoError ShellInfoError::io(platform::IoError error) {
  ShellInfoError e;
  e.kind_ = Kind::Io;
  e.io_ = std::move(error);
  return e;
}

std::string ShellInfoError::display() const {
  switch (kind_) {
    case Kind::AliasTaken: return fmt::format("AliasTaken({})", proto::json::quote_debug(text_));
    case Kind::NotFound: return fmt::format("NotFound({})", proto::json::quote_debug(text_));
    case Kind::Io: return fmt::format("Io({})", io_.message);
  }
  return {};
}

// Takes the text before the first colon: "bot:main" gives "bot". Without a colon, find returns
// npos and the whole kind is the prefix; ":main" gives an empty one.
std::string shell_id_prefix(std::string_view kind) { return std::string(kind.substr(0, kind.find(':'))); }

// Inverse of make_id: with the prefix "bot", "bot-12" gives 12, while "bot12", "bot-" and
// "bot-x-3" give none.
std::optional<std::uint32_t> parse_shell_id_number(std::string_view folder_name, std::string_view prefix) {
  if (!folder_name.starts_with(prefix)) return std::nullopt;
  folder_name.remove_prefix(prefix.size());
  if (!folder_name.starts_with('-')) return std::nullopt;
  folder_name.remove_prefix(1);
  // parse_u64_decimal accepts a leading "+", which make_id never writes, so it is refused here.
  if (folder_name.empty() || folder_name.starts_with('+')) return std::nullopt;
  auto n = parse_u64_decimal(folder_name);
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// Reserves nothing: until a folder is made, a second call gives the same id. register_shell picks
// its number itself and does not call this.
std::string allocate_shell_id(const Path& base, std::string_view name, std::string_view kind) {
  auto prefix = shell_id_prefix(kind);
  // With every number taken there is no id; the last one stands in and its
  // folder then exists, which register_shell() reports.
  auto n = first_free(taken_numbers(base, name, prefix), 0).value_or(std::numeric_limits<std::uint32_t>::max());
  return make_id(prefix, n);
}

std::expected<std::string, ShellInfoError> register_shell(const Path& base, std::string_view name,
                                                          std::string_view kind,
                                                          std::optional<std::string_view> alias) {
  // All checks come before the first folder is made, so a refused name, alias or kind leaves the
  // disk as it was.
  if (!is_safe_relative_name(name)) return std::unexpected(unsafe("shell name", name));
  if (alias && !is_safe_relative_name(*alias)) return std::unexpected(unsafe("alias", *alias));
  const std::string prefix = shell_id_prefix(kind);
  // The id names one folder: a "/" in the prefix would nest it where listing
  // never looks.
  if (!is_safe_relative_name(make_id(prefix, 0)) || prefix.find('/') != std::string::npos) {
    return std::unexpected(unsafe("record kind", kind));
  }
  if (alias && !alias_is_free(base, name, *alias)) return std::unexpected(ShellInfoError::alias_taken(std::string(*alias)));

  ShellInfo info = ShellInfo::make(name, kind);
  if (alias) info.alias = std::string(*alias);

  const auto taken = taken_numbers(base, name, prefix);
  // The list is read once, and a lost race moves the search past the number just tried. With 0, 1
  // and 3 taken it tries 2; if that folder has appeared meanwhile, it goes on from 3 and tries 4.
  for (auto n = first_free(taken, 0); n; n = first_free(taken, static_cast<std::uint64_t>(*n) + 1)) {
    std::string id = make_id(prefix, *n);
    Path dir = shell_record_dir(base, name, id);
    // Only the parents may exist already. The record folder is left out of this call because its
    // own creation is what claims the number.
    if (auto made = platform::create_dirs_with_mode(dir.parent_path(), platform::kPrivateDirMode); !made) {
      return std::unexpected(ShellInfoError::io(std::move(made.error())));
    }
    // The folder must be new: another registration may have chosen this
    // number a moment ago, and a link or file of this name is not ours.
    auto created = platform::create_dir_with_mode(dir, platform::kPrivateDirMode);
    if (!created && created.error().kind == platform::IoErrorKind::AlreadyExists) continue;
    if (!created) return std::unexpected(ShellInfoError::io(std::move(created.error())));
    auto written = write_shell_info(dir, info);
    if (!written) return std::unexpected(ShellInfoError::io(std::move(written.error())));
    return id;
  }
  // Reached only when first_free has run out of 32-bit numbers.
  return std::unexpected(ShellInfoError::io(
      platform::IoError::other(fmt::format("no free record id left for the prefix {}", proto::json::quote_debug(prefix)))));
}

platform::IoResult<void> write_shell_info(const Path& record_dir, const ShellInfo& info) {
  // Lets a caller write a record without making its folder first; after register_shell the folder
  // is already there.
  if (auto made = platform::create_dirs_with_mode(record_dir, platform::kPrivateDirMode); !made) return made;
  return write_document(info_json_path(record_dir), proto::json::to_pretty(proto::json::encode(info)));
}

std::optional<ShellInfo> read_shell_info(const Path& record_dir) {
  auto info = read_document<ShellInfo>(info_json_path(record_dir));
  // A document that loads but has another type counts as no record, just like a missing one.
  if (!info || info->type != kShellRecordType) return std::nullopt;
  return std::move(*info);
}

std::vector<ShellRecord> list_shell_records(const Path& base, std::string_view name) {
  std::vector<ShellRecord> out;
  if (!is_safe_relative_name(name)) return out;
  for (auto& [id, path] : record_folders(shells_dir(base, name))) {
    if (auto info = read_shell_info(path)) out.emplace_back(std::move(id), std::move(*info));
  }
  // Text order, not number order: "bot-10" comes before "bot-2".
  std::sort(out.begin(), out.end(), [](const ShellRecord& a, const ShellRecord& b) { return a.first < b.first; });
  return out;
}

std::optional<ShellRecord> lookup_shell_record(const Path& base, std::string_view name, std::string_view alias) {
  if (!is_safe_relative_name(name)) return std::nullopt;
  // A record whose id is the alias takes it; an alias that would leave the
  // "shells" folder names no record folder.
  if (is_safe_relative_name(alias)) {
    if (auto info = read_shell_info(shell_record_dir(base, name, alias))) return ShellRecord{std::string(alias), *info};
  }
  for (auto& record : list_shell_records(base, name)) {
    // If several records carry the alias, the first in id order wins. A record without an alias
    // does not match, even when the text sought is empty.
    if (record.second.alias == alias) return std::move(record);
  }
  return std::nullopt;
}

// Record ids count too: "bot-0" is not free as an alias while the record "bot-0" can be read. An
// unsafe owner name finds no record and so yields true, which is why register_shell checks the
// name first.
bool alias_is_free(const Path& base, std::string_view name, std::string_view alias) {
  return !lookup_shell_record(base, name, alias).has_value();
}

}  // namespace orv::store
