/*
 * Turns TOML text into a Config, or into one message that shows the offending line. load_config
 * reads the file and checks its encoding, parse_config runs the TOML parser, and decode_config
 * then pulls typed values out of the tables through TableReader. Decoding stops at the first
 * Fault, which is handed up unchanged until parse_config renders it with describe_fault. A fault
 * carries positions rather than text, so it has to be rendered against the same text that was
 * parsed.
 */
#include "config/config.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/file_io.hpp"
#include "base/text.hpp"

namespace quillmap {
namespace {

// A decoding fault: the reason, and the value it concerns when it has a position.
struct Fault {
  std::string reason;
  // Lines and columns count from 1; describe_fault treats a region whose line is 0 as no position
  // at all.
  std::optional<toml::source_region> where;
  std::string keys;  // dotted path of the table concerned, for faults without a position
};

// With an optional as T, an absent key is a success that holds nothing, which stays distinct from
// a fault.
template <class T>
using Decoded = std::expected<T, Fault>;

// The root table has an empty path and so gives an empty string, for which describe_fault leaves
// out its "in" line. A layer named topo gives `layers.topo`.
std::string join_keys(const std::vector<std::string>& path) {
  std::string out;
  for (const std::string& key : path) {
    if (!out.empty()) out += '.';
    out += key;
  }
  return out;
}

// How serde names an unexpected value: "integer `5`", "string \"a\"", "map".
std::string describe(const toml::node& node) {
  if (auto v = node.as_integer()) return fmt::format("integer `{}`", v->get());
  if (auto v = node.as_floating_point()) {
    std::string text = format_plain_double(v->get());
    // Text made of digits and a sign alone would read like an integer, so "5" becomes "5.0"; "1.5"
    // has a point already and stays as it is.
    if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
    return fmt::format("floating point `{}`", text);
  }
  if (auto v = node.as_boolean()) return fmt::format("boolean `{}`", v->get());
  if (auto v = node.as_string()) return "string " + debug_quote(v->get());
  if (node.is_array()) return "sequence";
  if (node.is_table()) return "map";
  // Dates, times and date-times are the node kinds left once the tests above have failed.
  return "datetime";
}

Fault invalid_type(const toml::node& node, std::string_view expected) {
  return {
      fmt::format("invalid type: {}, expected {}", describe(node), expected), node.source(), {}};
}

// Reads typed values from one table. It keeps a reference, so the parsed tree must outlive it. The
// path serves faults about missing keys: those have no node, hence no position to point at, while
// a fault about a present value takes its position from the node.
class TableReader {
 public:
  TableReader(const toml::table& table, std::vector<std::string> path)
      : table_(table), path_(std::move(path)) {}

  // On success the pointer is not null and points into the parsed tree, so callers dereference it
  // without a check and must not keep it longer than the tree.
  Decoded<const toml::node*> required(std::string_view key) const {
    const toml::node* node = table_.get(key);
    if (node == nullptr) {
      return std::unexpected(Fault{fmt::format("missing field `{}`", key), {}, join_keys(path_)});
    }
    return node;
  }

  Decoded<std::string> text(std::string_view key) const {
    auto node = required(key);
    if (!node) return std::unexpected(node.error());
    return as_text(**node);
  }

  // Absence is a success without a value, but a present key of another type is still a fault. An
  // empty string counts as present.
  Decoded<std::optional<std::string>> optional_text(std::string_view key) const {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return std::optional<std::string>{};
    return as_text(*node);
  }

  template <class T>
  Decoded<T> unsigned_integer(std::string_view key, std::string_view type_name) const {
    auto node = required(key);
    if (!node) return std::unexpected(node.error());
    // TOML keeps integers and floats apart, so `5.0` is refused here even though it is a whole
    // number.
    auto integer = (*node)->as_integer();
    if (integer == nullptr) return std::unexpected(invalid_type(**node, type_name));
    std::int64_t value = integer->get();
    // The sign is tested before the cast, since -1 would turn into the largest 64-bit value and
    // pass as a std::uint64_t. For std::uint8_t, 255 passes and 256 is refused.
    if (value < 0 || static_cast<std::uint64_t>(value) > std::numeric_limits<T>::max()) {
      return std::unexpected(
          Fault{fmt::format("invalid value: integer `{}`, expected {}", value, type_name),
                (*node)->source(),
                {}});
    }
    return static_cast<T>(value);
  }

