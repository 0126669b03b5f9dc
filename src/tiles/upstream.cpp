/*
 * Fetches one tile over HTTP, retrying where that may help, and falls back from a layer's primary
 * source to its second one. fetch_from_sources walks the configured sources in order and calls
 * fetch_upstream for each; that builds the URL, sends up to kAttempts requests and turns the last
 * reply into an answer or an error. Cancellation comes back as an ordinary error from
 * fetch_upstream, so both coroutines test the cancellation state after each wait before they trust
 * a result.
 */
#include "tiles/upstream.hpp"

#include <array>
#include <unordered_map>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"

namespace quillmap {
namespace {

constexpr std::string_view kLogTarget = "quillmap::upstream";
// The failed primary is reported under the tile route's target, as it always has been.
constexpr std::string_view kRoutesLogTarget = "quillmap::routes";
constexpr int kAttempts = 3;

// Copies into a new string in one pass, so inserted text is not searched again. from must not be
// empty: an empty match would never move start forward.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(from, start)) != std::string::npos;
       start = at + from.size()) {
    out.append(text, start, at - start);
    out += to;
  }
  out.append(text, start);
  text = std::move(out);
}

// The registered reason phrase of a status code, or nothing.
std::string_view reason_phrase(long status) {
  // Built once, on the first call; the views point at string literals, so returning them is sound.
  static const std::unordered_map<long, std::string_view> phrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto found = phrases.find(status);
  return found == phrases.end() ? std::string_view{} : found->second;
}

}  // namespace

// For example "/{z}/{x}/{y}.png" with 3, 4, 2 gives "/3/4/2.png". A placeholder missing from the
// template is simply not filled in. std::to_string promotes the 8-bit z to int, so it is written
// as a number and not as a character.
std::string build_tile_url(std::string_view url_template, std::uint8_t z, std::uint32_t x,
                           std::uint32_t y) {
  std::string url(url_template);
  replace_all(url, "{z}", std::to_string(z));
  replace_all(url, "{x}", std::to_string(x));
  replace_all(url, "{y}", std::to_string(y));
  return url;
}

// The order matters only for the missing result, which has to be ruled out before the status is
// read. An unconditional 304 falls through to OtherStatus, in step with fetch_upstream, which
// fails on it.
metrics::FetchResult classify(const ClientResult& result, bool conditional) {
  using metrics::FetchResult;
  if (!result) return FetchResult::NoResponse;
  if (result->status >= 200 && result->status <= 299) return FetchResult::Ok;
  if (result->status == 304 && conditional) return FetchResult::NotModified;
  if (result->status == 404) return FetchResult::NotFound;
  if (result->status == 429) return FetchResult::RateLimited;
  return FetchResult::OtherStatus;
}

std::string status_text(long status) {
  std::string_view reason = reason_phrase(status);
  return fmt::format("{} {}", status, reason.empty() ? "<unknown status code>" : reason);
}

