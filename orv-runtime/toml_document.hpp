#pragma once
// TOML text to a toml++ document, with the limits an untrusted text needs and
// the error every TOML reading failure is reported as.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace orv::runtime {

// The failure of reading a TOML document, or of reading records from it: one
// message, the dotted path of keys that led to the failing value (empty at
// the top or when unknown) and the value's place in the text (line 0 when
// unknown).
struct TomlError {
  std::string message;
  std::string key;
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  // "missing field `spawn` for key `shell` at line 6 column 1"
  std::string display() const;
  // TomlError("...display...")
  std::string debug() const;
  bool operator==(const TomlError&) const = default;
};

// Adapter manifests are a few kilobytes. Parsing cost grows with the square of
// the number of tables in the worst case, so a ceiling keeps every text quick.
inline constexpr std::size_t kMaxTomlTextBytes = 128 * 1024;
// Levels of tables and arrays, counted conservatively before parsing (see
// toml_outline.hpp); far beyond any manifest, far below what the stack takes.
inline constexpr std::size_t kMaxTomlDepth = 128;

// Parses one document. Besides the parser's own syntax errors: a text over the
// size limit, a document nested too deeply, and a key defined twice, told as
// "duplicate key `{}` in table `{}`" or "duplicate key `{}` in document root".
std::expected<toml::table, TomlError> parse_toml(std::string_view text);

}  // namespace orv::runtime
