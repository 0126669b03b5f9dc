/*
 * Checks two pure helpers with tables of literal input: matching an If-None-Match value against
 * one entity tag, and turning Unix seconds into HTTP dates and back. Every row stands alone, and a
 * failing row prints its input.
 */
#include "http/conditional_request.hpp"

#include <gtest/gtest.h>

namespace quillmap {
namespace {

TEST(NoneMatch, EntityTagListsTable) {
  const std::string_view tag = "\"abc-1\"";
  struct Case {
    std::string_view header;
    bool named;
  };
  // One malformed member spoils the whole list: `"abc-1" x` names nothing although its first tag
  // matches. A star counts only when it stands alone.
  for (const Case& c : {
           Case{"\"abc-1\"", true},
           Case{"W/\"abc-1\"", true},
           Case{"*", true},
           Case{" * ", true},
           Case{"\"x\",\"abc-1\"", true},
           Case{",, \"x\" ,\tW/\"abc-1\"\t,", true},
           Case{"\"x\"", false},
           Case{"\"\"", false},
           Case{"", false},
           Case{",", false},
           Case{"abc-1", false},
           Case{"\"abc-1", false},
           Case{"w/\"abc-1\"", false},
           Case{"W/ \"abc-1\"", false},
           Case{"\"abc-1\"\"x\"", false},
           Case{"\"abc-1\" x", false},
           Case{"\"a\"bc-1\"", false},
           Case{"*, \"abc-1\"", false},
           Case{"\"x\", *", false},
           Case{"\"abc-1\";q=1", false},
       }) {
    EXPECT_EQ(none_match_lists(c.header, tag), c.named) << c.header;
  }
  // A W/ prefix on the second argument is ignored too, so the comparison is weak on both sides.
  EXPECT_TRUE(none_match_lists("\"abc-1\"", "W/\"abc-1\""));
  EXPECT_FALSE(none_match_lists("*", "not a tag"));
}

TEST(HttpDate, FormatsImfFixdate) {
  EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(http_date(4102444799), "Thu, 31 Dec 2099 23:59:59 GMT");
  // Times before the epoch are clamped to 0, not written as a 1969 date.
  EXPECT_EQ(http_date(-1), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(HttpDate, ParsesTheThreeFormsAndNothingElse) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> time;
  };
  // The row with the embedded NUL passes its length, 30, because a plain literal would end at the
  // NUL.
  for (const Case& c : {
           Case{"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
           Case{"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
           Case{"Sun Nov  6 08:49:37 1994", 784111777},
           Case{"", std::nullopt},
           Case{"garbage", std::nullopt},
           Case{"Sun, 06 Nov 1994 08:49:37 GMT and a very long tail of words", std::nullopt},
           Case{std::string_view("Sun, 06 Nov 1994\0 08:49:37 GMT", 30), std::nullopt},
       }) {
    EXPECT_EQ(parse_http_date(c.text), c.time) << c.text;
  }
  for (std::int64_t t : {0LL, 784111777LL, 1700000000LL, 4102444799LL}) {
    EXPECT_EQ(parse_http_date(http_date(t)), t) << t;
  }
}

}  // namespace
}  // namespace quillmap
