#pragma once
// Helpers shared by the manifest tests.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "orv-runtime/manifest.hpp"

namespace orv::runtime::testing_util {

// The smallest manifest that reads and validates.
inline constexpr std::string_view kAdapter =
    "[adapter]\n"
    "name = \"a\"\n"
    "version = \"1\"\n"
    "min_orv_core_version = \"0\"\n";

// kAdapter of kind shell with a [shell] section, to add shell keys under.
inline std::string shell_manifest(std::string_view shell_keys) {
  return std::string(kAdapter) + "kind = \"shell\"\n[shell]\nspawn = \"run\"\n" + std::string(shell_keys);
}

inline Manifest parsed(std::string_view text) {
  auto m = parse_manifest(text);
  if (!m) {
    ADD_FAILURE() << "manifest refused: " << m.error().debug() << "\n" << text;
    return {};
  }
  return std::move(*m);
}

// The reading error's message alone, or a note that there was none.
inline std::string parse_message(std::string_view text) {
  auto m = parse_manifest(text);
  if (m) return "<read without error>";
  const auto* parse = std::get_if<ManifestError::Parse>(&m.error().value);
  if (parse == nullptr) return "<not a reading error: " + m.error().debug() + ">";
  return parse->error.message;
}

// The validation message alone, or a note that there was none.
inline std::string validation_message(std::string_view text) {
  auto m = parse_manifest(text);
  if (m) return "<valid>";
  const auto* validation = std::get_if<ManifestError::Validation>(&m.error().value);
  if (validation == nullptr) return "<not a validation error: " + m.error().debug() + ">";
  return validation->message;
}

}  // namespace orv::runtime::testing_util
