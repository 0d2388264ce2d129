#pragma once
// Characters of manifest texts and command templates.
//
// Both are UTF-8. Splitting, trimming and cutting count Unicode scalar
// values, never bytes, and "whitespace" is the Unicode White_Space set, so a
// no-break space or an ideographic space separates words like a blank does.

#include <cstddef>
#include <string_view>

namespace orv::runtime {

// One character of a UTF-8 text: its scalar value and how many bytes it
// takes. A byte that does not begin a well-formed sequence is a character of
// its own (value U+FFFD, one byte), so no input stops a walk over the text.
struct Utf8Char {
  char32_t value;
  std::size_t size;
};

// The character that begins at `pos` (pos < text.size()).
Utf8Char utf8_char_at(std::string_view text, std::size_t pos);

// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// True when nothing but whitespace is left after trimming both ends.
bool is_blank(std::string_view text);

// The first `count` characters of `text` (all of it when it is shorter).
std::string_view first_chars(std::string_view text, std::size_t count);

}  // namespace orv::runtime
