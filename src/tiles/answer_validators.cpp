/*
 * Decides which validators a tile answer carries and whether it becomes a 304. Doubt about a date
 * travels as an empty optional: Last-Modified is then left out and If-Modified-Since ignored,
 * while the tag still works. No function keeps state between calls.
 */
#include "tiles/answer_validators.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <fmt/format.h>

#include "tiles/layer_state.hpp"

namespace quillmap {

DateWitness witness_before_lookup(const LayerState& layer, std::uint8_t z, std::uint32_t x,
                                  std::uint32_t y) {
  DateWitness witness;
  witness.settled = layer.stores_in_flight->settled(z, x, y);
  witness.now = layer.clock();
  return witness;
}

std::optional<std::int64_t> identifying_date(const TileMeta& row, const DateWitness& witness) {
  // With now at 100, a row fetched at 100 gives nothing, since second 100 can still bring another
  // store; one fetched at 99 passes if the tile was settled.
  if (row.fetched_at <= 0 || row.fetched_at >= witness.now || !witness.settled) {
    return std::nullopt;
  }
  return row.fetched_at;
}

bool date_still_holds(const LayerState& layer, const TileMeta& row) {
  if (!layer.stores_in_flight->settled(row.z, row.x, row.y)) return false;
  auto now = layer.db->lookup(row.z, row.x, row.y);
  // A row that has gone counts as a mismatch too.
  return now && *now && (*now)->fetched_at == row.fetched_at && (*now)->file_size == row.file_size;
}

std::string tile_etag(std::string_view bytes) {
  XXH64_hash_t hash = XXH3_64bits(bytes.data(), bytes.size());
  // The size is not padded: 4096 bytes end the tag in -1000, no bytes in -0.
  return fmt::format("\"{:016x}-{:x}\"", hash, bytes.size());
}

Response conditional_tile_answer(Response ok, std::string_view bytes,
                                 std::optional<std::int64_t> last_modified,
                                 const RequestConditions& conditions, bool& not_modified) {
  std::string etag = tile_etag(bytes);
  if (!conditions.if_none_match.empty()) {
    not_modified = none_match_lists(conditions.if_none_match, etag);
  } else if (!conditions.if_modified_since.empty() && last_modified) {
    not_modified = parse_http_date(conditions.if_modified_since) == last_modified;
  } else {
    not_modified = false;
  }
  ok.headers.emplace_back("etag", std::move(etag));
  if (last_modified) ok.headers.emplace_back("last-modified", http_date(*last_modified));
  if (!not_modified) return ok;
  Response unchanged = Response::empty(304);
  // The validators were added to ok above, so the 304 inherits them.
  for (auto& header : ok.headers) {
    if (header.first != "content-type") unchanged.headers.push_back(std::move(header));
  }
  return unchanged;
}

}  // namespace quillmap
