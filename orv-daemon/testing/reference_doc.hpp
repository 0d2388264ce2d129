#pragma once
// Reading the repository's own documents (README.md, docs/protocol.md) in
// tests that hold what they say against the programs: a section under a
// heading, its text with line breaks undone, the rows of a table.

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace orv::daemon::testing {

// The whole text of a file of the repository, by its path from the root.
inline std::string source_text(const std::filesystem::path& relative) {
  std::ifstream in(std::filesystem::path(ORV_SOURCE_DIR) / relative);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lines under the heading line `heading` ("### `subscribe`"), up to the
// next heading of its level or above; empty when there is no such heading.
inline std::string section_of(const std::string& doc, std::string_view heading) {
  const std::size_t level = heading.find_first_not_of('#');
  std::istringstream in(doc);
  std::string line, out;
  bool inside = false;
  while (std::getline(in, line)) {
    if (inside && line.starts_with('#')) {
      const std::size_t hashes = line.find_first_not_of('#');
      if (hashes <= level && line.size() > hashes && line[hashes] == ' ') break;
    }
    if (inside) out += line + "\n";
    if (line == heading) inside = true;
  }
  return out;
}

// The text with every run of blanks and line breaks as one blank, as a
// reader sees a wrapped paragraph.
inline std::string flattened(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// The cells of each row of the first table whose header line starts with
// `header_start`, trimmed; the header and its rule are left out.
inline std::vector<std::vector<std::string>> table_rows(const std::string& text, std::string_view header_start) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!inside) {
      inside = line.starts_with(header_start);
      continue;
    }
    if (!line.starts_with('|')) break;
    if (line.starts_with("|---")) continue;
    std::vector<std::string> cells;
    std::size_t at = 1;
    for (auto bar = line.find('|', at); bar != std::string::npos; bar = line.find('|', at)) {
      std::string cell = line.substr(at, bar - at);
      cell.erase(0, cell.find_first_not_of(' '));
      cell.erase(cell.find_last_not_of(' ') + 1);
      cells.push_back(std::move(cell));
      at = bar + 1;
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

// A text of the reference with its placeholders filled: every word (a run
// of letters, digits and "_") that `values` names is replaced, so "no such
// stream N" with N = 7 reads "no such stream 7".
inline std::string filled(std::string_view text, const std::map<std::string, std::string>& values) {
  auto word_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = at;
    while (end < text.size() && word_char(text[end])) ++end;
    if (end == at) {
      out += text[at++];
      continue;
    }
    std::string word(text.substr(at, end - at));
    auto it = values.find(word);
    out += it == values.end() ? word : it->second;
    at = end;
  }
  return out;
}

}  // namespace orv::daemon::testing
