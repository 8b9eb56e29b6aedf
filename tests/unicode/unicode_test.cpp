#include "unicode/unicode.h"

#include <gtest/gtest.h>

namespace unicode {
namespace {

TEST(Unicode, TrimSpaceUsesTheWhiteSpaceProperty) {
  EXPECT_EQ(trimSpace(""), "");
  EXPECT_EQ(trimSpace(" \t\r\n"), "");
  EXPECT_EQ(trimSpace("\xc2\xa0"
                      "a b\xe3\x80\x80"),
            "a b");                                        // no-break and ideographic space
  EXPECT_EQ(trimSpace("\xe2\x80\x83x\xc2\x85"), "x");      // em space, next line
  EXPECT_EQ(trimSpace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero width space is not white space
  EXPECT_EQ(trimSpace(" \xff "), "\xff");
  EXPECT_EQ(trimSpace("\xe3\x80\x80"), "");
}

TEST(Unicode, TrimSpaceKeepsBadBytesNextToWhiteSpace) {
  // Bad bytes are U+FFFD, which is not white space, even where the bytes
  // around them would read as a white space character from another start.
  EXPECT_EQ(trimSpace("a\xe3\x80\x80\x80"), "a\xe3\x80\x80\x80");
  EXPECT_EQ(trimSpace("a\x80\xc2\xa0"), "a\x80");
  EXPECT_EQ(trimSpace("a\xf0\xe3\x80\x80"), "a\xf0");
  EXPECT_EQ(trimSpace("\xa0x\xc2"), "\xa0x\xc2");
  EXPECT_EQ(trimSpace("x\x80\x80\x80\x80\x20"), "x\x80\x80\x80\x80");
}

TEST(Unicode, LowerCaseMapsEveryCodePoint) {
  EXPECT_EQ(toLower("ABC def"), "abc def");
  EXPECT_EQ(toLower("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");                // ÉTÉ
  EXPECT_EQ(toLower("\xce\xa3\xce\x9f\xce\xa3"), "\xcf\x83\xce\xbf\xcf\x83");  // ΣΟΣ, simple mapping
  EXPECT_EQ(toLower("A\xffZ"), "a\xffz");
}

TEST(Unicode, DecodesBadBytesAsReplacementOfWidthOne) {
  EXPECT_EQ(decodeRune("\xe2\x82", 0).rune, replacementChar);
  EXPECT_EQ(decodeRune("\xe2\x82", 0).width, 1u);
  EXPECT_EQ(decodeRune("\xed\xa0\x80", 0).width, 1u);  // a surrogate is not UTF-8
  EXPECT_EQ(decodeRune("\xe2\x82\xac", 0).rune, U'\u20ac');
  EXPECT_EQ(runeCount("a\xe2\x82\xac\xff"), 3u);
  EXPECT_FALSE(isValidUTF8("a\xc0\x80"));
  EXPECT_EQ(toValidUTF8("a\xffz"), "a\xef\xbf\xbdz");
}

// Long ASCII runs are checked a word at a time: a bad byte or a character
// at any offset around those words must count as the byte-wise walk has it.
TEST(Unicode, ValidityDoesNotDependOnWhereInALongTextABadByteFalls) {
  for (const std::string odd : {"\xff", "\xc3", "\xe2\x82", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xed\xa0\x80"}) {
    for (std::size_t at = 0; at < 20; ++at) {
      auto text = std::string(at, 'a') + odd + std::string(at % 9, 'b');
      EXPECT_EQ(isValidUTF8(text), toValidUTF8(text) == text) << at << " " << text;
    }
  }
}

}  // namespace
}  // namespace unicode
