/*
 * Decodes UTF-8 one character at a time; validation and trimming are walks built on that one
 * decoder. Each result carries the number of bytes it covers, at least one and never past the end
 * of the text, so a walk that advances by it always finishes.
 */
#include "orv-platform/utf8.hpp"

namespace orv::platform {

namespace {

constexpr Utf8Char kStray{U'\uFFFD', 1};

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Utf8Char utf8_char_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};

  // The lead byte gives the length, the first payload bits and the smallest value that needs that
  // length. For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
  std::size_t size = 0;
  char32_t value = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    size = 2, value = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    size = 3, value = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    size = 4, value = lead & 0x07, min = 0x10000;
  } else {
    return kStray;
  }
  // Must come before the loop, which reads up to size - 1 bytes past the lead.
  if (pos + size > text.size()) return kStray;
  for (std::size_t i = 1; i < size; ++i) {
    if (!is_continuation(byte(i))) return kStray;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // C0 80 decodes to 0, below its minimum of 0x80, and F4 90 80 80 to 0x110000, so both are
  // refused here.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return kStray;
  return {value, size};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto ch = utf8_char_at(text, pos);
    if (!ch.well_formed()) return false;
    pos += ch.size;
  }
  return true;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto ch = utf8_char_at(text, 0);
    if (!is_white_space(ch.value)) break;
    text.remove_prefix(ch.size);
  }
  // Backs up to the last lead byte: for a text ending in E3 80 80, start moves back two bytes and
  // U+3000 is dropped whole.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    const auto ch = utf8_char_at(text, start);
    // A stray continuation byte at the end decodes short of it: not a
    // character that ends here, so not white space either.
    if (start + ch.size != text.size() || !is_white_space(ch.value)) break;
    text.remove_suffix(ch.size);
  }
  return text;
}

}  // namespace orv::platform
