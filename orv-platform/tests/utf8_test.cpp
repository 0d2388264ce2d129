/*
 * Checks decoding, validity and trimming on texts spelled out as raw bytes. A byte that starts no
 * valid sequence must decode as U+FFFD with size 1, so a caller that steps by the size moves past
 * it and tries the next byte.
 */
#include <string_view>

#include <gtest/gtest.h>

#include "orv-platform/utf8.hpp"

namespace orv::platform {
namespace {

TEST(Utf8, StrayBytesAreOneCharacterEach) {
  struct Case {
    std::string_view text;
    char32_t value;
    std::size_t size;
    bool valid;
  };
  const Case cases[] = {
      {"a", U'a', 1, true},
      {"\xC3\xA9", U'\u00E9', 2, true},
      {"\xEF\xBF\xBD", U'\uFFFD', 3, true},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4, true},
      {"\x80", U'\uFFFD', 1, false},           // continuation without a lead
      {"\xC0\xAF", U'\uFFFD', 1, false},       // overlong
      {"\xED\xA0\x80", U'\uFFFD', 1, false},   // surrogate
      {"\xF4\x90\x80\x80", U'\uFFFD', 1, false},  // past U+10FFFF
      {"\xE2\x82", U'\uFFFD', 1, false},       // cut short
  };
  for (const auto& c : cases) {
    auto ch = utf8_char_at(c.text, 0);
    EXPECT_EQ(ch.value, c.value) << testing::PrintToString(c.text);
    // A genuine U+FFFD and a stray byte give the same value; the size tells them apart, 3 against
    // 1.
    EXPECT_EQ(ch.size, c.size) << testing::PrintToString(c.text);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space("\t\xC2\xA0 x y\xE3\x80\x80\n"), "x y");
  EXPECT_EQ(trim_white_space(" \xE2\x80\x8B "), "\xE2\x80\x8B");  // zero width space is not white space
  EXPECT_EQ(trim_white_space("\xC2 "), "\xC2");                   // a stray byte ends the trim
  // Alone, A0 is a stray byte; the no-break space is the pair C2 A0, as trimmed in the first case.
  EXPECT_EQ(trim_white_space(" \xA0"), "\xA0");
  EXPECT_EQ(trim_white_space(" \n "), "");
}

}  // namespace
}  // namespace orv::platform
