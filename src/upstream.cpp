/*
 * Builds a tile's URL from a template and fetches it over HTTP, sorting each outcome into one of
 * three: bytes, an empty optional when upstream answers 404, or an error text. Failures before the
 * body and 429 answers are tried again after a growing pause; the other outcomes end the fetch at
 * once.
 */
#include "upstream.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include "log.hpp"

namespace quillmap {
namespace {

constexpr std::string_view kLogTarget = "quillmap::upstream";
constexpr int kAttempts = 3;

// Builds the result in a second string and searches on past each match, so inserted text is never
// searched again. `from` must not be empty, or the search would match the same place forever.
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

}  // namespace

std::string build_tile_url(std::string_view url_template, std::uint8_t z, std::uint32_t x,
                           std::uint32_t y) {
  std::string url(url_template);
  replace_all(url, "{z}", std::to_string(z));
  replace_all(url, "{x}", std::to_string(x));
  replace_all(url, "{y}", std::to_string(y));
  return url;
}

std::string status_text(long status) {
  namespace http = boost::beast::http;
  auto code = http::int_to_status(static_cast<unsigned>(status));
  // The range is checked on the long itself, since the cast to unsigned could turn an out-of-range
  // value into a known code. 503 gives "503 Service Unavailable", 299 the unknown text.
  if (code == http::status::unknown || status < 100 || status > 999) {
    return fmt::format("{} <unknown status code>", status);
  }
  return fmt::format("{} {}", status, std::string_view(http::obsolete_reason(code)));
}

// The strings are taken by value so that they live in the coroutine across its suspensions; client
// is a reference and must outlive the fetch.
boost::asio::awaitable<Result<std::optional<Bytes>>> fetch_upstream(
    HttpClient& client, std::string url_template, std::uint8_t z, std::uint32_t x, std::uint32_t y,
    std::string user_agent, std::chrono::milliseconds backoff_unit) {
  const std::string url = build_tile_url(url_template, z, x, y);
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  std::uint64_t backoff_secs = 2;
  // Needs no bound of its own: on the last attempt every branch returns.
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt + 1 == kAttempts;
    ClientResult result = co_await client.get(url, user_agent);
    if (!result) {
      const ClientFailure& failure = result.error();
      if (failure.kind == ClientFailure::Kind::Body || last) co_return fail(failure.description);
      log::warn(kLogTarget,
                fmt::format("Request error (attempt {}): {}", attempt + 1, failure.description));
    } else if (result->status >= 200 && result->status <= 299) {
      // A missing body becomes empty bytes, so success always holds a value and stays distinct
      // from a 404.
      co_return std::optional<Bytes>{result->body ? result->body : make_bytes({})};
    } else if (result->status == 404) {
      co_return std::optional<Bytes>{};
    } else if (result->status == 429) {
      if (last) co_return fail(fmt::format("Rate limited after {} attempts: {}", kAttempts, url));
      log::warn(kLogTarget,
                fmt::format("Rate limited (429) fetching tile z={} x={} y={}, backing off {}s", z,
                            x, y, backoff_secs));
    } else {
      co_return fail(fmt::format("Upstream {} for {}", status_text(result->status), url));
    }
    // Pauses one backoff_unit after the first attempt (2 / 2) and two after the second (4 / 2).
    pause.expires_after(backoff_unit * static_cast<long>(backoff_secs / 2));
    co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    backoff_secs *= 2;
  }
}

}  // namespace quillmap
