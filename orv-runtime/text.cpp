/*
 * Tests for blank text and cuts text by characters, on top of the platform's UTF-8 helpers.
 */
#include "orv-runtime/text.hpp"

namespace orv::runtime {

bool is_blank(std::string_view text) { return platform::trim_white_space(text).empty(); }

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  // `pos` moves by whole characters, stopping early when `text` runs out.
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) pos += platform::utf8_char_at(text, pos).size;
  return text.substr(0, pos);
}

}  // namespace orv::runtime
