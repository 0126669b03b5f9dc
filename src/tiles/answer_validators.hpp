// The validators of tile answers and the 304s they allow (conditional_requests).
// A tile answer carries an ETag made from the bytes it sends, and a Last-Modified
// from its row's fetched_at when that date names those bytes and no others; a
// request whose If-None-Match or If-Modified-Since shows that the client holds
// the bytes a 200 would send now gets 304 instead.
//
//   DateWitness witness = witness_before_lookup(layer, z, x, y);   // before the lookup
//   auto row = layer.db->lookup(z, x, y);  ... bytes = read of the row's file ...
//   auto date = identifying_date(**row, witness);
//   if (date && !date_still_holds(layer, **row)) date.reset();        // after the read
//   Response answer = conditional_tile_answer(std::move(ok_200), bytes, date, conditions, nm);
//
// ETag: "<XXH3-64 of the bytes, 16 hex digits>-<their size in hex>", strong. It
// depends on the bytes only, so it changes whenever they do and is the same
// after a restart and on every node. If-None-Match is compared with it by the
// weak comparison and takes precedence: If-Modified-Since is then not looked at.
//
// Why a date is safe. fetched_at has whole seconds, two stores of one tile in
// one second give one date to two versions, a store puts its file in place
// before its row commits (a reader holding the old row may read the new file),
// a row write may fail after the file was replaced, and expire sets fetched_at
// to 0. A store reads the clock for its fetched_at while it is in
// stores_in_flight. The row's date f is sent as Last-Modified only when f > 0
// and two checks pass. Before the row is read (the witness): the clock shows a
// later second than f and the tile is settled (no store under way, none that
// left its file without its row). Then every store that gave or will give the
// date f had already ended before the lookup (it read the clock during second
// f, before that second ended, and was no longer in flight), so the row read
// carries the last of them and no later store can give f again. After the
// bytes were read (date_still_holds): the tile is settled, and then a lookup
// still gives the row's f and size. A store that replaced the file before the
// read began after the witness, so its date is later than f; at the second
// check it is either under way (not settled), or has committed its row (the
// lookup, made after the settled check, sees the later date), or left its file
// without its row (not settled until a later store commits a later date). Asked
// the other way round, a store committing between the lookup and the settled
// check would go unseen. So the date goes out only with the bytes of f's
// version, however long the answer took between the lookup and the read (a
// refresh with its retries before a stale copy is read, a moment on a hit):
// every answer that ever carried Last-Modified f for this tile carried the
// same bytes, the ones a 200 sends now. The second check costs a lookup (the
// row cache's, as a rule), only when a date would go out. If-Modified-Since
// gives 304 only when its date is exactly the Last-Modified this answer would
// carry: an earlier or later date is a copy this node cannot vouch for
// (another node's, or from before a change). An answer of a fetch, a tile stored in the
// current second, an expired or unsettled one, or one stored again since its
// row was read carries only the ETag.
// Left open: a wall clock set back by more than a second can hand an old date
// to a new version (the ETag is not affected), and the unsettled mark lives in
// memory only.
//
// Pure functions but witness_before_lookup, which reads the layer's clock and
// stores_in_flight, and date_still_holds; all thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/conditional_request.hpp"
#include "http/router.hpp"
#include "storage/tile_rows.hpp"

namespace quillmap {

struct LayerState;

// What held just before a tile's row was read.
struct DateWitness {
  std::int64_t now = 0;  // the layer's clock
  bool settled = false;  // StoresInFlight::settled
};

DateWitness witness_before_lookup(const LayerState& layer, std::uint8_t z, std::uint32_t x,
                                  std::uint32_t y);

// The row's fetched_at when it names the bytes answered from the row (see above).
std::optional<std::int64_t> identifying_date(const TileMeta& row, const DateWitness& witness);

// Whether the row, read after its witness, still names the tile now that its
// bytes were read: the tile is settled and then a lookup gives the same
// fetched_at and file_size. Asked only for a date identifying_date gave; false
// on a database error. Reads stores_in_flight and the database.
bool date_still_holds(const LayerState& layer, const TileMeta& row);

// The strong entity tag of the bytes, quotes included.
std::string tile_etag(std::string_view bytes);

// The 200 tile answer given with its validators, or in its place a 304 carrying
// its headers but content-type, without a body, when the conditions show that
// the client holds bytes. last_modified is identifying_date's, nothing for none.
// not_modified is set to whether it is a 304.
Response conditional_tile_answer(Response ok, std::string_view bytes,
                                 std::optional<std::int64_t> last_modified,
                                 const RequestConditions& conditions, bool& not_modified);

}  // namespace quillmap
