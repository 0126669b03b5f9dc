/*
 * Checks how a TOML configuration is decoded and refused, down to the line, column and reason in
 * the error text. A test usually takes the complete document that config_text joins from kBase,
 * kLayers and kSeed, changes one part with replace and gives it to parse_config; reading from
 * files and pipes goes through load_config. The expected positions follow from the layout of those
 * three constants, so adding or removing a line in them shifts the numbers in several tests. The
 * constants are all that the tests share.
 */
#include "config/config.hpp"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "support/temp_files.hpp"

namespace quillmap {
namespace {

const char* kBase = R"(bind_addr = "127.0.0.1:8080"
cache_dir = "./cache"
max_cache_size_gb = 10
tile_ttl_days = 7
user_agent = "ua"
eviction_interval_secs = 300
)";

const char* kLayers = R"([layers.base]
upstream_url = "http://a/{z}/{x}/{y}.png"
)";

// min_lon is written as an integer and the other edges as floats, so the valid document also shows
// that an integer is accepted where a double is wanted.
const char* kSeed = R"([seed]
min_zoom = 0
max_zoom = 5
min_lat = 47.0
max_lat = 55.0
min_lon = 5
max_lon = 15.5
parallelism = 4
delay_ms = 100
)";

// Passing an empty part leaves it out, which is how the tests produce a document without layers or
// without a seed table.
std::string config_text(std::string base = kBase, std::string layers = kLayers,
                        std::string seed = kSeed) {
  return base + layers + seed;
}

// Changes the first occurrence only. If from is absent, the expectation records a failure and
// text.replace then throws std::out_of_range for the position npos, so a test cannot quietly run
// on unchanged text.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(LoadConfig, DecodesEveryKey) {
  // The first layer carries a key that is not decoded and must not be an error; the second has a
  // quoted table name, so a layer name may contain a space.
  auto config = parse_config(
      config_text(kBase,
                  "[layers.base]\nupstream_url = \"u1\"\nname = \"ignored\"\n"
                  "[layers.\"with space\"]\nupstream_url = \"u2\"\nfallback_upstream_url = \"\"\n",
                  kSeed));
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->bind_addr, "127.0.0.1:8080");
  EXPECT_EQ(config->cache_dir, "./cache");
  EXPECT_EQ(config->max_cache_size_gb, 10.0);
  EXPECT_EQ(config->tile_ttl_days, 7u);
  EXPECT_EQ(config->user_agent, "ua");
  EXPECT_EQ(config->eviction_interval_secs, 300u);
  ASSERT_EQ(config->layers.size(), 2u);
  EXPECT_EQ(config->layers.at("base").upstream_url, "u1");
  // This layer leaves the key out, so the optional has no value rather than a default.
  EXPECT_FALSE(config->layers.at("base").fallback_upstream_url.has_value());
  EXPECT_EQ(config->layers.at("with space").fallback_upstream_url, "");
  EXPECT_EQ(config->seed.max_zoom, 5);
  EXPECT_EQ(config->seed.min_lon, 5.0);
  EXPECT_EQ(config->seed.parallelism, 4u);
  EXPECT_EQ(config->seed.delay_ms, 100u);
  EXPECT_FALSE(config->metrics_bind_addr.has_value());
}

TEST(LoadConfig, BackgroundRefreshIsOffUnlessAskedFor) {
  auto plain = parse_config(config_text());
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->refresh_stale_in_background);
  // The slot count has its default even while the switch is off.
  EXPECT_EQ(plain->background_refresh_slots, 16u);
  // A new top-level key goes in by replacing the word user_agent with the new line and user_agent
  // again. The first match is the key itself, so the addition stays above the first table header.
  auto on = parse_config(replace(config_text(), "user_agent",
                                 "refresh_stale_in_background = true\n"
                                 "background_refresh_slots = 4\nuser_agent"));
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_TRUE(on->refresh_stale_in_background);
  EXPECT_EQ(on->background_refresh_slots, 4u);
}

