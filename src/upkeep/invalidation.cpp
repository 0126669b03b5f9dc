/*
 * Turns a tile selection into chunks of cached rows and commits an expiry or purge for each chunk
 * before the next is read. A list selection is looked up tile by tile, the others are paged
 * through by range, and both paths hand their rows to apply_chunk. One report, owned by
 * invalidate, is passed by reference down both paths and added to after each commit. The first
 * database error ends the whole run.
 */
#include "upkeep/invalidation.hpp"

#include <filesystem>
#include <optional>
#include <vector>

#include "base/log.hpp"
#include "runtime/blocking.hpp"
#include "storage/tile_rows.hpp"
#include "upkeep/rowless_file_removal.hpp"

namespace quillmap {
namespace {

constexpr std::string_view kLogTarget = "quillmap::admin";

using Rows = std::vector<TileMeta>;

// Expires or purges one chunk of rows read a moment ago; a row gone or stored
// again meanwhile is skipped by the change itself. A purge removes a tile's
// file only once its own row delete took the row, and then only as
// remove_rowless_tile_file does, so the file of a store that began meanwhile
// stays with that store's row.
boost::asio::awaitable<Result<void>> apply_chunk(const LayerState& layer, const Rows& rows,
                                                 InvalidationKind kind, InvalidationReport& report,
                                                 const InvalidationHooks& hooks) {
  if (hooks.listed) hooks.listed(rows);
  std::vector<TileWrite> writes;
  writes.reserve(rows.size());
  for (const TileMeta& row : rows) {
    // Only a purge carries the fetched_at and file_size that were read, which is how it can tell
    // the row it saw from one stored since; an expiry names just the tile.
    writes.push_back(kind == InvalidationKind::Purge
                         ? TileWrite::purge(row.z, row.x, row.y, row.fetched_at, row.file_size)
                         : TileWrite::expire(row.z, row.x, row.y));
  }
  Result<GroupEffect> effect = co_await layer.db->write_group(std::move(writes));
  if (!effect) co_return std::unexpected(effect.error());
  report.changed += effect->changed;
  // The delta is the change in the layer's recorded bytes, negative when rows go, so it is negated
  // in unsigned arithmetic: a delta of -3000 adds 3000.
  report.freed_bytes += 0 - wrapping(effect->delta.bytes);
  if (kind == InvalidationKind::Purge) {
    std::vector<TileKey> purged;
    // The flags in changed_each line up with rows because writes was filled in the same order.
    // Should there be fewer flags than rows, the rows past the end keep their files.
    for (std::size_t i = 0; i < rows.size() && i < effect->changed_each.size(); ++i) {
      if (effect->changed_each[i]) purged.push_back({rows[i].z, rows[i].x, rows[i].y});
    }
    // This has to follow the commit, since the removal looks the row up again and keeps the file
    // if it finds one. Capturing layer and hooks by reference works because this coroutine stays
    // suspended until the job is done. A file that can't be removed does not fail the purge.
    auto remove = [&layer, &hooks, purged = std::move(purged)] {
      for (const TileKey& tile : purged) (void)remove_rowless_tile_file(layer, tile, hooks.files);
      return true;
    };
    co_await run_blocking(layer.blocking, std::move(remove));
  }
  co_return ok();
}

// The rows of the range after `after`, one chunk, read on the pool.
boost::asio::awaitable<Result<Rows>> read_range_chunk(const LayerState& layer,
                                                      const TileRange& range,
                                                      std::optional<RowKey> after) {
  auto list = [db = layer.db, range, after] {
    return db->scan([&](sqlite::Connection& c) {
      return list_rows_in_range(c, range, after, kInvalidationChunk);
    });
  };
  co_return co_await run_blocking(layer.blocking, std::move(list));
}

// The rows of the listed tiles that are cached, read on the pool.
boost::asio::awaitable<Result<Rows>> read_listed_rows(const LayerState& layer,
                                                      std::vector<TileAddress> tiles) {
  // A tile without a row adds nothing, so the result may be shorter than the list or empty, while
  // one failed lookup fails the whole chunk.
  auto lookup = [db = layer.db, tiles = std::move(tiles)]() -> Result<Rows> {
    return db->scan([&](sqlite::Connection& c) -> Result<Rows> {
      Rows rows;
      for (const TileAddress& tile : tiles) {
        auto row = get_tile_meta(c, tile.z, tile.x, tile.y);
        if (!row) return std::unexpected(row.error());
        if (*row) rows.push_back(**row);
      }
      return rows;
    });
  };
  co_return co_await run_blocking(layer.blocking, std::move(lookup));
}

boost::asio::awaitable<Result<void>> invalidate_ranges(const LayerState& layer,
                                                       const TileSelection& selection,
                                                       InvalidationKind kind,
                                                       InvalidationReport& report,
                                                       const InvalidationHooks& hooks) {
  for (const TileRange& range : selection.ranges) {
    // Paging starts afresh for each range. Expired rows stay in the table, so without this key the
    // next read would return the same chunk again.
    std::optional<RowKey> after;
    for (;;) {
      Result<Rows> rows = co_await read_range_chunk(layer, range, after);
      if (!rows) co_return std::unexpected(rows.error());
      if (rows->empty()) break;
      // Counted as read, before the change, so selected can exceed changed when a row goes in
      // between.
      if (selection.kind == TileSelection::Kind::All) report.selected += rows->size();
      if (auto done = co_await apply_chunk(layer, *rows, kind, report, hooks); !done) {
        co_return done;
      }
      // A short chunk is the last one: 300 rows are read as 128, 128 and 44, with no fourth read.
      // With exactly 256 rows a third read comes back empty and ends the loop above.
      if (rows->size() < kInvalidationChunk) break;
      after = RowKey{rows->back().x, rows->back().y};
    }
  }
  co_return ok();
}

boost::asio::awaitable<Result<void>> invalidate_list(const LayerState& layer,
                                                     const TileSelection& selection,
                                                     InvalidationKind kind,
                                                     InvalidationReport& report,
                                                     const InvalidationHooks& hooks) {
  const std::vector<TileAddress>& tiles = selection.tiles;
  for (std::size_t first = 0; first < tiles.size(); first += kInvalidationChunk) {
    // The last slice is cut to the list's end: 300 tiles give 0-128, 128-256 and 256-300.
    std::size_t last = std::min(tiles.size(), first + kInvalidationChunk);
    Result<Rows> rows = co_await read_listed_rows(
        layer, std::vector<TileAddress>(tiles.begin() + first, tiles.begin() + last));
    if (!rows) co_return std::unexpected(rows.error());
    // An empty result only means that none of this slice is cached; later slices may still hold
    // cached tiles, so the loop goes on.
    if (rows->empty()) continue;
    if (auto done = co_await apply_chunk(layer, *rows, kind, report, hooks); !done) {
      co_return done;
    }
  }
  co_return ok();
}

}  // namespace

boost::asio::awaitable<Result<InvalidationReport>> invalidate(const LayerState& layer,
                                                              std::string_view layer_name,
                                                              const TileSelection& selection,
                                                              InvalidationKind kind,
                                                              const InvalidationHooks& hooks) {
  InvalidationReport report;
  report.kind = kind;
  report.selected = selection.named_tiles();
  Result<void> done;
  if (selection.kind == TileSelection::Kind::List) {
    done = co_await invalidate_list(layer, selection, kind, report, hooks);
  } else {
    done = co_await invalidate_ranges(layer, selection, kind, report, hooks);
  }
  // On failure the caller gets only the error: the partial counts are dropped and no completion
  // line is logged, even if earlier chunks were committed.
  if (!done) co_return std::unexpected(done.error());
  if (kind == InvalidationKind::Expire) {
    log::info(kLogTarget, "Expired tiles",
              {{"layer", layer_name},
               {"selection", selection.kind_name()},
               {"selected", report.selected},
               {"expired", report.changed}});
  } else {
    log::info(kLogTarget, "Purged tiles",
              {{"layer", layer_name},
               {"selection", selection.kind_name()},
               {"selected", report.selected},
               {"purged", report.changed},
               {"freed_bytes", report.freed_bytes}});
  }
  co_return report;
}

}  // namespace quillmap
