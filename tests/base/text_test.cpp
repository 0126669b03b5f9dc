/*
 * Checks the plain text helpers against fixed tables of input and expected output. The number
 * helpers are held to exact decimal text and to a caller-given upper limit. The quoting helpers
 * are checked byte by byte, because valid UTF-8, control characters and stray bytes each take a
 * different path. Percent decoding and trimming are checked as much for what they leave alone as
 * for what they change.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace quillmap {
namespace {

// The text has just enough digits to read back as the same double, written out in full: 1e20 gives
// all 21 digits and 1e-7 gives seven decimals.
TEST(FormatPlainDouble, ShortestRoundTripWithoutExponent) {
  struct Case {
    double value;
    const char* text;
  };
  for (const Case& c :
       {Case{10, "10"}, Case{0.5, "0.5"}, Case{2.5, "2.5"}, Case{0, "0"},
        Case{1e20, "100000000000000000000"}, Case{1e-7, "0.0000001"}, Case{0.1, "0.1"},
        Case{123.456, "123.456"}, Case{-3.25, "-3.25"}, Case{1.0 / 3, "0.3333333333333333"}}) {
    EXPECT_EQ(format_plain_double(c.value), c.text) << c.text;
  }
}

TEST(ParseUnsigned, AcceptsOptionalPlusAndDigitsOnly) {
  EXPECT_EQ(parse_unsigned("5", 255), 5u);
  EXPECT_EQ(parse_unsigned("+5", 255), 5u);
  EXPECT_EQ(parse_unsigned("005", 255), 5u);
  EXPECT_EQ(parse_unsigned("255", 255), 255u);
  EXPECT_EQ(parse_unsigned("4294967295", UINT32_MAX), 4294967295u);
  // 256 is one past the limit of 255, and 4294967296 is one past 32 bits, so it must be refused
  // rather than wrap to 0.
  for (const char* bad : {"", "+", "-1", "256", " 5", "5 ", "++5", "0x5", "4294967296"}) {
    EXPECT_FALSE(parse_unsigned(bad, std::string_view(bad) == "4294967296" ? UINT32_MAX : 255))
        << bad;
  }
}

TEST(DebugQuote, EscapesQuotesControlsAndInvalidBytes) {
  EXPECT_EQ(debug_quote("abc"), "\"abc\"");
  EXPECT_EQ(debug_quote(""), "\"\"");
  EXPECT_EQ(debug_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(debug_quote("\n\t\x01"), "\"\\n\\t\\u{1}\"");
  EXPECT_EQ(debug_quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(debug_quote("\xFF"), "\"\\xFF\"");
}

// Backslashes stay single here, so the result cannot be turned back into the input without doubt.
TEST(EscapeControls, EscapesOnlyControlCharacters) {
  EXPECT_EQ(escape_controls("plain \"name\" with \\"), "plain \"name\" with \\");
  EXPECT_EQ(escape_controls("a\nb\x1b[31m"), "a\\nb\\u{1b}[31m");
}

TEST(ControlEscapes, C0DelAndC1AreEscapedOtherCharactersKept) {
  struct Case {
    const char* text;
    const char* quoted;   // debug_quote without its quotes
    const char* escaped;  // escape_controls
  };
  for (const Case& c : {
           // C1 controls are two bytes in UTF-8, C2 80 to C2 9F. Some literals are split because a
           // following b or 2 would be read as part of the hex escape.
           Case{"\x1b[2J", "\\u{1b}[2J", "\\u{1b}[2J"}, Case{"\x7F", "\\u{7f}", "\\u{7f}"},
           Case{"\xC2\x80", "\\u{80}", "\\u{80}"},
           Case{"a\xC2\x85"
                "b",
                "a\\u{85}b", "a\\u{85}b"},
           Case{"\xC2\x9B"
                "2J",
                "\\u{9b}2J", "\\u{9b}2J"},
           Case{"\xC2\x9F", "\\u{9f}", "\\u{9f}"},
           Case{"\xC2\xA0\xC3\xA9\xE2\x80\x8B", "\xC2\xA0\xC3\xA9\xE2\x80\x8B",
                "\xC2\xA0\xC3\xA9\xE2\x80\x8B"},            // NBSP, e-acute, zero-width space stay
           Case{"\"\x9B\"", "\\\"\\x9B\\\"", "\"\\x9B\""},  // a lone byte, not UTF-8
       }) {
    EXPECT_EQ(debug_quote(c.text), std::string("\"") + c.quoted + "\"") << c.quoted;
    EXPECT_EQ(escape_controls(c.text), c.escaped) << c.escaped;
    EXPECT_TRUE(needs_escapes(c.text) == (std::string_view(c.text) != c.escaped)) << c.escaped;
  }
}

TEST(PercentDecode, DecodesValidEscapesOnly) {
  EXPECT_EQ(percent_decode("a%20b"), "a b");
  EXPECT_EQ(percent_decode("%2F%2f"), "//");
  EXPECT_EQ(percent_decode("100%"), "100%");
  // Neither a non-hex pair nor an escape cut off by the end of the text is an error; both pass
  // through unchanged.
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  // Decoding can yield bytes that are not UTF-8, so a caller that needs text must check the
  // result.
  EXPECT_FALSE(is_valid_utf8(percent_decode("%FF")));
  EXPECT_TRUE(is_valid_utf8(percent_decode("%C3%A9")));
}

TEST(Trim, DropsAsciiWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(trim(" \t 3/4/5.png\r\n"), "3/4/5.png");
  EXPECT_EQ(trim("a b"), "a b");
  EXPECT_EQ(trim(" \v\f "), "");
  EXPECT_EQ(trim(""), "");
}

}  // namespace
}  // namespace quillmap