  // An optional key: nothing when absent, else as unsigned_integer decodes it.
  template <class T>
  Decoded<std::optional<T>> optional_unsigned_integer(std::string_view key,
                                                      std::string_view type_name) const {
    // Absence has to be settled first, because unsigned_integer would report a missing key as a
    // fault.
    if (table_.get(key) == nullptr) return std::optional<T>{};
    auto value = unsigned_integer<T>(key, type_name);
    if (!value) return std::unexpected(value.error());
    return std::optional<T>{*value};
  }

  // An optional key that, when present, must be at least 1.
  template <class T>
  Decoded<std::optional<T>> optional_positive_integer(std::string_view key,
                                                      std::string_view type_name) const {
    auto value = optional_unsigned_integer<T>(key, type_name);
    // The comparison is between an optional and a number: an absent value is unequal to 0 and
    // passes through. A fault from the call above skips this test and is returned as it is. The
    // key is known to exist inside the branch, so the lookup for its position cannot give null.
    if (value && *value == T{0}) {
      return std::unexpected(
          Fault{fmt::format("invalid value: integer `0`, expected at least 1 in `{}`", key),
                table_.get(key)->source(),
                {}});
    }
    return value;
  }

  // An optional boolean key; `absent` when it is not there.
  Decoded<bool> boolean_or(std::string_view key, bool absent) const {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return absent;
    // There is no conversion: `1` or `"true"` is a fault rather than true.
    if (auto v = node->as_boolean()) return v->get();
    return std::unexpected(invalid_type(*node, "a boolean"));
  }

  // Integers are accepted too, so `max_cache_size_gb = 10` means the same as `10.0`. TOML's inf
  // and nan are floats and pass through; eviction_byte_limit copes with both for the cache size.
  Decoded<double> real(std::string_view key) const {
    auto node = required(key);
    if (!node) return std::unexpected(node.error());
    if (auto v = (*node)->as_floating_point()) return v->get();
    if (auto v = (*node)->as_integer()) return static_cast<double>(v->get());
    return std::unexpected(invalid_type(**node, "f64"));
  }

  // `expected` is just the wording for the message when the key holds something other than a
  // table.
  Decoded<const toml::table*> table(std::string_view key, std::string_view expected) const {
    auto node = required(key);
    if (!node) return std::unexpected(node.error());
    auto t = (*node)->as_table();
    if (t == nullptr) return std::unexpected(invalid_type(**node, expected));
    return t;
  }

  // Extends a copy, so the reader's own path stays valid for its later faults.
  std::vector<std::string> child_path(std::string_view key) const {
    auto p = path_;
    p.emplace_back(key);
    return p;
  }

 private:
  // Shared by text and optional_text. The string is copied out, so the result does not depend on
  // the parsed tree.
  static Decoded<std::string> as_text(const toml::node& node) {
    if (auto v = node.as_string()) return v->get();
    return std::unexpected(invalid_type(node, "a string"));
  }

