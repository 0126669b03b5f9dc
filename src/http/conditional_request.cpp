/*
 * Compares entity tags for If-None-Match and converts between Unix seconds and HTTP dates.
 * none_match_lists works through its list by calling take_entity_tag, which cuts one tag at a time
 * off the front of a view without copying. Dates are written from fixed English names and read by
 * libcurl.
 */
#include "http/conditional_request.hpp"

#include <curl/curl.h>

#include <array>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace quillmap {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t';
}

// etagc: any visible character but the double quote, or obs-text.
bool is_tag_char(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and fail the last
  // test.
  auto u = static_cast<unsigned char>(c);
  return u == 0x21 || (u >= 0x23 && u <= 0x7e) || u >= 0x80;
}

// The opaque part of an entity tag (between its quotes) at the start of text,
// consumed from text; nothing when text does not start with a clean tag.
std::optional<std::string_view> take_entity_tag(std::string_view& text) {
  // Dropping the weak mark makes `W/"a"` equal to `"a"`. It stays dropped when the rest is
  // malformed, so a caller has to give up on the text after a failure.
  if (text.starts_with("W/")) text.remove_prefix(2);
  if (!text.starts_with('"')) return std::nullopt;
  std::size_t close = 1;
  while (close < text.size() && is_tag_char(text[close])) ++close;
  if (close == text.size() || text[close] != '"') return std::nullopt;
  // For `"abc", "d"` close is 4: the result is abc and `, "d"` remains.
  std::string_view opaque = text.substr(1, close - 1);
  text.remove_prefix(close + 1);
  return opaque;
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

bool none_match_lists(std::string_view if_none_match, std::string_view etag) {
  std::string_view wanted = etag;
  auto own = take_entity_tag(wanted);
  // etag must be exactly one tag with nothing after it.
  if (!own || !wanted.empty()) return false;
  std::string_view rest = trim_spaces(if_none_match);
  if (rest == "*") return true;
  bool named = false;
  bool any_tag = false;
  // #entity-tag: elements separated by commas, empty elements allowed.
  while (!rest.empty()) {
    if (rest.front() == ',' || is_space(rest.front())) {
      rest.remove_prefix(1);
      continue;
    }
    auto tag = take_entity_tag(rest);
    if (!tag) return false;
    any_tag = true;
    // A match is remembered rather than returned, because a malformed element further on still
    // makes the answer false, as in `"a", b`.
    named = named || *tag == *own;
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    // Two tags need a comma between them, so `"a" "b"` is refused.
    if (!rest.empty() && rest.front() != ',') return false;
  }
  return any_tag && named;
}

std::string http_date(std::int64_t unix_seconds) {
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                            "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t time = unix_seconds < 0 ? 0 : static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  // Fails when the year does not fit; the epoch then stands in, which keeps the name lookups below
  // in range.
  if (::gmtime_r(&time, &parts) == nullptr) {
    time = 0;
    ::gmtime_r(&time, &parts);
  }
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[parts.tm_wday],
                     parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                     parts.tm_min, parts.tm_sec);
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  // The longest form, asctime's, has 24 characters; room for some spaces.
  std::array<char, 48> terminated{};
  // Leaves at least one zero byte after the copy as terminator, so 47 characters are the most
  // accepted.
  if (text.empty() || text.size() >= terminated.size()) return std::nullopt;
  // curl would stop at an embedded zero byte and accept a date followed by anything.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::memcpy(terminated.data(), text.data(), text.size());
  std::time_t time = ::curl_getdate(terminated.data(), nullptr);
  // curl_getdate returns -1 on failure, so times before 1970 also give nothing.
  if (time < 0) return std::nullopt;
  return static_cast<std::int64_t>(time);
}

}  // namespace quillmap
