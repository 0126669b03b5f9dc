// Fetching one tile from an upstream tile server: the URL template with {z}, {x}
// and {y} replaced, up to three attempts, a back-off pause of 2 s and then 4 s
// after a failed request or a 429, and one of three outcomes; asked
// conditionally (revalidate_upstream), a fourth: not modified.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "http/http_client.hpp"
#include "http/router.hpp"
#include "metrics/registry.hpp"
#include "runtime/fifo_limiter.hpp"
#include "storage/tile_validators.hpp"

namespace quillmap {

// The template with every "{z}", then "{x}", then "{y}" replaced by the decimal value.
std::string build_tile_url(std::string_view url_template, std::uint8_t z, std::uint32_t x,
                           std::uint32_t y);

// "503 Service Unavailable", or "599 <unknown status code>".
std::string status_text(long status);

// True once the coroutine of this cancellation state has been cancelled: its
// caller has stopped waiting for it.
inline bool cancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

// How the metrics name what one upstream request came back with; a 304 is
// NotModified only for a conditional request, else another status.
metrics::FetchResult classify(const ClientResult& result, bool conditional = false);

// What one fetch from an upstream came to.
struct UpstreamAnswer {
  enum class Kind {
    Tile,         // bytes holds the tile (a 2xx)
    NotFound,     // 404
    NotModified,  // 304 to the conditional request: the copy asked about is current
  };
  Kind kind = Kind::NotFound;
  Bytes bytes;
  TileValidators validators = {};  // the answer's ETag and Last-Modified (Tile, NotModified)
};

// The tile (a 2xx), NotFound (404), or an error with a one-line message.
// backoff_unit is the first pause; the second is twice as long. Holds no thread
// while waiting; logs the retry warnings under "quillmap::upstream". The fetch
// is counted in the layer's series as from `upstream` (null: not counted).
// Cancelled (terminal cancellation of the calling coroutine), it ends at its
// current wait, a request or a pause, with the error "cancelled" and logs
// nothing more. Asked conditionally when validators is given and not empty:
// "if-none-match" carries its ETag, "if-modified-since" its Last-Modified, at
// every attempt, and a 304 ends the fetch with NotModified (counted as such); a
// 304 to an unconditional request is an error as any other unexpected status.
// With `places` (the layer's max_upstream_requests), each request holds a place
// while it is sent, and waits for one first (counted in the series); pauses
// hold none.
boost::asio::awaitable<Result<UpstreamAnswer>> fetch_upstream(
    HttpClient& client, std::string url_template, std::uint8_t z, std::uint32_t x, std::uint32_t y,
    std::string user_agent, std::chrono::milliseconds backoff_unit = std::chrono::seconds(2),
    metrics::LayerSeries* series = nullptr, metrics::Upstream upstream = metrics::Upstream::Primary,
    const TileValidators* validators = nullptr, FifoLimiter* places = nullptr);

// What asking a layer's sources for a tile came to.
struct SourcesResult {
  enum class Kind {
    Fetched,      // bytes holds the tile
    NotFound,     // the primary says the tile does not exist
    Failed,       // no source gave it
    Cancelled,    // the calling coroutine was cancelled (its client went away)
    NotModified,  // the primary, asked with validators, says the copy is current
  };
  Kind kind = Kind::Failed;
  Bytes bytes;
  // The primary's ETag and Last-Modified with Fetched (empty when the fallback
  // gave the tile) or NotModified: a fallback's are not comparable with them.
  TileValidators validators = {};
};

// Asks the layer's primary upstream with fetch_upstream, then its fallback when
// one is configured and the primary failed (never after a 404). A failed primary
// logs the WARN line "Primary upstream failed" with the layer, the tile and the
// error. The client is watched around each fetch; a cancelled coroutine ends
// after the fetch in progress with Cancelled. With primary_validators, the
// primary alone is asked conditionally; the fallback
// never is. Both fetches share `places`.
boost::asio::awaitable<SourcesResult> fetch_from_sources(
    HttpClient& client, const LayerConfig& layer, std::string_view layer_name, std::uint8_t z,
    std::uint32_t x, std::uint32_t y, const std::string& user_agent,
    std::chrono::milliseconds backoff_unit, metrics::LayerSeries* series, ClientWatch& watch,
    const TileValidators* primary_validators = nullptr, FifoLimiter* places = nullptr);

}  // namespace quillmap
