#pragma once
// Characters of manifest texts and command templates.
//
// Both are UTF-8. Splitting, trimming and cutting count Unicode scalar
// values, never bytes, and "whitespace" is the Unicode White_Space set, so a
// no-break space or an ideographic space separates words like a blank does.

#include <cstddef>
#include <string_view>

#include "orv-platform/utf8.hpp"

namespace orv::runtime {

// True when nothing but whitespace is left after trimming both ends.
bool is_blank(std::string_view text);

// The first `count` characters of `text` (all of it when it is shorter).
std::string_view first_chars(std::string_view text, std::size_t count);

}  // namespace orv::runtime
