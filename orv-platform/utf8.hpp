#pragma once
// Characters of UTF-8 text: decoding one at a time, strict validation, and
// white space as Unicode defines it.
//
// Every library reads names, environment values and manifest texts that may
// hold any bytes, so one decoder serves them all: a byte that does not begin
// a well-formed sequence is a character of its own (U+FFFD, one byte) and no
// input stops a walk over the text.

#include <cstddef>
#include <string_view>

namespace orv::platform {

struct Utf8Char {
  char32_t value;
  std::size_t size;
  // False for a stray byte, which decodes as U+FFFD of size one (a real
  // U+FFFD takes three bytes).
  bool well_formed() const { return size > 1 || value != U'\uFFFD'; }
};

// The character that begins at `pos` (pos < text.size()). Overlong forms,
// surrogates and values past U+10FFFF are not well formed.
Utf8Char utf8_char_at(std::string_view text, std::size_t pos);

// Every character well formed.
bool is_valid_utf8(std::string_view text);

// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// Drops white space from both ends; a stray byte is not white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace orv::platform