// g++ 12 takes the release of this coroutine's frame for a mismatched delete
// once enough is inlined into it (GCC PR 109224, a false positive on Asio's
// frame allocator).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// The template and user agent are taken by value, so the coroutine frame owns them across
// suspensions. client, series, validators and places are only referred to and must outlive the
// fetch.
boost::asio::awaitable<Result<UpstreamAnswer>> fetch_upstream(
    HttpClient& client, std::string url_template, std::uint8_t z, std::uint32_t x, std::uint32_t y,
    std::string user_agent, std::chrono::milliseconds backoff_unit, metrics::LayerSeries* series,
    metrics::Upstream upstream, const TileValidators* validators, FifoLimiter* places) {
  metrics::FetchTimer timing(series, upstream);
  const std::string url = build_tile_url(url_template, z, x, y);
  ExtraHeaders conditions;
  if (validators != nullptr && !validators->etag.empty()) {
    conditions.emplace_back("if-none-match", validators->etag);
  }
  if (validators != nullptr && !validators->last_modified.empty()) {
    conditions.emplace_back("if-modified-since", validators->last_modified);
  }
  // Validators that are present but both empty add no header, so the request counts as
  // unconditional and a 304 to it is an error.
  const bool conditional = !conditions.empty();
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  // Doubles after each pause, and half of it is the number of units waited: 2 gives one unit, 4
  // gives two. With the default unit of 2 s the pauses are thus 2 s and 4 s, the same figures the
  // 429 warning prints; another unit changes the pauses but not the printed figures.
  std::uint64_t backoff_secs = 2;
  for (int attempt = 0;; ++attempt) {
    // True at attempt 2, the third request. Each branch that would retry returns when this is set,
    // which is what ends the loop and spares a pause after the final try.
    const bool last = attempt + 1 == kAttempts;
    if (cancelled(cancellation)) co_return fail("cancelled");
    ClientResult result;
    {
      // Declared in this inner block so that the place is given up as soon as the reply is in.
      // Moved outside it, the place would be held through the back-off pause and keep other
      // fetches waiting.
      std::optional<FifoLimiter::Place> place;
      if (places != nullptr) {
        bool waited = false;
        place = co_await places->take(&waited);
        if (waited && series != nullptr) series->count_upstream_queue_wait();
        // The wait may end without a place, or with one after the caller has gone; in both cases
        // no request is sent.
        if (!place || cancelled(cancellation)) co_return fail("cancelled");
      }
      result = co_await client.get(url, user_agent, conditions);
    }
    // Tested before the attempt is reported to the timer, so a request cut short by cancellation
    // is not classed as NoResponse.
    if (cancelled(cancellation)) co_return fail("cancelled");
    timing.attempt(classify(result, conditional));
    if (!result) {
      const ClientFailure& failure = result.error();
      // A failure while reading the body is final even on the first attempt; other request
      // failures are retried until the last one.
      if (failure.kind == ClientFailure::Kind::Body || last) co_return fail(failure.description);
      log::warn(kLogTarget,
                fmt::format("Request error (attempt {}): {}", attempt + 1, failure.description));
    } else if (result->status >= 200 && result->status <= 299) {
      // A 2xx without a body still yields a non-null, empty buffer. All of 200 to 299 lands here,
      // 204 included.
      co_return UpstreamAnswer{UpstreamAnswer::Kind::Tile,
                               result->body ? result->body : make_bytes({}),
                               {std::move(result->etag), std::move(result->last_modified)}};
    } else if (result->status == 404) {
      // The default kind is NotFound, with no bytes and no validators.
      co_return UpstreamAnswer{};
    } else if (result->status == 304 && conditional) {
      co_return UpstreamAnswer{UpstreamAnswer::Kind::NotModified,
                               nullptr,
                               {std::move(result->etag), std::move(result->last_modified)}};
    } else if (result->status == 429) {
      if (last) co_return fail(fmt::format("Rate limited after {} attempts: {}", kAttempts, url));
      log::warn(kLogTarget,
                fmt::format("Rate limited (429) fetching tile z={} x={} y={}, backing off {}s", z,
                            x, y, backoff_secs));
    } else {
      // Every other status ends the fetch at once: a 503 is not retried, unlike a 429.
      co_return fail(fmt::format("Upstream {} for {}", status_text(result->status), url));
    }
    pause.expires_after(backoff_unit * static_cast<long>(backoff_secs / 2));
    // as_tuple returns the wait's error code instead of throwing it, so a cancelled pause reaches
    // the check at the top of the loop and ends as "cancelled".
    co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    backoff_secs *= 2;
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// layer, user_agent and watch are held by reference across the waits, and the source table points
// into layer, so all must stay alive until the result is in.
boost::asio::awaitable<SourcesResult> fetch_from_sources(
    HttpClient& client, const LayerConfig& layer, std::string_view layer_name, std::uint8_t z,
    std::uint32_t x, std::uint32_t y, const std::string& user_agent,
    std::chrono::milliseconds backoff_unit, metrics::LayerSeries* series, ClientWatch& watch,
    const TileValidators* primary_validators, FifoLimiter* places) {
  struct Source {
    const std::string* url_template;
    metrics::Upstream upstream;
  };
  // The second slot holds a null template pointer until a fallback fills it; the loop must
  // therefore stop at source_count, not at the array's size.
  std::array<Source, 2> sources = {Source{&layer.upstream_url, metrics::Upstream::Primary}};
  std::size_t source_count = 1;
  if (layer.fallback_upstream_url) {
    sources[source_count++] = {&*layer.fallback_upstream_url, metrics::Upstream::Fallback};
  }
  const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  for (std::size_t i = 0; i < source_count; ++i) {
    const Source& source = sources[i];
    const bool primary = source.upstream == metrics::Upstream::Primary;
    Result<UpstreamAnswer> fetched;
    {
      // Scoped to the one fetch, so the watch ends before the result is examined and starts afresh
      // for the fallback.
      ClientWatch::Scope watching(watch);
      fetched = co_await fetch_upstream(client, *source.url_template, z, x, y, user_agent,
                                        backoff_unit, series, source.upstream,
                                        primary ? primary_validators : nullptr, places);
    }
    // Must come before the result is looked at: a cancelled fetch is an error like any other, and
    // would be logged as a failed primary and followed by a request to the fallback.
    if (cancelled(cancellation)) co_return SourcesResult{SourcesResult::Kind::Cancelled, nullptr};
    if (fetched && fetched->kind == UpstreamAnswer::Kind::Tile) {
      if (!primary) fetched->validators = {};
      co_return SourcesResult{SourcesResult::Kind::Fetched, std::move(fetched->bytes),
                              std::move(fetched->validators)};
    }
    if (fetched && fetched->kind == UpstreamAnswer::Kind::NotModified) {
      co_return SourcesResult{SourcesResult::Kind::NotModified, nullptr,
                              std::move(fetched->validators)};
    }
    // Tile and NotModified have returned above, so a value here means a 404. From the fallback a
    // 404 is not taken as proof that the tile is missing: it leaves the loop and ends as Failed.
    if (primary && fetched) co_return SourcesResult{SourcesResult::Kind::NotFound, nullptr};
    if (primary) {
      log::warn(kRoutesLogTarget, "Primary upstream failed",
                {{"layer", layer_name},
                 {"z", std::uint64_t{z}},
                 {"x", std::uint64_t{x}},
                 {"y", std::uint64_t{y}},
                 {"err", std::string_view(fetched.error().message)}});
    }
  }
  // Reached when the primary failed and the fallback is absent, failed too or answered 404. The
  // fallback's own error is not logged here.
  co_return SourcesResult{SourcesResult::Kind::Failed, nullptr};
}

}  // namespace quillmap