  const toml::table& table_;
  std::vector<std::string> path_;
};

// Unwraps a Decoded value or returns its fault from the enclosing function.
#define QUILLMAP_TRY_DECODE(target, expr)                    \
  do {                                                       \
    auto decoded_ = (expr);                                  \
    if (!decoded_) return std::unexpected(decoded_.error()); \
    target = std::move(*decoded_);                           \
  } while (false)

// A layer written as `topo = 5` under layers ends here with "invalid type: integer `5`, expected
// struct LayerConfig". The path is used for missing fields.
Decoded<LayerConfig> decode_layer(const toml::node& node, std::vector<std::string> path) {
  auto table = node.as_table();
  if (table == nullptr) return std::unexpected(invalid_type(node, "struct LayerConfig"));
  TableReader reader(*table, std::move(path));
  LayerConfig layer;
  QUILLMAP_TRY_DECODE(layer.upstream_url, reader.text("upstream_url"));
  QUILLMAP_TRY_DECODE(layer.fallback_upstream_url, reader.optional_text("fallback_upstream_url"));
  // A limit of 0 is refused; leaving the key out is how a layer goes without a limit.
  QUILLMAP_TRY_DECODE(layer.max_upstream_requests, reader.optional_positive_integer<std::uint32_t>(
                                                       "max_upstream_requests", "u32"));
  return layer;
}

// Takes the parent's reader rather than a node, so that a missing seed table is reported as a
// missing field of the parent.
Decoded<SeedConfig> decode_seed(const TableReader& parent) {
  const toml::table* table = nullptr;
  QUILLMAP_TRY_DECODE(table, parent.table("seed", "struct SeedConfig"));
  TableReader reader(*table, parent.child_path("seed"));
  SeedConfig seed;
  QUILLMAP_TRY_DECODE(seed.min_zoom, reader.unsigned_integer<std::uint8_t>("min_zoom", "u8"));
  QUILLMAP_TRY_DECODE(seed.max_zoom, reader.unsigned_integer<std::uint8_t>("max_zoom", "u8"));
  QUILLMAP_TRY_DECODE(seed.min_lat, reader.real("min_lat"));
  QUILLMAP_TRY_DECODE(seed.max_lat, reader.real("max_lat"));
  QUILLMAP_TRY_DECODE(seed.min_lon, reader.real("min_lon"));
  QUILLMAP_TRY_DECODE(seed.max_lon, reader.real("max_lon"));
  QUILLMAP_TRY_DECODE(seed.parallelism,
                      reader.unsigned_integer<std::size_t>("parallelism", "usize"));
  QUILLMAP_TRY_DECODE(seed.delay_ms, reader.unsigned_integer<std::uint64_t>("delay_ms", "u64"));
  return seed;
}

Decoded<std::string> decode_origin(const toml::node& node, std::string_view text) {
  auto origin = parse_origin(text);
  if (!origin) {
    return std::unexpected(
        Fault{fmt::format("invalid value: string {}, expected an origin scheme://host[:port] in "
                          "`cors_allow_origin`: {}",
                          debug_quote(text), origin.error()),
              node.source(),
              {}});
  }
  return std::move(*origin);
}

// "*", one origin, or an array of origins; absent means no CORS at all.
Decoded<std::optional<CorsPolicy>> decode_cors(const toml::table& root) {
  const toml::node* node = root.get("cors_allow_origin");
  if (node == nullptr) return std::optional<CorsPolicy>{};
  CorsPolicy policy;
  if (auto text = node->as_string()) {
    // The star counts only as the whole string. It sets the flag and leaves the origin list empty.
    if (text->get() == "*") {
      policy.any_origin = true;
    } else {
      std::string origin;
      QUILLMAP_TRY_DECODE(origin, decode_origin(*node, text->get()));
      policy.origins.push_back(std::move(origin));
    }
    return policy;
  }
  auto array = node->as_array();
  if (array == nullptr) {
    return std::unexpected(
        invalid_type(*node, "\"*\", an origin or an array of origins in `cors_allow_origin`"));
  }
  // An empty array names nobody and is refused; a configuration without CORS leaves the key out.
  if (array->empty()) {
    return std::unexpected(
        Fault{"invalid length 0, expected at least one origin in `cors_allow_origin`",
              node->source(),
              {}});
  }
  for (const toml::node& item : *array) {
    auto text = item.as_string();
    if (text == nullptr) {
      return std::unexpected(invalid_type(item, "an origin in `cors_allow_origin`"));
    }
    // Caught before decode_origin so that the message can explain how to allow every origin.
    if (text->get() == "*") {
      return std::unexpected(
          Fault{"invalid value: string \"*\" in an array, expected an origin "
                "(`cors_allow_origin = \"*\"` alone allows every origin)",
                item.source(),
                {}});
    }
    std::string origin;
    QUILLMAP_TRY_DECODE(origin, decode_origin(item, text->get()));
    if (std::ranges::find(policy.origins, origin) == policy.origins.end()) {
      policy.origins.push_back(std::move(origin));
    }
  }
  return policy;
}

Decoded<Config> decode_config(const toml::table& root) {
  TableReader reader(root, {});
  Config config;
  // The macro returns on the first fault, so this order decides what is reported: with bind_addr
  // and user_agent both missing, the message names bind_addr.
  QUILLMAP_TRY_DECODE(config.bind_addr, reader.text("bind_addr"));
  QUILLMAP_TRY_DECODE(config.cache_dir, reader.text("cache_dir"));
  QUILLMAP_TRY_DECODE(config.max_cache_size_gb, reader.real("max_cache_size_gb"));
  QUILLMAP_TRY_DECODE(config.tile_ttl_days,
                      reader.unsigned_integer<std::uint32_t>("tile_ttl_days", "u32"));
  QUILLMAP_TRY_DECODE(config.user_agent, reader.text("user_agent"));
  QUILLMAP_TRY_DECODE(config.eviction_interval_secs,
                      reader.unsigned_integer<std::uint64_t>("eviction_interval_secs", "u64"));
  QUILLMAP_TRY_DECODE(config.metrics_bind_addr, reader.optional_text("metrics_bind_addr"));
  QUILLMAP_TRY_DECODE(config.admin_bind_addr, reader.optional_text("admin_bind_addr"));
  QUILLMAP_TRY_DECODE(config.admin_token, reader.optional_text("admin_token"));
  if (config.admin_token) {
    const std::string& token = *config.admin_token;
    // Bytes of non-ASCII UTF-8 fail whether char is signed or not: as negative values they are
    // below the space, as unsigned ones they are above 0x7f. DEL is 0x7f itself and fails too.
    bool printable =
        std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7f; });
    // all_of is true for an empty range, so the empty token needs its own test.
    if (token.empty() || !printable) {
      // No position: the error would quote the line, and so the secret.
      return std::unexpected(Fault{
          "invalid value: expected printable ASCII characters without spaces", {}, "admin_token"});
    }
  }
  QUILLMAP_TRY_DECODE(config.refresh_stale_in_background,
                      reader.boolean_or("refresh_stale_in_background", false));
  QUILLMAP_TRY_DECODE(config.revalidate_upstream, reader.boolean_or("revalidate_upstream", false));
  QUILLMAP_TRY_DECODE(config.conditional_requests,
                      reader.boolean_or("conditional_requests", false));
  // Decoded into a local optional because the field is a plain number: absent becomes the default
  // of 16, while an explicit 0 is a fault.
  std::optional<std::uint32_t> refresh_slots;
  QUILLMAP_TRY_DECODE(refresh_slots, reader.optional_positive_integer<std::uint32_t>(
                                         "background_refresh_slots", "u32"));
  config.background_refresh_slots = refresh_slots.value_or(kDefaultBackgroundRefreshSlots);
  QUILLMAP_TRY_DECODE(config.coalesce_misses, reader.boolean_or("coalesce_misses", false));
  // Unlike the refresh slots, 0 is a valid value here and is kept; only absence gives the default
  // of 10.
  std::optional<std::uint32_t> grace;
  QUILLMAP_TRY_DECODE(
      grace, reader.optional_unsigned_integer<std::uint32_t>("shutdown_grace_secs", "u32"));
  config.shutdown_grace_secs = grace.value_or(kDefaultShutdownGraceSecs);
  const toml::table* layers = nullptr;
  QUILLMAP_TRY_DECODE(layers, reader.table("layers", "a map"));
  for (auto&& [key, node] : *layers) {
    std::string name(key.str());
    // The path is built afresh for each layer, since decode_layer takes it over. It makes a
    // missing URL in layer topo read "in `layers.topo`".
    std::vector<std::string> path = reader.child_path("layers");
    path.push_back(name);
    // The macro evaluates decode_layer before its target, so the map entry is created only after
    // the layer has decoded.
    QUILLMAP_TRY_DECODE(config.layers[name], decode_layer(node, std::move(path)));
  }
  QUILLMAP_TRY_DECODE(config.seed, decode_seed(reader));
  QUILLMAP_TRY_DECODE(config.cors_allow_origin, decode_cors(root));
  return config;
}

