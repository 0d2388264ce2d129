#pragma once
// Registered shell records: one folder per shell a peer may host, under
// base/<owner>/shells/<record id>, holding the record's "info.json" and later
// its spool and what shell hosting keeps for the running shell.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orv-platform/io.hpp"
#include "orv-proto/json.hpp"
#include "orv-store/perch.hpp"

namespace orv::store {

inline constexpr std::string_view kShellRecordType = "Shell";
inline constexpr std::string_view kShellStatusOffline = "offline";

struct ShellInfo {
  std::string type;
  std::string owner;
  std::string adapter_name;
  std::string status;
  std::optional<std::string> alias;

  // The record as registration writes it: "Shell", "offline", no alias.
  // `new` is a keyword, hence the name.
  static ShellInfo make(std::string_view name, std::string_view kind);
  bool operator==(const ShellInfo&) const = default;
};

class ShellInfoError {
 public:
  enum class Kind { AliasTaken, NotFound, Io };

  static ShellInfoError alias_taken(std::string alias);
  static ShellInfoError not_found(std::string what);
  static ShellInfoError io(platform::IoError error);

  Kind kind() const { return kind_; }
  // The alias of AliasTaken, the text of NotFound.
  const std::string& text() const { return text_; }
  const platform::IoError& io_error() const { return io_; }
  // The variant and its payload: AliasTaken("main"), Io(<error text>).
  std::string display() const;

 private:
  Kind kind_ = Kind::Io;
  std::string text_;
  platform::IoError io_;
};

using ShellRecord = std::pair<std::string, ShellInfo>;  // (record id, record)

// Creates a new record folder with the smallest free number and writes its
// record. The folder is made exclusively: a number another registration (or
// anything else) holds is passed over, so two registrations never share an
// id. The owner name, the id the kind yields and the alias must each pass
// is_safe_relative_name(), else Io with kind InvalidInput.
std::expected<std::string, ShellInfoError> register_shell(const Path& base, std::string_view name,
                                                          std::string_view kind,
                                                          std::optional<std::string_view> alias = std::nullopt);

std::string allocate_shell_id(const Path& base, std::string_view name, std::string_view kind);
std::string shell_id_prefix(std::string_view kind);
std::optional<std::uint32_t> parse_shell_id_number(std::string_view folder_name, std::string_view prefix);

platform::IoResult<void> write_shell_info(const Path& record_dir, const ShellInfo& info);
std::optional<ShellInfo> read_shell_info(const Path& record_dir);
// Sorted by record id, byte by byte.
std::vector<ShellRecord> list_shell_records(const Path& base, std::string_view name);
std::optional<ShellRecord> lookup_shell_record(const Path& base, std::string_view name, std::string_view alias);
bool alias_is_free(const Path& base, std::string_view name, std::string_view alias);

}  // namespace orv::store

template <>
struct orv::proto::json::Record<orv::store::ShellInfo> {
  using T = orv::store::ShellInfo;
  static constexpr std::string_view name = "ShellInfo";
  static constexpr auto fields = std::tuple{
      field("type", &T::type),
      field("owner", &T::owner),
      field("adapter_name", &T::adapter_name),
      field("status", &T::status),
      field("alias", &T::alias, Write::SkipNone),
  };
};
