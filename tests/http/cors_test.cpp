/*
 * Checks the three steps of the cross-origin policy. parse_origin turns configured text into the
 * exact form a browser sends, or gives a reason for refusing it. allowed_origin then compares a
 * request's origin with that list as plain text, which works only if the list is already in that
 * form. is_header_name_list guards text meant for a header value, so line breaks and other
 * separators must fail.
 */
#include "http/cors.hpp"

#include <gtest/gtest.h>

namespace quillmap {
namespace {

// Scheme and host become lower case, the scheme's own default port is dropped and the port loses
// leading zeros. Port 443 goes with https but stays with http, where the default is 80.
TEST(ParseOrigin, GivesTheFormBrowsersSend) {
  struct Case {
    const char* text;
    const char* origin;
  };
  for (const Case& c : {
           Case{"https://maps.example.org", "https://maps.example.org"},
           Case{"HTTPS://Maps.Example.ORG", "https://maps.example.org"},
           Case{"https://maps.example.org:443", "https://maps.example.org"},
           Case{"http://maps.example.org:80", "http://maps.example.org"},
           Case{"http://maps.example.org:443", "http://maps.example.org:443"},
           Case{"http://127.0.0.1:08000", "http://127.0.0.1:8000"},
           Case{"http://[::1]:8000", "http://[::1]:8000"},
           Case{"http://[::1]", "http://[::1]"},
           Case{"http://[FE80::1]:80", "http://[fe80::1]"},
           Case{"capacitor://localhost", "capacitor://localhost"},
           Case{"https://xn--bcher-kva.example", "https://xn--bcher-kva.example"},
       }) {
    auto origin = parse_origin(c.text);
    ASSERT_TRUE(origin) << c.text << ": " << origin.error();
    EXPECT_EQ(*origin, c.origin) << c.text;
  }
}

TEST(ParseOrigin, RejectsWhatIsNotSchemeHostPort) {
  struct Case {
    const char* text;
    const char* reason;
  };
  for (const Case& c : {
           // "null" is what browsers send for an opaque origin; it has no "://", so it cannot be
           // listed.
           Case{"maps.example.org", "expected scheme://host[:port]"},
           Case{"null", "expected scheme://host[:port]"},
           Case{"", "expected scheme://host[:port]"},
           Case{"https://maps.example.org/",
                "an origin has no path, query or fragment, not even a trailing /"},
           Case{"https://maps.example.org/map", "an origin has no path"},
           Case{"https://maps.example.org?a", "an origin has no path"},
           Case{"https://user@maps.example.org", "an origin has no user name or password"},
           Case{"1http://a", "the scheme is not valid"},
           Case{"://a", "the scheme is not valid"},
           Case{"https://", "the host is missing"},
           Case{"https://:8080", "the host is missing"},
           Case{"https://a b", "the host is not valid"},
           Case{"https://a\r\nX: y", "the host is not valid"},
           Case{"https://[::1", "the host is not valid"},
           Case{"https://b\xC3\xBC"
                "cher.example",
                "the host must be ASCII"},
           Case{"https://a:", "the port must be a number from 1 to 65535"},
           Case{"https://a:0", "the port must be a number from 1 to 65535"},
           Case{"https://a:65536", "the port must be a number from 1 to 65535"},
           Case{"https://a:+80", "the port must be a number from 1 to 65535"},
           Case{"https://[::1]:x", "the port must be a number from 1 to 65535"},
       }) {
    // The result holds either the origin or a reason, and the reason may be read only after a
    // failure.
    auto origin = parse_origin(c.text);
    ASSERT_FALSE(origin) << c.text;
    // Only the start is compared, so the short "an origin has no path" also matches the longer
    // message that names the query and fragment.
    EXPECT_TRUE(origin.error().starts_with(c.reason)) << c.text << ": " << origin.error();
  }
}

TEST(AllowedOrigin, StarOrAnExactListMember) {
  // With the star set the request's origin does not matter; even an empty one gets "*".
  CorsPolicy any{true, {}};
  EXPECT_EQ(allowed_origin(any, "https://a.example"), "*");
  EXPECT_EQ(allowed_origin(any, ""), "*");

  CorsPolicy listed{false, {"https://a.example", "http://127.0.0.1:8000"}};
  EXPECT_EQ(allowed_origin(listed, "http://127.0.0.1:8000"), "http://127.0.0.1:8000");
  for (const char* origin :
       {"", "null", "https://A.example", "https://a.example/", "https://a.example:443",
        "https://a.examplex", "https://a.example, x"}) {
    EXPECT_EQ(allowed_origin(listed, origin), "") << origin;
  }
}

TEST(HeaderNameList, OnlyTokensSeparatedByCommas) {
  // Spaces and tabs may surround a comma, and "*" passes because it is itself a token character.
  for (const char* text :
       {"x-api-key", "authorization,x-api-key", "a, b", "a ,\tb", "*", "x_custom.header~1"}) {
    EXPECT_TRUE(is_header_name_list(text)) << text;
  }
  // Empty items fail wherever they stand, and so does a blank inside a name. Colon, semicolon,
  // quote and slash are HTTP delimiters, not token characters.
  for (const char* text : {"", " ", "a,", ",a", "a,,b", "a b", "a\r\nx-injected: 1", "a\nb", "a\rb",
                           "a\x01", "a\x7f", "caf\xC3\xA9", "a:b", "a;b", "\"a\"", "a/b"}) {
    EXPECT_FALSE(is_header_name_list(text)) << text;
  }
}

}  // namespace
}  // namespace quillmap