#undef QUILLMAP_TRY_DECODE

std::string_view line_of(std::string_view text, std::size_t line_number) {
  std::size_t start = 0;
  for (std::size_t n = 1; n < line_number; ++n) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  std::string_view line = text.substr(start, text.find('\n', start) - start);
  // In a file with CRLF line ends the carriage return is not part of the line and would otherwise
  // end up in the message.
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// "TOML parse error at line L, column C", the line with a ^ marker, the reason;
// or the reason and "in `keys`" when there is no position.
std::string describe_fault(std::string_view text, const Fault& fault) {
  if (!fault.where || fault.where->begin.line == 0) {
    std::string out = fault.reason + "\n";
    if (!fault.keys.empty()) out += fmt::format("in `{}`\n", fault.keys);
    return out;
  }
  const toml::source_region& where = *fault.where;
  std::size_t line = where.begin.line;
  // Keeps `column - 1` below from wrapping round to a huge padding length if the column is 0.
  std::size_t column = std::max<std::size_t>(where.begin.column, 1);
  std::size_t width = 1;
  // The end column is one past the last character: a value from column 5 to 8 gets four spaces and
  // `^^^`. A region that spans lines, or has no width, gets a single caret.
  if (where.end.line == where.begin.line && where.end.column > where.begin.column) {
    width = where.end.column - where.begin.column;
  }
  std::string number = std::to_string(line);
  std::string gutter(number.size(), ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}{}\n{}\n", line,
                     column, gutter, number, line_of(text, line), gutter,
                     std::string(column - 1, ' '), std::string(width, '^'), fault.reason);
}

