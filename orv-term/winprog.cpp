#include "orv-term/winprog.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>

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

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The code point that `s` (not empty) starts with; a byte that starts no
// whole UTF-8 sequence counts as one character that is not white space.
std::uint32_t first_code_point(std::string_view s, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[0]);
  len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || len > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  std::uint32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
  return cp;
}

// Trims Unicode white space from both ends.
std::string_view trim(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && is_white_space(first_code_point(s, len))) s.remove_prefix(len);
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(first_code_point(s.substr(start), len))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace

std::string_view file_name_part(std::string_view name) {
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
  std::string_view file = file_name_part(name);
  auto dot = file.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(file.substr(dot + 1));
  for (char& c : ext) {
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
    std::string_view entry = trim(value.substr(0, semi));
    if (!entry.empty()) out.push_back(dot_prefixed(entry));
    if (semi == std::string_view::npos) break;
    value.remove_prefix(semi + 1);
  }
  return out;
}

std::vector<std::string> pathext_list() {
  const char* value = std::getenv("PATHEXT");
  if (value == nullptr || !valid_utf8(value)) return parse_pathext(default_pathext);
  return parse_pathext(value);
}

std::vector<std::string> split_path_list(std::string_view list) {
  std::vector<std::string> out;
#ifdef _WIN32
  std::string current;
  bool quoted = false;
  for (char c : list) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      out.push_back(std::move(current));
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
  if (value == nullptr) return {};
  return split_path_list(value);
}

ProgramKind locate_program(std::string_view name, const std::vector<std::string>& folders,
                           const std::vector<std::string>& extensions) {
  const std::string_view base = file_name_part(name);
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
  for (const std::string& folder : folders) {
    std::string candidate = join(folder, base);
    if (is_existing_file(candidate)) return {ProgramKind::Direct, std::move(candidate)};
  }
  return {ProgramKind::NotFound, {}};
}

ResolvedProgram resolve_program(std::string_view name) {
  ProgramKind found = locate_program(name, path_var(), pathext_list());
  switch (found.kind) {
    case ProgramKind::Direct: return {std::move(found.path), {}};
    case ProgramKind::Batch: return {"cmd.exe", {"/d", "/c", std::move(found.path)}};
    case ProgramKind::PowerShell: return {"powershell.exe", {"-NoProfile", "-File", std::move(found.path)}};
    case ProgramKind::NotFound: break;
  }
  return {std::string(name), {}};
}

}  // namespace orv::term
