#include "orv-runtime/toml_document.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <vector>

#include "orv-proto/json.hpp"
#include "orv-runtime/toml_outline.hpp"

namespace orv::runtime {

namespace {

using toml_text::KeySegment;
using toml_text::KeySite;
using toml_text::TextPosition;

TomlError error_at(std::string message, TextPosition at) {
  return TomlError{std::move(message), {}, at.line, at.column};
}

TextPosition position_of(const toml::source_position& p) {
  return TextPosition{static_cast<std::uint32_t>(p.line), static_cast<std::uint32_t>(p.column)};
}

std::vector<std::string> segment_names(const std::vector<KeySegment>& segments) {
  std::vector<std::string> names;
  names.reserve(segments.size());
  for (const auto& s : segments) names.push_back(toml_text::segment_name(s.raw));
  return names;
}

// Which segment of a table header collides with what the document already
// holds: the first one that stands on something other than a table (or an
// array of tables, which the header extends), else the last one.
std::size_t colliding_header_segment(std::string_view before_header, const std::vector<std::string>& names) {
  toml::table doc;
  try {
    doc = toml::parse(before_header);
  } catch (const toml::parse_error&) {
    return names.size() - 1;
  }
  const toml::table* table = &doc;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const toml::node* node = table->get(names[i]);
    if (node == nullptr) break;  // made implicitly from here on: no collision before the last segment
    if (const auto* t = node->as_table(); t != nullptr && !t->is_inline()) {
      table = t;
      continue;
    }
    const auto* array = node->as_array();
    if (array != nullptr && !array->empty() && array->back().is_table() && !array->back().as_table()->is_inline()) {
      table = array->back().as_table();
      continue;
    }
    return i;
  }
  return names.size() - 1;
}

std::string duplicate_key_message(const std::string& key, const std::vector<std::string>& table) {
  if (table.empty()) return fmt::format("duplicate key `{}` in document root", key);
  return fmt::format("duplicate key `{}` in table `{}`", key, fmt::join(table, "."));
}

// The parser found a key defined twice (or a table header that collides with
// an earlier definition). Its text names the key as written and not the
// table, so find the statement it stopped in and tell it again.
std::optional<TomlError> retell_redefinition(std::string_view text, const toml::parse_error& e) {
  const std::string_view description = e.description();
  const bool redefinition = description.find("cannot redefine existing ") != std::string_view::npos ||
                            description.find("cannot insert '") != std::string_view::npos;
  if (!redefinition) return std::nullopt;
  const bool in_header = description.starts_with("Error while parsing table header");
  const TextPosition at = position_of(e.source().begin);

  // The last key of the failing kind that begins at or before the error.
  struct Found {
    std::size_t offset;
    std::vector<KeySegment> segments;
    std::vector<KeySegment> table;
  };
  std::vector<Found> candidates;
  toml_text::scan_outline(text, kMaxTomlDepth, [&](const KeySite& site) {
    if (site.at > at) return false;
    if (site.header == in_header) candidates.push_back(Found{site.offset, site.segments, site.table});
    return true;
  });
  // A header that runs into an inline table or a static array is reported
  // where the next line starts, which may be the next header: the header at
  // fault is the last one whose preceding text still parses.
  if (in_header) {
    auto parses = [&](std::size_t offset) {
      try {
        (void)toml::parse(text.substr(0, offset));
        return true;
      } catch (const toml::parse_error&) {
        return false;
      }
    };
    while (candidates.size() > 1 && !parses(candidates.back().offset)) candidates.pop_back();
  }
  std::optional<Found> found;
  if (!candidates.empty()) found = std::move(candidates.back());
  if (!found || found->segments.empty()) return std::nullopt;

  const auto names = segment_names(found->segments);
  std::vector<std::string> table;
  std::size_t colliding = names.size() - 1;
  if (in_header) {
    colliding = colliding_header_segment(text.substr(0, found->offset), names);
  } else {
    table = segment_names(found->table);
    // A dotted key that runs into a value is reported at the segment.
    for (std::size_t i = 0; i < found->segments.size(); ++i)
      if (found->segments[i].at == at) colliding = i;
  }
  table.insert(table.end(), names.begin(), names.begin() + static_cast<std::ptrdiff_t>(colliding));
  return error_at(duplicate_key_message(names[colliding], table), at);
}

}  // namespace

std::string TomlError::display() const {
  std::string out = message;
  if (!key.empty()) out += fmt::format(" for key `{}`", key);
  if (line != 0) out += fmt::format(" at line {} column {}", line, column);
  return out;
}

std::string TomlError::debug() const { return "TomlError(" + proto::json::quote_debug(display()) + ")"; }

std::expected<toml::table, TomlError> parse_toml(std::string_view text) {
  if (text.size() > kMaxTomlTextBytes) {
    // Nothing of the text was looked at, so there is no place to point to.
    TomlError too_large;
    too_large.message =
        fmt::format("document of {} bytes is larger than the limit of {} bytes", text.size(), kMaxTomlTextBytes);
    return std::unexpected(std::move(too_large));
  }
  if (auto deep = toml_text::scan_outline(text, kMaxTomlDepth).too_deep) {
    return std::unexpected(error_at(fmt::format("document nests deeper than {} levels", kMaxTomlDepth), *deep));
  }
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    if (auto retold = retell_redefinition(text, e)) return std::unexpected(std::move(*retold));
    return std::unexpected(error_at(std::string(e.description()), position_of(e.source().begin)));
  }
}

}  // namespace orv::runtime