std::string read_failure(const std::filesystem::path& path, std::string_view reason) {
  return fmt::format("Failed to read config {}: {}", debug_quote(path.native()), reason);
}

}  // namespace

std::uint64_t eviction_byte_limit(double max_cache_size_gb) {
  double bytes = max_cache_size_gb * 1024.0 * 1024.0 * 1024.0;
  // NaN compares false with everything, so `bytes <= 0` alone would let it through to the cast.
  if (std::isnan(bytes) || bytes <= 0) return 0;
  // The literal is 2^64, which a double holds exactly. Converting a double of that size or more to
  // 64 bits is undefined, so it is capped first; infinity ends here too. A size of 0.5 passes and
  // gives 536870912.
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

Result<Config> parse_config(std::string_view text) {
  toml::table root;
  // The parser reports syntax errors by throwing. Recasting them as a Fault gives them the same
  // layout as decoding errors.
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    Fault fault{std::string(e.description()), e.source(), {}};
    return fail("Failed to parse config: " + describe_fault(text, fault));
  }
  auto config = decode_config(root);
  if (!config) return fail("Failed to parse config: " + describe_fault(text, config.error()));
  // A missing layers key was already a fault in decode_config; this catches a layers table that is
  // present but empty.
  if (config->layers.empty()) return fail("Config must define at least one [[layers]] entry");
  return std::move(*config);
}

Result<Config> load_config(const std::filesystem::path& path) {
  auto read = read_whole_file(path);
  if (!read) return fail(read_failure(path, os_error_text(read.error())));
  const std::string& text = *read;
  // Checked before parsing, so bad bytes are reported as a failed read of the named path rather
  // than as a syntax error.
  if (!is_valid_utf8(text)) return fail(read_failure(path, "stream did not contain valid UTF-8"));
  return parse_config(text);
}

}  // namespace quillmap