// The opt-in switches: false when absent, true when set.
TEST(LoadConfig, OptInSwitchesAreOffUnlessAskedFor) {
  // Each row pairs the key in the text with a pointer to the member it must set, so one loop
  // checks both states of every switch listed and a further switch needs only a row.
  struct Case {
    std::string key;
    bool Config::*member;
  };
  const Case cases[] = {
      {"refresh_stale_in_background", &Config::refresh_stale_in_background},
      {"revalidate_upstream", &Config::revalidate_upstream},
      {"conditional_requests", &Config::conditional_requests},
      {"coalesce_misses", &Config::coalesce_misses},
  };
  auto plain = parse_config(config_text());
  ASSERT_TRUE(plain);
  for (const Case& c : cases) {
    EXPECT_FALSE((*plain).*c.member) << c.key;
    auto on = parse_config(replace(config_text(), "user_agent", c.key + " = true\nuser_agent"));
    ASSERT_TRUE(on) << c.key << ": " << on.error().message;
    EXPECT_TRUE((*on).*c.member) << c.key;
  }
}

TEST(LoadConfig, CoalescingAndTheUpstreamCapAreOffUnlessAskedFor) {
  auto plain = parse_config(config_text());
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->coalesce_misses);
  EXPECT_FALSE(plain->layers.at("base").max_upstream_requests.has_value());
  // The inner replacement adds a top-level switch, the outer one a line in the layer's own table,
  // because the cap is set per layer.
  auto on = parse_config(
      replace(replace(config_text(), "user_agent", "coalesce_misses = true\nuser_agent"),
              "upstream_url = \"http://a/{z}/{x}/{y}.png\"\n",
              "upstream_url = \"http://a/{z}/{x}/{y}.png\"\nmax_upstream_requests = 4\n"));
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_TRUE(on->coalesce_misses);
  EXPECT_EQ(on->layers.at("base").max_upstream_requests, 4u);
}

// The cap's faults point at its value, on line 9 in the layer's table.
TEST(LoadConfig, RejectsUpstreamCapsBelowOneOrNotIntegers) {
  struct Case {
    std::string value;
    std::string reason;
  };
  // The reason depends on how far a value gets: 0 is a u32 but below the minimum, -3 and
  // 4294967296 (2^32, one more than a u32 holds) are integers out of range, and the others have
  // the wrong type.
  const Case cases[] = {
      {"0", "invalid value: integer `0`, expected at least 1 in `max_upstream_requests`\n"},
      {"-3", "invalid value: integer `-3`, expected u32\n"},
      {"2.5", "invalid type: floating point `2.5`, expected u32\n"},
      {"\"4\"", "invalid type: string \"4\", expected u32\n"},
      {"true", "invalid type: boolean `true`, expected u32\n"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32\n"},
  };
  for (const Case& c : cases) {
    auto config = parse_config(config_text(
        kBase, std::string(kLayers) + "max_upstream_requests = " + c.value + "\n", kSeed));
    ASSERT_FALSE(config) << c.value;
    // "max_upstream_requests = " takes 24 characters, so the value starts at column 25.
    EXPECT_TRUE(config.error().message.starts_with(
        "Failed to parse config: TOML parse error at line 9, column 25\n"))
        << config.error().message;
    EXPECT_TRUE(config.error().message.ends_with(c.reason)) << config.error().message;
  }
}

TEST(LoadConfig, MetricsAddressIsOptionalText) {
  auto config = parse_config(
      replace(config_text(), "user_agent", "metrics_bind_addr = \"[::1]:9100\"\nuser_agent"));
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->metrics_bind_addr, "[::1]:9100");
}

