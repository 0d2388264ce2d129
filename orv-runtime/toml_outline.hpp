#pragma once
// A lexical pass over TOML text that runs before the real parser.
//
// It answers two questions the parser cannot be trusted with:
//  - How deep can the document's tree get? The parser and the node tree's
//    destructor recurse once per level, and dotted keys or table headers can
//    nest without limit, so a deep document is refused before it is parsed.
//  - Where does each key stand, under which table? The parser reports a key
//    defined twice in its own words; this is how the error is retold with the
//    key and table names.
//
// The pass only knows strings, comments, brackets, dots and "=". It does not
// check syntax: on text that is not TOML its answers are approximate, and the
// parser then refuses the text anyway.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::runtime::toml_text {

// Line and column as the parser counts them: from 1, columns in characters.
struct TextPosition {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  auto operator<=>(const TextPosition&) const = default;
};

// One part of a dotted key, as written (bare, or quoted with its quotes).
struct KeySegment {
  std::string_view raw;
  TextPosition at;
};

// A key of a table header or of a key/value pair.
struct KeySite {
  bool header = false;
  std::size_t offset = 0;  // where the statement begins: a header's "[" or the key's first character
  TextPosition at;
  const std::vector<KeySegment>& segments;
  // The keys leading to the table the key stands in: the current header's,
  // then those of the inline tables and arrays around it. Empty for a header.
  const std::vector<KeySegment>& table;
};

// Depth counts each level once: a key segment, a bracket, and an array of
// tables a header passes through or adds to (as the headers before it made
// it one).
struct OutlineResult {
  std::optional<TextPosition> too_deep;  // where the depth first went past the limit
};

// The name a key segment stands for: a bare key as written, a quoted one
// unquoted and unescaped by the parser itself (as written when the parser
// refuses it).
std::string segment_name(std::string_view raw);

// Walks `text`, calling `on_key` (when given) for every key in order; stops
// early when on_key returns false or the depth passes `max_depth`.
OutlineResult scan_outline(std::string_view text, std::size_t max_depth,
                           const std::function<bool(const KeySite&)>& on_key = {});

}  // namespace orv::runtime::toml_text
