// Refreshing stale tiles in the background (the optional key
// refresh_stale_in_background): a request that finds a stale tile with a
// readable copy answers from that copy at once and hands the tile here. The
// refresh asks the layer's sources as a request would (primary, fallback,
// retries, the same log lines) and stores what it gets; an upstream 404 or a
// failure leaves the cached copy as it is, and a later request tries again.
//
// Each layer runs at most background_refresh_slots refreshes at once and one per
// tile: a request for a tile being refreshed starts nothing, and a tile that
// finds every slot taken is refreshed by a later request. A refresh belongs to
// no client: it goes on when the request that started it is gone.
//
//   refresh_in_background(state, layer, "osm", z, x, y, executor);  // returns at once
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string_view>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>

#include "base/mutex.hpp"

namespace quillmap {

struct AppState;
struct LayerState;

// The refreshes a layer is running.
class BackgroundRefreshes {
 public:
  using Tile = std::tuple<std::uint8_t, std::uint32_t, std::uint32_t>;

  // Holds a slot and the tile's place until destroyed; movable.
  class Slot {
   public:
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class BackgroundRefreshes;
    Slot(BackgroundRefreshes* owner, Tile tile) : owner_(owner), tile_(tile) {}
    BackgroundRefreshes* owner_;
    Tile tile_;
  };

  enum class Begin { Started, AlreadyRunning, NoSlot };

  explicit BackgroundRefreshes(std::size_t slots) : slots_(slots) {}

  // A slot for the tile's refresh, unless one runs for the tile already or every
  // slot is taken; `begun` says which. The refreshes must outlive the slot.
  std::unique_ptr<Slot> begin(const Tile& tile, Begin& begun);
  bool running(const Tile& tile) const;

 private:
  void end(const Tile& tile);

  const std::size_t slots_;
  mutable Mutex mutex_;
  std::set<Tile> running_ GUARDED_BY(mutex_);
};

// Starts a refresh of the tile on `executor`, unless the layer's refreshes say
// otherwise (counted in the layer's metrics), and returns at once. `layer` is the
// state's layer named layer_name.
void refresh_in_background(const AppState& state, std::shared_ptr<const LayerState> layer,
                           std::string_view layer_name, std::uint8_t z, std::uint32_t x,
                           std::uint32_t y, boost::asio::any_io_executor executor);

}  // namespace quillmap