TEST(LoadConfig, AcceptsInlineLayersZeroesAndUnorderedZooms) {
  // Combines settings that look doubtful but must load: a lifetime of zero days, an unknown key in
  // [seed], and zooms in the wrong order, since min_zoom becomes 9 while max_zoom is 0.
  std::string text =
      replace(replace(config_text(kBase, "", kSeed), "tile_ttl_days = 7", "tile_ttl_days = 0"),
              "max_zoom = 5", "max_zoom = 0\nunknown = true");
  // The inline table has to stand among the top-level keys. Added at the end of the text it would
  // belong to [seed], and the top-level layers would be missing.
  text = replace(text, "eviction_interval_secs = 300",
                 "eviction_interval_secs = 300\nlayers = { a = { upstream_url = \"x\" } }");
  text = replace(text, "min_zoom = 0", "min_zoom = 9");
  auto config = parse_config(text);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->tile_ttl_days, 0u);
  EXPECT_EQ(config->seed.min_zoom, 9);
  EXPECT_EQ(config->layers.at("a").upstream_url, "x");
}

// Each fault kind, with the reason the message must carry.
TEST(LoadConfig, RejectsFaultsWithTheirReasons) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // Each row departs from a valid document in one respect, so the reason can only come from that
  // change. A field missing inside a table is reported with the table's name, such as "in `seed`",
  // while one missing at the top level is named alone. Rows about a top-level key place it above
  // the first table header, where it is not taken for part of a table.
  const Case cases[] = {
      {config_text(kBase, kLayers, ""), "missing field `seed`\n"},
      {config_text(kBase, "", kSeed), "missing field `layers`\n"},
      {replace(config_text(), "delay_ms = 100\n", ""), "missing field `delay_ms`\nin `seed`\n"},
      {replace(config_text(), "upstream_url = \"http://a/{z}/{x}/{y}.png\"", "x = 1"),
       "missing field `upstream_url`\nin `layers.base`\n"},
      {replace(config_text(), "tile_ttl_days = 7", "tile_ttl_days = 1.5"),
       "invalid type: floating point `1.5`, expected u32\n"},
      {replace(config_text(), "tile_ttl_days = 7", "tile_ttl_days = -1"),
       "invalid value: integer `-1`, expected u32\n"},
      {replace(config_text(), "min_zoom = 0", "min_zoom = 256"),
       "invalid value: integer `256`, expected u8\n"},
      {replace(config_text(), "user_agent = \"ua\"", "user_agent = 5"),
       "invalid type: integer `5`, expected a string\n"},
      {replace(config_text(), "user_agent", "metrics_bind_addr = 9100\nuser_agent"),
       "invalid type: integer `9100`, expected a string\n"},
      {replace(config_text(), "user_agent", "refresh_stale_in_background = 1\nuser_agent"),
       "invalid type: integer `1`, expected a boolean\n"},
      {replace(config_text(), "user_agent", "revalidate_upstream = \"yes\"\nuser_agent"),
       "invalid type: string \"yes\", expected a boolean\n"},
      {replace(config_text(), "user_agent", "conditional_requests = \"yes\"\nuser_agent"),
       "invalid type: string \"yes\", expected a boolean\n"},
      {replace(config_text(), "user_agent", "coalesce_misses = 1\nuser_agent"),
       "invalid type: integer `1`, expected a boolean\n"},
      {replace(config_text(), "user_agent", "background_refresh_slots = 0\nuser_agent"),
       "invalid value: integer `0`, expected at least 1 in `background_refresh_slots`\n"},
      {replace(config_text(), "user_agent", "background_refresh_slots = -2\nuser_agent"),
       "invalid value: integer `-2`, expected u32\n"},
      {replace(config_text(), "user_agent", "admin_token = \"two words\"\nuser_agent"),
       "invalid value: expected printable ASCII characters without spaces\nin `admin_token`\n"},
      {replace(config_text(), "user_agent", "admin_token = \"\"\nuser_agent"),
       "invalid value: expected printable ASCII characters without spaces\nin `admin_token`\n"},
      {replace(config_text(), "max_cache_size_gb = 10", "max_cache_size_gb = \"10\""),
       "invalid type: string \"10\", expected f64\n"},
      {replace(config_text(), "delay_ms = 100", "delay_ms = true"),
       "invalid type: boolean `true`, expected u64\n"},
      {replace(config_text(), "parallelism = 4", "parallelism = 4.0"),
       "invalid type: floating point `4.0`, expected usize\n"},
      {config_text(kBase, "[[layers]]\nupstream_url = \"x\"\n", kSeed),
       "invalid type: sequence, expected a map\n"},
      {config_text(kBase, "layers = { a = 5 }\n", kSeed),
       "invalid type: integer `5`, expected struct LayerConfig\n"},
      {config_text(std::string(kBase) + "seed = 3\n", kLayers, ""),
       "invalid type: integer `3`, expected struct SeedConfig\n"},
  };
  for (const Case& c : cases) {
    auto config = parse_config(c.text);
    ASSERT_FALSE(config) << c.reason;
    EXPECT_TRUE(config.error().message.starts_with("Failed to parse config: "))
        << config.error().message;
    // Only the start and the end are compared, because what stands between them, such as the
    // position, differs from row to row.
    EXPECT_TRUE(config.error().message.ends_with(c.reason)) << config.error().message;
  }
}

