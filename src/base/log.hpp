// The process-wide logger: one line per event on standard output,
//   2025-01-31T08:15:02.123456Z  INFO quillmap::cache: message name=value ...
// filtered by target=level directives from QUILLMAP_LOG (default "quillmap=info"),
// coloured unless NO_COLOR is set to a non-empty value.
//
// Call init_from_env() once at start-up, before other threads exist; after that
// every function here is thread-safe and a line is never interleaved with another.
// Check enabled() before building costly messages: write() filters too, but only
// after its arguments have been built.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillmap::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// One name=value field of an event. Text values are quoted (debug_quote) when
// they contain spaces, quotes, '=', control characters or invalid UTF-8, or are empty.
struct Field {
  std::string_view name;
  std::variant<std::string_view, std::uint64_t, std::int64_t> value;
};

// Level filter made of directives: "target=level" applies to the target and to
// every target below it ("quillmap" covers "quillmap::cache"); a bare level sets
// the default; "off" silences. The most specific matching directive wins.
class Filter {
 public:
  // Nothing when the text does not parse.
  static std::optional<Filter> parse(std::string_view text);
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;          // empty for the default directive
    std::optional<Level> level;  // nothing means off
  };
  std::vector<Directive> directives_;
};

// "quillmap=info": INFO and above of our own targets, nothing of anything else.
Filter default_filter();

// Formats one line, line break included. Pure: used by write() and by tests.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message,
                        std::span<const Field> fields, bool color);

// Installs the filter from QUILLMAP_LOG (the default when unset or unparsable)
// and the colour choice from NO_COLOR.
void init_from_env();
void init(Filter filter, bool color);

// From now on, lines for standard output go through a LineWriter
// (line_writer.hpp) holding up to kBufferedBytes: when standard output does not
// take them, lines are dropped and counted rather than waited for, and the line
// "Dropped log lines ... dropped=N" (WARN) stands where they were. Call once at
// start-up, after init_from_env() and before other threads exist.
inline constexpr std::size_t kBufferedBytes = 256 * 1024;
void write_from_own_thread();
// Lines dropped so far.
std::uint64_t dropped_lines();
// Waits at most timeout until the lines written so far have reached standard output.
void flush(std::chrono::milliseconds timeout);

// Replaces standard output as the destination of lines; for tests. An empty
// function restores standard output.
void set_sink(std::function<void(std::string_view line)> sink);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::Error, target, message, fields);
}

}  // namespace quillmap::log
