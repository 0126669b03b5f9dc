// One refresh per tile at a time (the key coalesce_misses): the first request
// for a tile that must be fetched starts the refresh as a coroutine of its own;
// requests for the same tile that come while it is in flight wait for its
// result instead of fetching again, and every one of them gets the same
// outcome (the same bytes, or the same 404 or failure, which each answers by
// serve_tile's rules). The tile is stored once.
//
// The refresh belongs to no client. Each waiter watches its own client while it
// waits; a waiter whose client goes away leaves, and only when the last one has
// left before the result does the refresh end, cancelled at its current wait as
// an abandoned request's fetch is (a refresh that has its bytes stores them
// anyway). A background refresh waits as a client that never leaves, so it
// keeps a refresh alive. A waiter resumes on its own executor.
//
//   TileRefresh got = co_await coalesced_refresh(state, layer, "osm", z, x, y, client);
//
// With coalesce_misses off, coalesced_refresh is refresh_tile. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/mutex.hpp"
#include "http/router.hpp"

namespace quillmap {

struct AppState;
struct LayerState;
struct TileRefresh;

// A layer's refreshes in flight, by tile. Create it with make_shared.
class RefreshesInFlight : public std::enable_shared_from_this<RefreshesInFlight> {
 public:
  using Tile = std::tuple<std::uint8_t, std::uint32_t, std::uint32_t>;
  struct Entry;  // one refresh and its waiters

  // The tile's refresh to wait for, counting the caller among its waiters, or
  // a new one (created true) whose refresh the caller starts; one that every
  // waiter has left, or that has ended, is never given out again.
  // A new refresh runs on `executor`, which must be serial.
  std::shared_ptr<Entry> enter(const Tile& tile, const boost::asio::any_io_executor& executor,
                               bool& created);
  // Forgets the tile's refresh if it is still `entry`.
  void remove(const Tile& tile, const Entry* entry);
  // The number of tiles with a refresh in flight.
  std::size_t size() const;

 private:
  mutable Mutex mutex_;
  std::map<Tile, std::shared_ptr<Entry>> entries_ GUARDED_BY(mutex_);
};

// The outcome of the tile's refresh, shared with the other requests for the
// tile through the layer's refreshes_in_flight when coalesce_misses is on;
// otherwise refresh_tile's. Must be awaited on a serial executor (a
// connection's, or a strand), which the shared refresh also runs on when this
// call starts it. Kind Cancelled: the client went away (or the coroutine was
// cancelled) before the result. `layer` is the state's layer named layer_name.
boost::asio::awaitable<TileRefresh> coalesced_refresh(
    const AppState& state, const std::shared_ptr<const LayerState>& layer,
    std::string_view layer_name, std::uint8_t z, std::uint32_t x, std::uint32_t y,
    ClientWatch& watch);

}  // namespace quillmap
