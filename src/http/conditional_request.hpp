// The conditions a GET or HEAD request puts on its answer (If-None-Match and
// If-Modified-Since) and the pieces an answer's validators are checked with:
// the entity-tag list of If-None-Match and the HTTP date of If-Modified-Since
// and Last-Modified. What the conditions mean for a resource is its route's
// business; the route gets them from the router (Router::get_conditional).
//
//   if (conditions.if_none_match.empty()) { ... use if_modified_since ... }
//   else if (none_match_lists(conditions.if_none_match, etag)) answer_304();
//   response.headers.emplace_back("last-modified", http_date(fetched_at));
//
// Beast reads no entity-tag lists, so none_match_lists is a small parser of its
// own; dates are read by libcurl. Everything here is pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmap {

// The request's If-None-Match and If-Modified-Since values, empty when absent;
// they view the request and live as long as its handler runs.
struct RequestConditions {
  std::string_view if_none_match;
  std::string_view if_modified_since;
};

// True when the If-None-Match value is "*" or a list naming etag by the weak
// comparison (a "W/" on either side does not count), as If-None-Match compares.
// etag is an entity tag as an ETag header carries it, quotes included. A value
// that is not "*" or a clean list of entity tags names nothing.
bool none_match_lists(std::string_view if_none_match, std::string_view etag);

// The time as an IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT", whatever the
// locale. Times before 1970 are taken as 1970-01-01 00:00:00.
std::string http_date(std::int64_t unix_seconds);

// The time an HTTP date names (an IMF-fixdate, or the obsolete RFC 850 and
// asctime forms, as libcurl's curl_getdate reads them); nothing when the text is
// none of them or is longer than any date.
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace quillmap
