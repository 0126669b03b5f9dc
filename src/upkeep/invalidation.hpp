// Expiring and purging a layer's tiles on an operator's request (the admin
// listener's POST routes, quillmap-seed --expire and --purge).
//
// Expiring marks the selected cached tiles stale: the files stay, the rows no
// longer count as fresh (fetched_at = 0), so the next request for each asks the
// upstream, and is answered the old copy when every upstream fails. Purging
// removes the selected tiles' rows and files as eviction does (row, then file),
// so the layer's recorded totals stay exact; a tile stored again between the
// read of its row and the row's removal keeps its new row (TileWrite::purge)
// and its file.
//
// The work goes over the layer's rows within the selection, zoom by zoom and
// by ranges of the primary key (list_rows_in_range), never over the tiles a box
// holds: a box over a continent at zooms 0-19 costs what is cached there. Each
// chunk of rows is read on the blocking pool and committed as one batch of the
// group commit, among the requests' changes, so hits keep their latency.
//
//   Result<InvalidationReport> report = co_await invalidate(layer, "osm", selection, Kind::Expire);
//
// Logs one INFO line per completed request. May run on any I/O thread, any
// number at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "tiles/layer_state.hpp"
#include "upkeep/rowless_file_removal.hpp"
#include "upkeep/tile_selection.hpp"

namespace quillmap {

enum class InvalidationKind { Expire, Purge };

struct InvalidationReport {
  InvalidationKind kind = InvalidationKind::Expire;
  // The tiles the selection names (for "all": the cached tiles found).
  std::uint64_t selected = 0;
  // Cached tiles expired or purged; tiles of the selection without a row are skipped.
  std::uint64_t changed = 0;
  std::uint64_t freed_bytes = 0;  // purge: the sum of the purged rows' file_size
};

// Rows read and committed per chunk. A hit whose access time joins a chunk's
// batch waits for the chunk: with 256 rows the hits' p99 nearly doubled while an
// expire ran (bench/large.py --expire), with 128 it grew by about a third, and
// smaller chunks only made the expire slower.
inline constexpr std::size_t kInvalidationChunk = 128;

// Where tests step into an invalidation: `listed` runs with each chunk's rows
// once they are read, before anything changes; `files` goes to the removal of
// purged tiles' files (remove_rowless_tile_file).
struct InvalidationHooks {
  std::function<void(const std::vector<TileMeta>& rows)> listed;
  RowlessFileHooks files;
};

// Expires or purges the selected tiles of the layer and returns once every
// change is committed, so that the next request already sees it. A purge
// deletes each row as it read it (a tile stored again meanwhile keeps its new
// row) and then removes the file of each row it deleted, unless a store of the
// tile has begun since: every row keeps its file. Errors: the database's
// message; what was committed before stays, and the totals with it.
boost::asio::awaitable<Result<InvalidationReport>> invalidate(const LayerState& layer,
                                                              std::string_view layer_name,
                                                              const TileSelection& selection,
                                                              InvalidationKind kind,
                                                              const InvalidationHooks& hooks = {});

}  // namespace quillmap
