#pragma once
// Program lookup: turns the program name of a spawn request into the program
// to start and the arguments that go before the client's own.
//
// The rules are those of the Windows command line, kept as they are on every
// platform: folders of PATH are searched with the extensions of PATHEXT, "\"
// and "/" both separate folders, batch files run through "cmd.exe" and
// PowerShell scripts through "powershell.exe". The lookup never fails; a name
// found nowhere is passed on as it was given.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::term {

inline constexpr std::string_view default_pathext = ".COM;.EXE;.BAT;.CMD";

struct ProgramKind {
  enum Kind { Direct, Batch, PowerShell, NotFound };
  Kind kind = NotFound;
  std::string path;  // empty for NotFound

  bool operator==(const ProgramKind&) const = default;
};

struct ResolvedProgram {
  std::string program;
  std::vector<std::string> prefix_args;  // none, or three

  bool operator==(const ResolvedProgram&) const = default;
};

// Reads PATH and PATHEXT afresh and resolves `name`.
ResolvedProgram resolve_program(std::string_view name);

// The search itself; its only contact with the outside is the check whether
// a candidate is an existing file that is not a folder.
ProgramKind locate_program(std::string_view name, const std::vector<std::string>& folders,
                           const std::vector<std::string>& extensions);

// "cmd" and "bat" are batch files, "ps1" PowerShell scripts, the rest direct.
// `extension` must already be lowercased.
ProgramKind classify_by_extension(std::string path, const std::optional<std::string>& extension);

// The folders of PATH by the platform's rule for path lists; none when unset.
std::vector<std::string> path_var();
// Splits a path list: ":" separates on POSIX; on Windows ";" does, a stretch
// in double quotes may hold one and the quotes go. Empty entries are kept.
std::vector<std::string> split_path_list(std::string_view list);

// PATHEXT's extensions, or those of default_pathext when it is unset or not
// UTF-8.
std::vector<std::string> pathext_list();
std::vector<std::string> parse_pathext(std::string_view value);
// ".ext" for "ext"; ".ext" stays.
std::string dot_prefixed(std::string_view extension);

std::string_view file_name_part(std::string_view name);
std::optional<std::string_view> parent_part(std::string_view name);
std::optional<std::string> lower_extension(std::string_view name);

}  // namespace orv::term
