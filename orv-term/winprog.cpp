/*
 * Finds the file a program name stands for and picks how to start it. resolve_program reads the
 * environment, hands the folder and extension lists to locate_program, and turns the kind of the
 * result into a launcher with its leading arguments. The small text helpers underneath treat both
 * slashes as separators on every platform. Nothing is cached between calls, so a changed
 * environment or file system shows in the next lookup.
 */
#include "orv-term/winprog.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "orv-platform/utf8.hpp"

namespace orv::term {

namespace fs = std::filesystem;

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// An existing entry that is not a folder, links followed; any failure to ask
// counts as no.
bool is_existing_file(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

std::string join(std::string_view folder, std::string_view file) {
  // An empty folder leaves the file name alone, to be found from the current
  // folder.
  if (folder.empty()) return std::string(file);
  return (fs::path(folder) / fs::path(file)).string();
}

}  // namespace

std::string_view file_name_part(std::string_view name) {
  // i stays one past the character under test, so the unsigned index never drops below zero. For
  // a\b/c.TxT the slash at index 3 is met with i = 4, and the file name starts there.
  for (std::size_t i = name.size(); i > 0; --i) {
    if (is_separator(name[i - 1])) return name.substr(i);
  }
  return name;
}

std::optional<std::string_view> parent_part(std::string_view name) {
  for (std::size_t i = name.size(); i > 0; --i) {
    if (is_separator(name[i - 1])) return name.substr(0, i - 1);
  }
  return std::nullopt;
}

std::optional<std::string> lower_extension(std::string_view name) {
  // Looking only at the file part keeps the dot of a.d/prog from counting.
  std::string_view file = file_name_part(name);
  auto dot = file.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(file.substr(dot + 1));
  for (char& c : ext) {
    // ASCII letters only, so the bytes of multi-byte UTF-8 characters pass unchanged whatever the
    // locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

ProgramKind classify_by_extension(std::string path, const std::optional<std::string>& extension) {
  if (extension == "cmd" || extension == "bat") return {ProgramKind::Batch, std::move(path)};
  if (extension == "ps1") return {ProgramKind::PowerShell, std::move(path)};
  return {ProgramKind::Direct, std::move(path)};
}

std::string dot_prefixed(std::string_view extension) {
  if (extension.starts_with('.')) return std::string(extension);
  return "." + std::string(extension);
}

std::vector<std::string> parse_pathext(std::string_view value) {
  std::vector<std::string> out;
  for (;;) {
    auto semi = value.find(';');
    std::string_view entry = platform::trim_white_space(value.substr(0, semi));
    if (!entry.empty()) out.push_back(dot_prefixed(entry));
    // Must come before the prefix is removed: npos + 1 wraps to 0, so nothing would be removed and
    // the loop would never end.
    if (semi == std::string_view::npos) break;
    value.remove_prefix(semi + 1);
  }
  return out;
}

std::vector<std::string> pathext_list() {
  const char* value = std::getenv("PATHEXT");
  if (value == nullptr || !platform::is_valid_utf8(value)) return parse_pathext(default_pathext);
  return parse_pathext(value);
}

std::vector<std::string> split_path_list(std::string_view list) {
  std::vector<std::string> out;
#ifdef _WIN32
  std::string current;
  bool quoted = false;
  for (char c : list) {
    // Inside quotes a semicolon is plain text: "C:\a;b";C:\c gives C:\a;b and C:\c.
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      out.push_back(std::move(current));
      // A moved-from string has unspecified content, so it is emptied before reuse.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  out.push_back(std::move(current));
#else
  for (;;) {
    auto colon = list.find(':');
    out.emplace_back(list.substr(0, colon));
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
#endif
  return out;
}

std::vector<std::string> path_var() {
  const char* value = std::getenv("PATH");
  // Unset gives no folder at all, while a set but empty PATH gives one empty entry, the current
  // folder.
  if (value == nullptr) return {};
  return split_path_list(value);
}

ProgramKind locate_program(std::string_view name, const std::vector<std::string>& folders,
                           const std::vector<std::string>& extensions) {
  const std::string_view base = file_name_part(name);
  // A name with an extension is taken as given, without asking the file system; "tool." counts
  // too, with an empty extension.
  if (auto ext = lower_extension(name)) return classify_by_extension(std::string(name), ext);

  const std::optional<std::string_view> parent = parent_part(name);
  std::vector<std::string> search;
  if (parent) {
    search.emplace_back(*parent);
  } else {
    search = folders;
  }

  for (const std::string& folder : search) {
    for (const std::string& extension : extensions) {
      std::string candidate = join(folder, std::string(base) + extension);
      if (is_existing_file(candidate)) {
        // Taken before the move, as function arguments are evaluated in no fixed order.
        auto found_ext = lower_extension(candidate);
        return classify_by_extension(std::move(candidate), found_ext);
      }
    }
  }

  if (parent) {
    std::string candidate(name);
    if (is_existing_file(candidate)) return {ProgramKind::Direct, std::move(candidate)};
    return {ProgramKind::NotFound, {}};
  }
  // Names without an extension come last: plain in the first folder loses to plain.EXE in the
  // second.
  for (const std::string& folder : folders) {
    std::string candidate = join(folder, base);
    if (is_existing_file(candidate)) return {ProgramKind::Direct, std::move(candidate)};
  }
  return {ProgramKind::NotFound, {}};
}

ResolvedProgram resolve_program(std::string_view name) {
  ProgramKind found = locate_program(name, path_var(), pathext_list());
  // The script path ends the prefix, so the client's own arguments follow it.
  switch (found.kind) {
    case ProgramKind::Direct: return {std::move(found.path), {}};
    case ProgramKind::Batch: return {"cmd.exe", {"/d", "/c", std::move(found.path)}};
    case ProgramKind::PowerShell: return {"powershell.exe", {"-NoProfile", "-File", std::move(found.path)}};
    case ProgramKind::NotFound: break;
  }
  return {std::string(name), {}};
}

}  // namespace orv::term
