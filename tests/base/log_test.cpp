/*
 * Pins down the exact text of formatted log lines and which level and target pairs a filter lets
 * through. The format tests pass fixed times, so whole lines can be compared; the filter tests
 * cover the default filter, a parsed specification and rejected ones.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

namespace quillmap::log {
namespace {

using namespace std::chrono;

system_clock::time_point at(std::int64_t secs, std::int64_t micros) {
  return system_clock::time_point(seconds(secs) + microseconds(micros));
}

TEST(LogFormat, PlainLineLayout) {
  Field fields[] = {{"layer", std::string_view("base")}, {"z", std::uint64_t{5}}};
  EXPECT_EQ(
      format_line(at(1738311302, 123456), Level::Info, "quillmap::cache", "hello", fields, false),
      "2025-01-31T08:15:02.123456Z  INFO quillmap::cache: hello layer=base z=5\n");
  // Seven microseconds must be padded to six digits, and with no fields nothing follows the
  // message.
  EXPECT_EQ(format_line(at(0, 7), Level::Error, "quillmap", "m", {}, false),
            "1970-01-01T00:00:00.000007Z ERROR quillmap: m\n");
}

TEST(LogFormat, LevelsAreRightAlignedInFiveColumns) {
  auto level_part = [](Level level) {
    // The timestamp takes 27 characters and a space follows it, so the level column starts at
    // offset 28.
    return format_line(at(0, 0), level, "t", "m", {}, false).substr(28, 5);
  };
  EXPECT_EQ(level_part(Level::Trace), "TRACE");
  EXPECT_EQ(level_part(Level::Debug), "DEBUG");
  EXPECT_EQ(level_part(Level::Info), " INFO");
  EXPECT_EQ(level_part(Level::Warn), " WARN");
  EXPECT_EQ(level_part(Level::Error), "ERROR");
}

TEST(LogFormat, TextFieldsWithSpacesAreQuoted) {
  // An empty value is quoted too, while a plain word such as base in the first test is not.
  Field fields[] = {{"err", std::string_view("Upstream 503 Service Unavailable")},
                    {"layer", std::string_view("")}};
  EXPECT_EQ(format_line(at(0, 0), Level::Warn, "t", "m", fields, false),
            "1970-01-01T00:00:00.000000Z  WARN t: m err=\"Upstream 503 Service Unavailable\" "
            "layer=\"\"\n");
}

TEST(LogFormat, ColourWrapsPartsInAnsiSequences) {
  std::string line = format_line(at(0, 0), Level::Info, "t", "m", {}, true);
  // The padding space lies inside the coloured part, so colour leaves the column width as it was.
  EXPECT_NE(line.find("\x1b[32m INFO\x1b[0m"), std::string::npos);
  // No escape sequence may follow the message.
  EXPECT_TRUE(line.ends_with("m\n"));
}

TEST(LogFilter, DefaultShowsOwnTargetsFromInfo) {
  Filter f = default_filter();
  EXPECT_TRUE(f.enabled(Level::Info, "quillmap"));
  EXPECT_TRUE(f.enabled(Level::Warn, "quillmap::cache"));
  EXPECT_FALSE(f.enabled(Level::Debug, "quillmap::routes"));
  EXPECT_FALSE(f.enabled(Level::Error, "http_server"));
  // Sharing leading letters is not enough: a target must equal the directive's name or continue it
  // with "::".
  EXPECT_FALSE(f.enabled(Level::Error, "quillmapper"));
}

TEST(LogFilter, MostSpecificDirectiveWins) {
  // The bare "warn" covers targets that no named directive matches, such as http_server. For
  // quillmap::routes both quillmap=info and quillmap::routes=debug match, and the longer one
  // decides, so Debug passes there but not for quillmap::cache.
  Filter f = *Filter::parse("warn,quillmap=info,quillmap::routes=debug,quillmap::upstream=off");
  EXPECT_TRUE(f.enabled(Level::Warn, "http_server"));
  EXPECT_FALSE(f.enabled(Level::Info, "http_server"));
  EXPECT_TRUE(f.enabled(Level::Info, "quillmap::cache"));
  EXPECT_FALSE(f.enabled(Level::Debug, "quillmap::cache"));
  EXPECT_TRUE(f.enabled(Level::Debug, "quillmap::routes"));
  EXPECT_FALSE(f.enabled(Level::Error, "quillmap::upstream"));
}

TEST(LogFilter, UnparsableSpecsAreRejected) {
  // In turn: nothing at all, an unknown level, a missing target, a space within a target, and only
  // separators.
  for (const char* bad : {"", "quillmap=loud", "=info", "a b=info", ",,"}) {
    EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
  }
  // Checks only that a single word without "=" parses, not what the resulting filter lets through.
  EXPECT_TRUE(Filter::parse("DEBUG").has_value());
  EXPECT_TRUE(Filter::parse("quillmap").has_value());
}

}  // namespace
}  // namespace quillmap::log
