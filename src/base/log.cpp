/*
 * Filters events, formats them as lines and hands them to one of three destinations. write()
 * checks the filter, builds the line with format_line() outside the lock, then under the lock
 * picks the sink if one is set, else the LineWriter, else a direct write to standard output. The
 * state sits in one Logger; its filter, colour and writer are read without the lock, so init() and
 * write_from_own_thread() have to run before other threads log.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/line_writer.hpp"
#include "base/mutex.hpp"
#include "base/text.hpp"

namespace quillmap::log {
namespace {

struct Logger {
  // Set by init() before other threads exist (tests also between their threads'
  // lives); read without the lock.
  Filter filter = default_filter();
  bool color = false;
  Mutex mutex;  // serialises output so lines never interleave
  std::function<void(std::string_view)> sink GUARDED_BY(mutex);
  // Set by write_from_own_thread() before other threads exist; never reset.
  LineWriter* writer = nullptr;
};

Logger& logger() {
  static Logger instance;
  return instance;
}

// Two layers of optional tell three results apart: the outer one is empty when the text is no
// level word, the inner one when the word is "off".
std::optional<std::optional<Level>> parse_level(std::string_view text) {
  std::string lower = ascii_lower(text);
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "off") return std::optional<Level>{};
  return std::nullopt;
}

bool is_valid_target(std::string_view target) {
  return !target.empty() && std::ranges::all_of(target, [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

bool target_matches(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  // What follows the directive has to begin with "::", so "quillmap" covers "quillmap::cache" but
  // not "quillmapper".
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "?????";
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

// Quotes are needed where a bare value could not be told from the name=value text around it; an
// empty one would leave nothing after '='.
bool needs_quotes(std::string_view text) {
  return text.empty() ||
         std::ranges::any_of(text,
                             [](unsigned char c) { return c <= ' ' || c == '"' || c == '='; }) ||
         needs_escapes(text);
}

void append_value(std::string& out, const Field& field) {
  if (auto* text = std::get_if<std::string_view>(&field.value)) {
    out += needs_quotes(*text) ? debug_quote(*text) : std::string(*text);
  } else if (auto* u = std::get_if<std::uint64_t>(&field.value)) {
    fmt::format_to(std::back_inserter(out), "{}", *u);
  } else {
    fmt::format_to(std::back_inserter(out), "{}", std::get<std::int64_t>(field.value));
  }
}

}  // namespace

// Splits at commas and trims the parts; empty parts are skipped, but a single malformed one
// rejects the whole text. "warn, quillmap::cache=debug" gives a default directive at Warn and one
// for quillmap::cache at Debug. Text without directives, such as ",", gives nothing.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view part = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      // A bare word is tried as a level first, so a target named "info" needs the form
      // "info=trace".
      if (auto level = parse_level(part)) {
        filter.directives_.push_back({"", *level});
      } else if (is_valid_target(part)) {
        // A target without a level lets everything through, as Trace is the lowest level.
        filter.directives_.push_back({std::string(part), Level::Trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    std::string_view target = trim(part.substr(0, eq));
    auto level = parse_level(trim(part.substr(eq + 1)));
    if (!level || !is_valid_target(target)) return std::nullopt;
    filter.directives_.push_back({std::string(target), *level});
  }
  if (filter.directives_.empty()) return std::nullopt;
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (!target_matches(d.target, target)) continue;
    // The longest match wins, and >= lets the later of two equal ones win: with
    // "quillmap=info,quillmap=debug", Debug applies.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  if (best == nullptr || !best->level) return false;
  // Relies on the declaration order of Level, which rises from Trace to Error.
  return level >= *best->level;
}

Filter default_filter() {
  // Dereferenced without a check because this fixed text parses; any replacement has to parse too.
  return *Filter::parse("quillmap=info");
}

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message,
                        std::span<const Field> fields, bool color) {
  using namespace std::chrono;
  auto since_epoch = time.time_since_epoch();
  // Rounding down, not towards zero, keeps micros non-negative before 1970: -0.25 s becomes second
  // -1 and 750000 micros.
  auto secs = floor<seconds>(since_epoch);
  auto micros = duration_cast<microseconds>(since_epoch - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);

  std::string out;
  out.reserve(96 + message.size());
  // The iterator refers to the string and not to a position in it, so it stays usable while out is
  // also appended to directly.
  auto it = std::back_inserter(out);
  if (color) out += "\x1b[2m";
  fmt::format_to(it, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  if (color) out += "\x1b[0m";
  out += ' ';
  if (color) out += level_color(level);
  out += level_name(level);
  if (color) out += "\x1b[0m";
  out += ' ';
  if (color) out += "\x1b[2m";
  out += target;
  out += ':';
  if (color) out += "\x1b[0m";
  out += ' ';
  out += message;
  for (const Field& field : fields) {
    out += ' ';
    if (color) out += "\x1b[3m";
    out += field.name;
    if (color) out += "\x1b[0m\x1b[2m";
    out += '=';
    if (color) out += "\x1b[0m";
    append_value(out, field);
  }
  out += '\n';
  return out;
}

void init(Filter filter, bool color) {
  Logger& l = logger();
  MutexLock lock(l.mutex);
  l.filter = std::move(filter);
  l.color = color;
}

void init_from_env() {
  const char* directives = std::getenv("QUILLMAP_LOG");
  std::optional<Filter> filter = directives != nullptr ? Filter::parse(directives) : std::nullopt;
  const char* no_color = std::getenv("NO_COLOR");
  init(filter ? std::move(*filter) : default_filter(), no_color == nullptr || *no_color == '\0');
}

void write_from_own_thread() {
  Logger& l = logger();
  // A second call would start another writer on the same descriptor, and their lines could mix.
  if (l.writer != nullptr) return;
  // Lives as long as the process: lines may be logged from static destructors.
  l.writer = new LineWriter(STDOUT_FILENO, kBufferedBytes, [color = l.color](std::uint64_t n) {
    Field dropped{"dropped", n};
    // Built with format_line() directly, since write() would queue it behind later lines instead
    // of where the dropped ones were.
    return format_line(std::chrono::system_clock::now(), Level::Warn, "quillmap",
                       "Dropped log lines: standard output did not take them in time",
                       std::span(&dropped, 1), color);
  });
}

std::uint64_t dropped_lines() {
  const LineWriter* writer = logger().writer;
  return writer != nullptr ? writer->dropped() : 0;
}

void flush(std::chrono::milliseconds timeout) {
  // Without a writer there is nothing to wait for, since write() then writes directly.
  if (LineWriter* writer = logger().writer) writer->flush(timeout);
}

void set_sink(std::function<void(std::string_view line)> sink) {
  Logger& l = logger();
  MutexLock lock(l.mutex);
  l.sink = std::move(sink);
}

bool enabled(Level level, std::string_view target) {
  return logger().filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  Logger& l = logger();
  if (!l.filter.enabled(level, target)) return;
  // Formatting before taking the lock keeps the lock short, so lines of two threads may come out
  // in a slightly different order than their times.
  std::string line = format_line(std::chrono::system_clock::now(), level, target, message,
                                 std::span(fields.begin(), fields.size()), l.color);
  MutexLock lock(l.mutex);
  if (l.sink) {
    l.sink(line);
  } else if (l.writer != nullptr) {
    l.writer->push(std::move(line));
  } else {
    (void)write_all(STDOUT_FILENO, line);  // nowhere to report a failing log stream
  }
}

}  // namespace quillmap::log