std::string with_cors(const std::string& value) {
  return config_text(std::string(kBase) + "cors_allow_origin = " + value + "\n");
}

TEST(LoadConfig, CorsAllowOriginIsOptional) {
  auto absent = parse_config(config_text());
  ASSERT_TRUE(absent) << absent.error().message;
  EXPECT_FALSE(absent->cors_allow_origin);

  struct Case {
    std::string value;
    bool any_origin;
    std::vector<std::string> origins;
  };
  const Case cases[] = {
      {R"("*")", true, {}},
      {R"("https://maps.example.org")", false, {"https://maps.example.org"}},
      {R"(["https://a.example", "HTTP://B.example:80", "https://a.example:443"])",
       false,
       {"https://a.example", "http://b.example"}},
      {"[\n  \"http://127.0.0.1:8000\",\n  \"http://[::1]:8000\",\n]",
       false,
       {"http://127.0.0.1:8000", "http://[::1]:8000"}},
  };
  for (const Case& c : cases) {
    auto config = parse_config(with_cors(c.value));
    ASSERT_TRUE(config) << c.value << ": " << config.error().message;
    // Fatal, because the next two lines dereference the optional.
    ASSERT_TRUE(config->cors_allow_origin) << c.value;
    EXPECT_EQ(config->cors_allow_origin->any_origin, c.any_origin) << c.value;
    EXPECT_EQ(config->cors_allow_origin->origins, c.origins) << c.value;
  }
}

TEST(LoadConfig, RejectsCorsAllowOriginFaults) {
  struct Case {
    std::string value;
    std::string reason;
  };
  // The middle of the reason for a text that is no origin: a row puts the offending string before
  // it and the particular complaint after it.
  const std::string expected_origin =
      "expected an origin scheme://host[:port] in `cors_allow_origin`: ";
  const Case cases[] = {
      {"5",
       "invalid type: integer `5`, expected \"*\", an origin or an array of origins in "
       "`cors_allow_origin`\n"},
      {"{ a = \"https://a.example\" }",
       "invalid type: map, expected \"*\", an origin or an array of origins in "
       "`cors_allow_origin`\n"},
      {"[]", "invalid length 0, expected at least one origin in `cors_allow_origin`\n"},
      {R"(["https://a.example", 5])",
       "invalid type: integer `5`, expected an origin in `cors_allow_origin`\n"},
      {R"(["*"])",
       "invalid value: string \"*\" in an array, expected an origin (`cors_allow_origin = \"*\"` "
       "alone allows every origin)\n"},
      {R"("")",
       "invalid value: string \"\", " + expected_origin + "expected scheme://host[:port]\n"},
      {R"("https://maps.example.org/")", "invalid value: string \"https://maps.example.org/\", " +
                                             expected_origin +
                                             "an origin has no path, query or fragment, not even "
                                             "a trailing /\n"},
      {R"(["https://a.example", "a.example"])", "invalid value: string \"a.example\", " +
                                                    expected_origin +
                                                    "expected scheme://host[:port]\n"},
      {R"("https://a.example:99999")", "invalid value: string \"https://a.example:99999\", " +
                                           expected_origin +
                                           "the port must be a number from 1 to 65535\n"},
  };
  for (const Case& c : cases) {
    auto config = parse_config(with_cors(c.value));
    ASSERT_FALSE(config) << c.value;
    EXPECT_TRUE(config.error().message.starts_with(
        "Failed to parse config: TOML parse error at line 7, column "))
        << config.error().message;
    EXPECT_TRUE(config.error().message.ends_with(c.reason)) << config.error().message;
  }
}

TEST(LoadConfig, PositionedFaultShowsLineColumnAndMarker) {
  auto config = parse_config(replace(config_text(), "tile_ttl_days = 7", "tile_ttl_days = 1.5"));
  ASSERT_FALSE(config);
  // tile_ttl_days is the fourth line of kBase and "tile_ttl_days = " takes 16 characters, so the
  // value starts at column 17. The three carets span the three characters of 1.5.
  EXPECT_EQ(config.error().message,
            "Failed to parse config: TOML parse error at line 4, column 17\n"
            "  |\n"
            "4 | tile_ttl_days = 1.5\n"
            "  |                 ^^^\n"
            "invalid type: floating point `1.5`, expected u32\n");
}

TEST(LoadConfig, SyntaxErrorsCarryThePosition) {
  // The string is still open when the line ends, so this fails in the TOML syntax, before any key
  // is decoded.
  auto config = parse_config("bind_addr = \"unterminated\n");
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().message.starts_with(
      "Failed to parse config: TOML parse error at line 1, column"))
      << config.error().message;
  EXPECT_TRUE(config.error().message.ends_with("\n"));
}

