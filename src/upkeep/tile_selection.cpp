/*
 * Turns the query and body of a request into a TileSelection: explicit addresses for a list, or
 * one tile range per zoom for a box or the whole layer. parse_selection sorts the parameters into
 * slots, insists on exactly one way of selecting and hands the text to the parser for that way.
 * Failures travel back as Result errors, and the first one ends the parsing. Nothing is kept
 * between calls. Zooms, columns and rows are range-checked before they are narrowed to the small
 * integer types of a tile address, so those checks must stay ahead of the casts.
 */
#include "upkeep/tile_selection.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "base/text.hpp"

namespace quillmap {
namespace {

// Empty pieces are kept, so the result has one entry more than there are separators and is never
// empty: "3//2" gives "3", "" and "2". Callers count the entries to check the format. The views
// point into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The tile of one list line, or what is wrong with it.
Result<TileAddress> parse_tile_line(std::string_view line) {
  // The suffix comes off a second view, so an error can quote the line as it was written.
  std::string_view address = line;
  if (address.ends_with(".png")) address.remove_suffix(4);
  std::vector<std::string_view> parts = split(address, '/');
  std::optional<std::uint64_t> z, x, y;
  // With any other number of parts the three optionals stay empty, and a wrong count ends in the
  // same error as a bad number.
  if (parts.size() == 3) {
    z = parse_unsigned(parts[0], UINT32_MAX);
    x = parse_unsigned(parts[1], UINT32_MAX);
    y = parse_unsigned(parts[2], UINT32_MAX);
  }
  if (!z || !x || !y) return fail(fmt::format("{} is not z/x/y", debug_quote(line)));
  // This check must precede the shift below: shifting a 64-bit value by 64 or more is undefined.
  if (*z > kMaxZoom) return fail(fmt::format("zoom {} is above {}", *z, kMaxZoom));
  // A zoom has 2^z columns and as many rows: zoom 2 gives (1 << 2) - 1 = 3, so 0 to 3 are valid.
  std::uint64_t last = (std::uint64_t{1} << *z) - 1;
  for (auto [what, value] : {std::pair{"column", *x}, std::pair{"row", *y}}) {
    if (value > last) {
      return fail(fmt::format("{} {} is out of range for zoom {} (0-{})", what, value, *z, last));
    }
  }
  return TileAddress{static_cast<std::uint8_t>(*z), static_cast<std::uint32_t>(*x),
                     static_cast<std::uint32_t>(*y)};
}

std::optional<double> parse_degrees(std::string_view text) {
  text = trim(text);
  // from_chars takes a '-' but no '+'; one '+' before the digits is fine too.
  if (text.starts_with('+') && !text.substr(1).starts_with('-')) text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // has to be compared too; otherwise "5.5x" would pass as 5.5.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  // from_chars also reads "inf" and "nan". A NaN would get past the limits in parse_bbox, because
  // every ordered comparison with it is false.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

Result<unsigned> parse_zoom(std::string_view key, std::string_view text) {
  // The limit here is wider than kMaxZoom, so 25 is answered with "is above" and the longer
  // message is left for text that is no whole number.
  auto zoom = parse_unsigned(trim(text), UINT32_MAX);
  if (!zoom) {
    return fail(fmt::format("{} must be a whole number from 0 to {}, not {}", key, kMaxZoom,
                            debug_quote(text)));
  }
  if (*zoom > kMaxZoom) return fail(fmt::format("{} {} is above {}", key, *zoom, kMaxZoom));
  return static_cast<unsigned>(*zoom);
}

}  // namespace

std::string_view TileSelection::kind_name() const {
  switch (kind) {
    case Kind::List: return "list";
    case Kind::Box: return "bbox";
    case Kind::All: return "all";
  }
  return "list";
}

std::uint64_t TileSelection::named_tiles() const {
  if (kind == Kind::List) return tiles.size();
  if (kind == Kind::All) return 0;
  std::uint64_t count = 0;
  // Each range of a box lies at its own zoom, so adding the counts counts no tile twice.
  for (const TileRange& range : ranges) count += range.count();
  return count;
}

Result<std::vector<TileAddress>> parse_tile_list(std::string_view text) {
  std::vector<TileAddress> tiles;
  std::size_t number = 0;
  // start may equal the size, so what follows the last newline is still a line: "3/4/2\n" takes
  // two rounds, the second over an empty line that is skipped.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    // Counted before blank lines are skipped, so the number in an error matches the line in the
    // operator's text.
    ++number;
    if (line.empty()) continue;
    Result<TileAddress> tile = parse_tile_line(line);
    if (!tile) return fail(fmt::format("line {}: {}", number, tile.error().message));
    tiles.push_back(*tile);
  }
  // unique removes only equal neighbours, so the sort has to come first. It orders by z, then x,
  // then y.
  std::ranges::sort(tiles);
  auto repeated = std::ranges::unique(tiles);
  tiles.erase(repeated.begin(), repeated.end());
  return tiles;
}

Result<LonLatBox> parse_bbox(std::string_view text) {
  std::vector<std::string_view> parts = split(text, ',');
  std::optional<double> values[4];
  if (parts.size() == 4) {
    for (std::size_t i = 0; i < 4; ++i) values[i] = parse_degrees(parts[i]);
  }
  if (std::ranges::any_of(values, [](const auto& value) { return !value; })) {
    return fail(fmt::format("bbox must be min_lon,min_lat,max_lon,max_lat in degrees, not {}",
                            debug_quote(text)));
  }
  LonLatBox box{*values[0], *values[1], *values[2], *values[3]};
  struct Bound {
    const char* key;
    double value;
    double limit;
    const char* limit_text;
  };
  for (const Bound& bound : {Bound{"min_lon", box.min_lon, 180, "180"},
                             Bound{"min_lat", box.min_lat, kMaxMercatorLatitude, "85.0511"},
                             Bound{"max_lon", box.max_lon, 180, "180"},
                             Bound{"max_lat", box.max_lat, kMaxMercatorLatitude, "85.0511"}}) {
    if (std::abs(bound.value) > bound.limit) {
      return fail(fmt::format("bbox {} {} is outside ±{}", bound.key,
                              format_plain_double(bound.value), bound.limit_text));
    }
  }
  // Equal edges pass. A box across the 180 degree meridian, such as 170 to -170, is refused here
  // and has to be sent as two.
  if (box.min_lon > box.max_lon) {
    return fail(fmt::format("bbox min_lon ({}) is east of max_lon ({})",
                            format_plain_double(box.min_lon), format_plain_double(box.max_lon)));
  }
  if (box.min_lat > box.max_lat) {
    return fail(fmt::format("bbox min_lat ({}) is north of max_lat ({})",
                            format_plain_double(box.min_lat), format_plain_double(box.max_lat)));
  }
  return box;
}

Result<TileSelection> box_selection(const LonLatBox& box, unsigned min_zoom, unsigned max_zoom) {
  // Once both checks pass, min_zoom <= max_zoom <= kMaxZoom holds, so the loop runs at least once
  // and its casts lose nothing.
  if (max_zoom > kMaxZoom) return fail(fmt::format("max_zoom {} is above {}", max_zoom, kMaxZoom));
  if (min_zoom > max_zoom) {
    return fail(fmt::format("min_zoom ({}) is above max_zoom ({})", min_zoom, max_zoom));
  }
  TileSelection selection;
  selection.kind = TileSelection::Kind::Box;
  for (unsigned z = min_zoom; z <= max_zoom; ++z) {
    selection.ranges.push_back(tile_range(box, static_cast<std::uint8_t>(z)));
  }
  return selection;
}

TileSelection all_tiles() {
  TileSelection selection;
  selection.kind = TileSelection::Kind::All;
  for (unsigned z = 0; z <= kMaxZoom; ++z) {
    selection.ranges.push_back(whole_world(static_cast<std::uint8_t>(z)));
  }
  return selection;
}

Result<TileSelection> parse_selection(const std::vector<std::pair<std::string, std::string>>& query,
                                      std::string_view body) {
  std::optional<std::string_view> bbox, min_zoom, max_zoom, all;
  for (const auto& [key, value] : query) {
    // A key that matches no slot is refused rather than ignored, so a misspelt parameter stops the
    // request instead of changing what it covers.
    std::optional<std::string_view>* slot = key == "bbox"       ? &bbox
                                            : key == "min_zoom" ? &min_zoom
                                            : key == "max_zoom" ? &max_zoom
                                            : key == "all"      ? &all
                                                                : nullptr;
    if (slot == nullptr) {
      return fail(
          fmt::format("unknown parameter {}; a selection is a list of z/x/y lines in the "
                      "body, bbox with min_zoom and max_zoom, or all=1",
                      debug_quote(key)));
    }
    if (*slot) return fail(fmt::format("parameter {} is given twice", key));
    *slot = value;
  }
  const bool has_list = !trim(body).empty();
  const int chosen = int{has_list} + int{bbox.has_value()} + int{all.has_value()};
  if (chosen == 0) {
    return fail(
        "no selection: send a list of z/x/y lines in the body, or bbox with min_zoom and "
        "max_zoom, or all=1");
  }
  if (chosen > 1) {
    return fail("more than one selection: send exactly one of a list in the body, bbox, or all=1");
  }
  // The count above leaves the zooms out. Without this check, zooms sent with a list or all=1
  // would be dropped silently and more tiles selected than the request suggests.
  if (!bbox && (min_zoom || max_zoom)) return fail("min_zoom and max_zoom go with bbox only");
  if (all) {
    if (*all != "1") {
      return fail(fmt::format("all must be 1, not {}", debug_quote(*all)));
    }
    return all_tiles();
  }
  if (bbox) {
    if (!min_zoom || !max_zoom) return fail("bbox needs min_zoom and max_zoom");
    Result<LonLatBox> box = parse_bbox(*bbox);
    if (!box) return std::unexpected(box.error());
    Result<unsigned> low = parse_zoom("min_zoom", *min_zoom);
    if (!low) return std::unexpected(low.error());
    Result<unsigned> high = parse_zoom("max_zoom", *max_zoom);
    if (!high) return std::unexpected(high.error());
    return box_selection(*box, *low, *high);
  }
  // Only the list is left: exactly one way was chosen, and it is neither all nor bbox.
  Result<std::vector<TileAddress>> tiles = parse_tile_list(body);
  if (!tiles) return std::unexpected(tiles.error());
  TileSelection selection;
  selection.kind = TileSelection::Kind::List;
  selection.tiles = std::move(*tiles);
  return selection;
}

}  // namespace quillmap