TEST(LoadConfig, EmptyLayersTableIsRejectedAfterDecoding) {
  // A table that is present but empty satisfies the decoder, unlike a missing one, which is
  // reported as a missing field. The later check has no place in the text to point at, so its
  // message carries neither the parse prefix nor a position.
  auto config = parse_config(config_text(kBase, "[layers]\n", kSeed));
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message, "Config must define at least one [[layers]] entry");
}

TEST(LoadConfig, ReadFailuresNameThePathAndTheSystemReason) {
  test::TempDir dir;
  // A relative path, looked up in the directory the tests run in; no config.toml may exist there.
  auto missing = load_config("config.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "Failed to read config \"config.toml\": No such file or directory (os error 2)");

  // Linux lets a directory be opened for reading and fails only at the read, so this covers an
  // error after a successful open. The path of the temporary directory varies, so only the end of
  // the message is compared.
  auto directory = load_config(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_TRUE(directory.error().message.ends_with(": Is a directory (os error 21)"));

  // The bytes FF and FE never occur in UTF-8. They stand in a comment after a complete
  // configuration, which shows that the whole file is checked and not just the values.
  test::write_file(dir.path() / "bad.toml", config_text() + "# \xFF\xFE\n");
  auto not_utf8 = load_config(dir.path() / "bad.toml");
  ASSERT_FALSE(not_utf8);
  EXPECT_TRUE(not_utf8.error().message.ends_with(": stream did not contain valid UTF-8"));

  test::write_file(dir.path() / "q\"uote.toml", config_text());
  EXPECT_TRUE(load_config(dir.path() / "q\"uote.toml"));
  auto quoted = load_config(dir.path() / "mi\"ss");
  ASSERT_FALSE(quoted);
  // The message puts the path in quotes and escapes a quote inside it: mi"ss appears as mi\"ss
  // followed by the closing quote.
  EXPECT_NE(quoted.error().message.find("mi\\\"ss\""), std::string::npos);
}

// As with `quillmap -c <(envsubst < template.toml)`: a pipe cannot seek.
TEST(LoadConfig, ReadsFromAPipe) {
  test::TempDir dir;
  std::filesystem::path fifo = dir.path() / "config.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading or for writing normally blocks until the other end is opened, so
  // the write needs a thread of its own; done first on this thread it would wait forever.
  std::thread writer([&] { test::write_file(fifo, config_text()); });
  auto config = load_config(fifo);
  // Joined before the first ASSERT that follows: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole program.
  writer.join();
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->layers.size(), 1u);
}

}  // namespace
}  // namespace quillmap
